# What the tests of scripts/run-camera share: each runs the demo camera of a build tree on a
# temporary root inside its own network and IPC namespaces (its ports and the motion
# segment are its own; loopback only), and waits for conditions with generous limits.
# Sourced with SRC (the source tree) and BUILD (a build tree with the camera's programs).

# Re-runs the calling test inside new namespaces (needs root; 77 tells ctest it was skipped).
enter_namespaces() { # "$0" "$@"
  if [ -z "${CAMERA_TEST_IN_NAMESPACE:-}" ]; then
    command -v unshare >/dev/null && unshare --net --ipc true 2>/dev/null || { echo "SKIP: no namespaces (root needed)"; exit 77; }
    CAMERA_TEST_IN_NAMESPACE=1 exec unshare --net --ipc sh "$@"
  fi
  ip link set lo up
}

fail() {
  [ -z "${camera_log:-}" ] || { echo "--- the camera's last lines:" >&2; tail -n 30 "$camera_log" >&2; }
  echo "FAIL: $*" >&2
  exit 1
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  limit=$1 what=$2
  shift 2
  end=$(($(date +%s) + limit))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || fail "$what: not within $limit s"
    sleep 0.5
  done
}

# start_camera ROOT LOG: runs scripts/run-camera on ROOT in the background; sets camera_pid.
start_camera() {
  camera_log=$2
  CAMERA_ROOT=$1 CAMERA_BUILD=$BUILD "$SRC/scripts/run-camera" >"$camera_log" 2>&1 &
  camera_pid=$!
  banner() {
    kill -0 "$camera_pid" 2>/dev/null || { cat "$camera_log" >&2; fail "run-camera ended before its banner"; }
    grep -q '^stop with Ctrl-C' "$camera_log"
  }
  wait_until 600 "the camera's banner" banner
}

stop_camera() { # LOG
  kill -TERM "$camera_pid" 2>/dev/null || true
  wait "$camera_pid" || true
  grep -q '^camera stopped' "$1" || { tail -n 40 "$1" >&2; fail "run-camera did not say it stopped"; }
}

# The root's sockets a process serves (one path a line).
served_sockets() { # ROOT
  /usr/bin/python3 - "$1/tmp" <<'PY'
import glob, os, socket, sys
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.sck")) + [os.path.join(sys.argv[1], "unicast")]):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_UNIX, kind)
        s.setblocking(False)
        try:
            s.connect(path)
            print(path)
            break
        except BlockingIOError:  # a full backlog: served all the same
            print(path)
            break
        except OSError:
            pass
        finally:
            s.close()
PY
}

# received_frames N URL: video frames of the first N an RTSP client (TCP) decodes. A live
# profile's start may miss tavrind's wait for its encoder on a loaded machine: the client
# starts again, at most twice.
received_frames() {
  for attempt in 1 2 3; do
    got=$(timeout 300 ffmpeg -nostdin -v error -rtsp_transport tcp -i "$2" -map 0:v:0 -frames:v "$1" -f framemd5 - \
      2>/dev/null | grep -vc '^#' || true)
    [ "$got" -lt "$1" ] || break
    sleep 2
  done
  echo "$got"
}
