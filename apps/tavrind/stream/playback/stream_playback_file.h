// What the playback sources share: the check that a requested recording lies under the
// recordings root, and the wall clock their packets are paced against.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>

// The camera path under which the storages with the recordings are mounted.
inline constexpr const char *kPlaybackRoot = "/mnt";
// The largest frame a playback source hands out (the profile thread's frame buffer).
inline constexpr int kPlaybackFrameMax = 3110400;

// Resolves the file named by a playback request (a camera path such as "/mnt/rec/a.mp4")
// to its real path. 0 with the path in `resolved`; -1 when the file does not exist, is not
// a regular file, or lies outside the recordings root (".." or a symbolic link out).
int playback_resolve_path(const char *requested, char *resolved, std::size_t size);

// Microseconds on the monotonic clock; the reference the sources pace against.
int64_t playback_now_us();
StreamTimestamp playback_stamp(int64_t us);
