#!/bin/sh
# A second start on a running camera root is refused and leaves the first camera as it was:
# scripts/run-camera refuses it naming the running camera, and a daemon started a second
# time by hand takes over none of the first one's sockets, nor removes them on its way out.
# Usage: second_start_test.sh SRC BUILD
set -eu
SRC=$1 BUILD=$2
. "$SRC/scripts/tests/camera_lib.sh"
enter_namespaces "$0" "$@"
work=$(mktemp -d /tmp/cam2.XXXXXX)
root=$work/r
trap 'status=$?; set +e; [ -n "${camera_pid:-}" ] && kill -TERM "$camera_pid" 2>/dev/null; wait; rm -rf "$work"; exit $status' EXIT
start_camera "$root" "$work/first.log"
before=$(served_sockets "$root")
[ "$(echo "$before" | wc -l)" -ge 10 ] || fail "the first camera serves only: $before"
tavrind=$(cat "$root/var/run/tavrind.pid")

# The second run-camera ends at once, naming the first.
status=0
CAMERA_ROOT=$root CAMERA_BUILD=$BUILD "$SRC/scripts/run-camera" >"$work/second.log" 2>&1 || status=$?
cat "$work/second.log"
[ $status -ne 0 ] || fail "the second run-camera did not fail"
grep -q "a camera runs on $root already ($camera_pid," "$work/second.log" || fail "the refusal does not name the running camera"
grep -q '^stop with Ctrl-C' "$work/second.log" && fail "the second run-camera printed its banner"

# A camera under another root with the same ports is refused before any daemon starts.
status=0
CAMERA_ROOT=$work/other CAMERA_BUILD=$BUILD "$SRC/scripts/run-camera" >"$work/other.log" 2>&1 || status=$?
cat "$work/other.log"
[ $status -ne 0 ] || fail "run-camera on another root with the same ports did not fail"
grep -q "port 8554 is in use by another program" "$work/other.log" || fail "the refusal does not name the busy port"
[ -e "$work/other/var/run/tavrind.pid" ] && fail "a tavrind was started on the other root"

# Daemons started a second time by hand: each ends without taking over the first's socket.
CAMERA_ROOT=$root "$BUILD/bsp/services/event_daemon/event-daemon" >"$work/event.log" 2>&1 && fail "a second event daemon ran"
grep -q "cannot listen" "$work/event.log" || fail "the second event daemon did not say why it ended"
CAMERA_ROOT=$root timeout 60 "$BUILD/apps/plimond/plimond" >"$work/plimond.log" 2>&1 || true

after=$(served_sockets "$root")
[ "$before" = "$after" ] || fail "the first camera's sockets changed: before
$before
after
$after"
[ "$(cat "$root/var/run/tavrind.pid")" = "$tavrind" ] && kill -0 "$tavrind" || fail "the first tavrind is gone"
frames=$(received_frames 5 rtsp://127.0.0.1:8554/live2)
[ "$frames" -ge 5 ] || fail "the first camera's live2 gave $frames frames"

stop_camera "$work/first.log"
left=$(served_sockets "$root")
[ -z "$left" ] || fail "sockets still served after the stop: $left"
echo "PASS"
