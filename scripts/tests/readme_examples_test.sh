#!/bin/sh
# Walks the README's examples against the demo camera as a new user would type them, on a
# temporary root ("run/root" in a command stands for it, "/tmp/" for the test's folder), and
# judges what each client received. A command that needs a display (ffplay) is played by
# ffmpeg with the same options instead; autovideosink and Wine are left out. Every command
# line used is checked to stand in README.md as written.
# Usage: readme_examples_test.sh SRC BUILD
set -eu
SRC=$1 BUILD=$2
. "$SRC/scripts/tests/camera_lib.sh"
enter_namespaces "$0" "$@"
work=$(mktemp -d /tmp/cam3.XXXXXX)
root=$work/r
trap 'status=$?; set +e; [ -n "${camera_pid:-}" ] && kill -TERM "$camera_pid" 2>/dev/null; wait; rm -rf "$work"; exit $status' EXIT
cd "$SRC"

in_readme() { grep -qF -- "$1" README.md || fail "README.md has no line '$1'"; }
# The command as run here: the demo root and /tmp/ replaced.
local_form() { printf '%s' "$1" | sed -e "s#\\(^\\|[ =]\\)/tmp/#\\1$work/#g" -e "s#run/root#$root#g"; }
run_line() { # README_LINE: runs it as written (in local form)
  in_readme "$1"
  echo "+ $1"
  sh -c "$(local_form "$1")" >"$work/out" 2>&1 || { cat "$work/out" >&2; fail "'$1' failed"; }
}
# video_frames N INPUT_ARGS...: how many of the first N video frames ffmpeg decodes.
video_frames() {
  n=$1
  shift
  timeout 300 ffmpeg -nostdin -v error "$@" -map 0:v:0 -frames:v "$n" -f framemd5 - 2>"$work/ffmpeg.err" | grep -vc '^#' || true
}
# An ffplay line, played by ffmpeg with the same input options: at least N frames.
play() { # N README_LINE
  in_readme "$2"
  echo "+ $2"
  line=$(local_form "$2")
  options=${line% *}
  # A live profile's start may miss tavrind's wait for its encoder on a loaded machine:
  # the client is started again, at most twice.
  for attempt in 1 2 3; do
    got=$(sh -c "timeout 300 ffmpeg -nostdin -v error ${options#ffplay} -i ${line##* } -map 0:v:0 -frames:v $1 \
      -f framemd5 - 2>'$work/ffmpeg.err'" | grep -vc '^#' || true)
    [ "$got" -lt "$1" ] || return 0
    echo "  attempt $attempt: $got of $1 frames: $(head -c 300 "$work/ffmpeg.err")"
    sleep 2
  done
  fail "'$2' gave $got of $1 frames"
}
n_of() { timeout 120 ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$@"; }

# --- Every script and daemon answers --help, and refuses an unknown long option.
for tool in scripts/run-camera scripts/camera-root scripts/install-deps scripts/profile-update scripts/dump-stream \
    scripts/record scripts/fuzz-stream scripts/fuzz-windows scripts/test-windows scripts/wine-run scripts/test scripts/build-side \
    scripts/windows-deps \
    "$BUILD/apps/tavrind/tavrind" "$BUILD/apps/korrel/korrel" "$BUILD/apps/plimond/plimond"; do
  timeout 60 "$tool" --help >"$work/help" 2>&1 || fail "$tool --help failed"
  grep -qi usage "$work/help" || fail "$tool --help printed no usage"
  status=0
  timeout 60 "$tool" --bogus >"$work/help" 2>&1 || status=$?
  [ $status -ne 0 ] && [ $status -ne 124 ] || fail "$tool --bogus was not refused ($status)"
  grep -qi usage "$work/help" || fail "$tool --bogus printed no usage"
done

start_camera "$root" "$work/camera.log"
# The scripts find the demo root as they find run/root for a user.
export CAMERA_ROOT="$root"

# --- Looking at the camera's picture.
play 10 'ffplay rtsp://127.0.0.1:8554/live1'
play 10 'ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/live2'
play 5 "ffplay 'http://127.0.0.1:8080/stream?uri=mjpeg'"
play 10 "ffplay -f h264 'http://127.0.0.1:8080/stream?uri=live2'"
in_readme 'autovideosink' # needs a display: not run here
run_line 'ffmpeg -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live2 -t 5 -c copy /tmp/live2.mkv'
[ "$(n_of "$work/live2.mkv")" -ge 5 ] || fail "five seconds of live2 hold fewer than 5 frames"
run_line 'gst-launch-1.0 rtspsrc location=rtsp://127.0.0.1:8554/mjpeg ! rtpjpegdepay ! jpegdec ! videoconvert ! pngenc snapshot=true ! filesink location=/tmp/mjpeg.png'
[ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$work/mjpeg.png")" = "640,360" ] || fail "no 640x360 PNG"
# The audio of live1 and live2.
audio=$(timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 rtsp://127.0.0.1:8554/live1)
echo "$audio" | grep -qx aac || fail "live1 carries no AAC: $audio"
audio=$(timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 rtsp://127.0.0.1:8554/live2)
echo "$audio" | grep -qx pcm_mulaw || fail "live2 carries no G.711 u-law: $audio"

# --- Playback of a recording under the root's mnt.
run_line 'mkdir -p run/root/mnt/rec'
in_readme 'ffmpeg -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=f=1000:r=8000 -t 20 \'
in_readme '-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 run/root/mnt/rec/clip.mp4'
sh -c "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi -i sine=f=1000:r=8000 -t 20 \
  -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 $root/mnt/rec/clip.mp4" || fail "the clip was not made"
play 25 'ffplay rtsp://127.0.0.1:8554/file/mnt/rec/clip.mp4'
play 25 'ffplay -ss 10 rtsp://127.0.0.1:8554/file/mnt/rec/clip.mp4'
# Double speed with live555's client (built by the interop tests' set-up): every other
# frame of the 500 arrives.
fast='build/asan/peers/live555/live555/testProgs/openRTSP -z 2 -F /tmp/fast- rtsp://127.0.0.1:8554/file/mnt/rec/clip.mp4'
in_readme "$fast"
openrtsp=$BUILD/peers/live555/live555/testProgs/openRTSP
if [ -x "$openrtsp" ]; then
  echo "+ $fast"
  line=$(local_form "$fast")
  (cd "$work" && timeout 120 "$openrtsp" ${line#* } >"$work/out" 2>&1) || true
  grep -q '^Scale: 2' "$work/out" || { cat "$work/out" >&2; fail "openRTSP -z 2 got no Scale: 2 answer"; }
  got=$(n_of -f h264 "$work/fast-video-H264-1" || echo 0)
  [ "${got:-0}" -ge 150 ] && [ "$got" -le 350 ] || fail "double speed gave $got of the clip's 500 frames (about 250 expected)"
else
  echo "  (openRTSP not built: double speed not walked)"
fi

# --- The video command socket.
run_line 'scripts/dump-stream -i 1 -s 640x360 -f 15 -n 150 /tmp/cam.h264'
play 150 'ffplay /tmp/cam.h264'
run_line 'scripts/dump-stream -p 2 -n 25 /tmp/cam.mjpeg'
play 25 'ffplay -f mjpeg /tmp/cam.mjpeg'
run_line "printf '<index>0</index><Brightness>80</Brightness><command>set</command>' | nc -UN run/root/tmp/video.sck"

# --- The configuration, applied live; multicast with its route; authentication.
run_line 'kill -TTOU $(cat run/root/var/run/tavrind.pid)'
sed -i 's/^Network\.Streaming\.Multicast\.M0\.Enabled=.*/Network.Streaming.Multicast.M0.Enabled=yes/' "$root/etc/device.conf"
kill -TTOU "$(cat "$root/var/run/tavrind.pid")"
run_line 'ip route add 224.0.0.0/4 dev lo'
play 10 'ffplay -rtsp_transport udp_multicast rtsp://127.0.0.1:8554/live1'
sed -i 's/^Network\.Streaming\.Authentication=.*/Network.Streaming.Authentication=on/' "$root/etc/device.conf"
grep -q '^Network\.Streaming\.Authentication=on' "$root/etc/device.conf" || echo 'Network.Streaming.Authentication=on' >>"$root/etc/device.conf"
run_line 'echo "1 $(printf admin:secret | base64)" >> run/root/var/auth/secret.passwd'
kill -TTOU "$(cat "$root/var/run/tavrind.pid")"
refused() { [ "$(video_frames 1 -rtsp_transport tcp -i rtsp://127.0.0.1:8554/live1)" -eq 0 ]; }
wait_until 60 "live1 asking for a login" refused
play 10 'ffplay rtsp://admin:secret@127.0.0.1:8554/live1'

# --- Event actions.
run_line "printf 'ACTION: ACTION_OP Eid=0,Aid=0,Action=Start' | nc -UN run/root/tmp/iaction.sck"
answered() { grep -q 'ACTION: ACTION_RET Eid=0,Aid=0,Protocol=HW,Return=Success,Desc=Port=4' "$root/var/log/event.log"; }
wait_until 60 "plimond's result in event.log" answered
run_line 'tail -n 2 run/root/var/log/gpio.log'
grep -q 'Port=4,State=1' "$work/out" || fail "gpio.log shows no alarm output 4: $(cat "$work/out")"
run_line 'kill -USR2 $(cat run/root/var/run/plimond.pid)'
kill -0 "$(cat "$root/var/run/plimond.pid")" || fail "plimond ended on SIGUSR2"

# --- Recordings. korrel takes no new job for a profile whose stream restarts: after the
# reloads above it pauses and continues each of its streams; the README's step comes later.
resumed() { [ "$(grep -c 'Return=Pause' "$root/var/log/event.log")" -eq "$(grep -c 'Return=Continue' "$root/var/log/event.log")" ]; }
wait_until 120 "korrel's streams continuing after the reloads" resumed
run_line 'scripts/record'
cat "$work/out"
for kind in clip recording snapshot; do
  file=$(sed -n "s/^$kind: *\(.*\) ([0-9]* bytes)\$/\1/p" "$work/out")
  [ -s "$file" ] || fail "scripts/record gave no $kind file"
  [ "$(n_of "$file")" -ge 1 ] || fail "the $kind $file holds no picture"
done

# run-camera's check of every stream after its banner named no refused stream.
! grep '^run-camera: stream' "$work/camera.log" || fail "run-camera named a refused stream"
stop_camera "$work/camera.log"
echo PASS
