/*
 * Confines a requested path to the recordings root after resolving it, and supplies the monotonic
 * clock and the split into seconds and microseconds used for packet stamps.
 */
#include "stream_playback_file.h"

#include "camera_log.h"
#include "camera_root.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

int playback_resolve_path(const char *requested, char *resolved, std::size_t size)
{
    if (requested == nullptr || requested[0] != '/' || resolved == nullptr || size == 0)
        return -1;
    char root[PATH_MAX], file[PATH_MAX];
    if (realpath(camera_path(kPlaybackRoot).c_str(), root) == nullptr)
        return -1;
    if (realpath(camera_path(requested).c_str(), file) == nullptr) {
        VLOG(0, "playback file %s not found\n", requested);
        return -1;
    }
    std::size_t root_length = std::strlen(root);
    // Both sides are realpath results, so ".." and links are already gone. The slash test matters:
    // with root "/mnt", the prefix alone would also accept "/mnt2/a.mp4".
    if (std::strncmp(file, root, root_length) != 0 || file[root_length] != '/') {
        VLOG(kLogAlways, "playback file %s lies outside the recordings: refused\n", requested);
        return -1;
    }
    struct stat st{};
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        VLOG(kLogAlways, "playback file %s is not a regular file: refused\n", requested);
        return -1;
    }
    // Equal length fails too, as the terminator needs a byte; a cut path would name another file.
    if (std::strlen(file) >= size)
        return -1;
    std::snprintf(resolved, size, "%s", file);
    return 0;
}

int64_t playback_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

StreamTimestamp playback_stamp(int64_t us)
{
    // A negative value would wrap to a huge unsigned second count.
    if (us < 0)
        us = 0;
    return {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000)};
}
