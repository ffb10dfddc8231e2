# Sourced by scripts/build-side, scripts/test and scripts/test-windows: the builds that both
# the background builds and a test stage ask for, each under a lock per build folder, so
# that when both ask the second waits for the first and then finds it built.

# The ThreadSanitizer tests' programs. Usage: tsan_build CAMERA_TEST_SLOTS NICENESS
tsan_build() {
  mkdir -p build
  flock build/.tsan.lock sh -c 'cmake --preset tsan -DCAMERA_TEST_SLOTS="$1" >/dev/null &&
    nice -n "$2" cmake --build --preset tsan \
      --target encoder_framework_test stream_profile_test vexa_core_test recorder_session_test' \
    tsan_build "$@"
}

# One Windows target: its FFmpeg, then its preset. The preset's compilers run at the given
# niceness (FFmpeg's and opencore-amr's always at the lowest: scripts/windows-deps); the
# configure scripts, which run one process at a time for a minute or more, at the caller's:
# at the lowest, beside the tests on two cores, they were all that was left to wait for.
# Usage: windows_build ARCH PRESET CAMERA_TEST_SLOTS NICENESS
windows_build() {
  mkdir -p build
  flock "build/.$2.lock" sh -c 'scripts/windows-deps "$1" >/dev/null &&
    cmake --preset "$2" -DCAMERA_TEST_SLOTS="$3" >/dev/null && nice -n "$4" cmake --build --preset "$2"' \
    windows_build "$@"
}
