#!/bin/sh
# Builds live555's RTSP clients (openRTSP, testRTSPClient) from their public source into
# DIR, once: the test set-up of the tests that run them. They are peers, not part of the
# camera. When the source is missing or the build fails, DIR/unavailable says why and the
# tests that need them skip with that text; this set-up itself never fails.
# The two programs are kept outside the build tree too, under the source's checksum
# (CAMERA_PEERS_CACHE, default ~/.cache/camera-peers), so that the next clone or CI run on
# the same machine copies them instead of compiling live555 again (minutes on two cores).
# Usage: build_live555.sh SOURCE_TARBALL DIR
set -u
tarball=$1
dir=$2
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
[ -x "$dir/live555/testProgs/openRTSP" ] && [ -x "$dir/live555/testProgs/testRTSPClient" ] && exit 0
[ -e "$dir/unavailable" ] && exit 0
fail() {
  echo "$1" >"$dir/unavailable"
  echo "$1"
  exit 0
}
[ -r "$tarball" ] || fail "live555 source $tarball not found"
cache=${CAMERA_PEERS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/camera-peers}/live555-$(sha256sum "$tarball" | cut -c1-16)
clients="openRTSP testRTSPClient"
if [ -x "$cache/openRTSP" ] && [ -x "$cache/testRTSPClient" ]; then
  mkdir -p "$dir/live555/testProgs"
  for client in $clients; do cp "$cache/$client" "$dir/live555/testProgs/$client"; done
  echo "live555 clients copied from $cache"
  exit 0
fi
rm -rf "$dir/live555"
tar xzf "$tarball" -C "$dir" || fail "cannot unpack $tarball"
cd "$dir/live555" || fail "no live555 folder in $tarball"
./genMakefiles linux-no-openssl >"$dir/build.log" 2>&1 || fail "live555: genMakefiles failed (see $dir/build.log)"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
for part in UsageEnvironment groupsock liveMedia BasicUsageEnvironment; do
  make -C "$part" -j"$jobs" >>"$dir/build.log" 2>&1 || fail "live555: building $part failed (see $dir/build.log)"
done
make -C testProgs -j"$jobs" openRTSP testRTSPClient >>"$dir/build.log" 2>&1 ||
  fail "live555: building its clients failed (see $dir/build.log)"
# Into the cache through a private folder and a rename, so a parallel run never copies half.
if mkdir -p "$(dirname "$cache")" && staging=$(mktemp -d "$cache.XXXXXX"); then
  for client in $clients; do cp "testProgs/$client" "$staging/"; done
  mv -T "$staging" "$cache" 2>/dev/null || rm -rf "$staging"
fi
echo "live555 clients built in $dir/live555/testProgs"
