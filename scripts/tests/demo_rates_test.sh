#!/bin/sh
# Every live profile of the demo camera runs at its configured rate while korrel holds its
# recording streams (images 0 and 2): the encoder's pixel budget must cover them all.
# Judged on the stream's own time stamps: of ten seconds' worth of frames of each profile,
# played at once, a second of stream time holds the configured number of frames. The budget
# holds every second of a lowered profile down; a machine short of cores only some of them.
# Usage: demo_rates_test.sh SRC BUILD
set -eu
SRC=$1 BUILD=$2
. "$SRC/scripts/tests/camera_lib.sh"
enter_namespaces "$0" "$@"
work=$(mktemp -d /tmp/cam4.XXXXXX)
root=$work/r
trap 'status=$?; set +e; [ -n "${camera_pid:-}" ] && kill -TERM "$camera_pid" 2>/dev/null; wait; rm -rf "$work"; exit $status' EXIT

start_camera "$root" "$work/camera.log"
korrel_ready() { grep -q 'MEDIA: Korrel is ready' "$work/camera.log"; }
wait_until 300 "korrel's recording streams" korrel_ready

conf=$root/etc/device.conf
key() { sed -n "s/^$1=//p" "$conf" | tail -n 1; }
profiles=""
n=0
while [ "$n" -lt "$(key 'StreamProfile\.Count')" ]; do
  if [ "$(key "StreamProfile\.S$n\.Enabled")" != no ]; then
    name=$(key "Network\.Streaming\.RTSP\.R$n\.AccessName")
    fps=$(key "StreamProfile\.S$n\.Codec\.$(key "StreamProfile\.S$n\.Codec\.Type")\.FPS")
    profiles="$profiles $name:$fps"
  fi
  n=$((n + 1))
done
[ -n "$profiles" ] || fail "the demo configuration names no live profile"

# Whether a profile's packets so far (ffmpeg's framecrc: the time base, then one line a
# packet) hold a whole second of stream time with the configured number of frames.
# Prints "ok ..." or what it found. A rate below the sensor's skips a frame now and then,
# so single steps between frames vary: frames are counted in whole seconds.
verdict() { # NAME FPS
  /usr/bin/python3 - "$work/$1.crc" "$2" <<'EOF'
import re, sys
path, fps = sys.argv[1], int(sys.argv[2])
try:
    text = open(path).read()
except OSError:
    text = ""
base = re.search(r"^#tb 0: (\d+)/(\d+)$", text, re.M)
stamps = sorted(int(line.split(",")[2]) for line in text.splitlines() if line.startswith("0,"))
if not base or len(stamps) < 2:
    print("%d frames" % len(stamps))
    sys.exit()
seconds = [(t - stamps[0]) * int(base.group(1)) / int(base.group(2)) for t in stamps]
counts = [sum(1 for t in seconds if k <= t < k + 1) for k in range(int(seconds[-1]))]
best = max(counts, default=0)
print("ok" if best >= fps - fps / 10 else "at most %d fps" % best, "(frames in each second: %s)" % counts)
EOF
}

# All profiles are played at once, as korrel and viewers make the encoder work together,
# each until one of its seconds shows its rate, for at most 30 seconds of stream time.
players=""
for profile in $profiles; do
  name=${profile%:*} fps=${profile#*:}
  timeout 300 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:8554/$name" -map 0:v:0 -c copy \
    -frames:v $((fps * 30 + 1)) -flush_packets 1 -f framecrc "$work/$name.crc" 2>"$work/$name.err" &
  players="$players $name:$fps:$!"
done
pending=$players
while [ -n "$pending" ]; do
  left=""
  for player in $pending; do
    name=${player%%:*} pid=${player##*:} fps=${player#*:}
    case $(verdict "$name" "${fps%:*}") in
      ok*) kill "$pid" 2>/dev/null || true ;;
      *) kill -0 "$pid" 2>/dev/null && left="$left $player" ;;
    esac
  done
  pending=$left
  [ -z "$pending" ] || sleep 0.5
done
for player in $players; do wait "${player##*:}" || true; done # the camera runs on
kill -0 "$camera_pid" 2>/dev/null || fail "the camera ended while it was played"

failed=""
for profile in $profiles; do
  name=${profile%:*} fps=${profile#*:}
  result=$(verdict "$name" "$fps")
  echo "$name: configured $fps fps: $result"
  case $result in ok*) ;; *) failed="$failed $name ($result; $(head -c 200 "$work/$name.err"))" ;; esac
done
[ -z "$failed" ] || fail "profiles below their configured rate beside korrel:$failed"
stop_camera "$work/camera.log"
echo PASS
