/*
 * Appends one line per request to a log under the camera root, creating the file when needed; a
 * partial write counts as failure.
 */
#include "evtdb.h"

#include "camera_root.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int evtdb_client_cleanup(int storage_id, unsigned kib)
{
    std::string path = camera_path("/var/log/evtdb.log");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // The longest line takes 31 characters, so it cannot be truncated.
    char line[64];
    int length = std::snprintf(line, sizeof line, "cleanup %d %u\n", storage_id, kib);
    bool written = write(fd, line, static_cast<std::size_t>(length)) == length;
    close(fd);
    return written ? 0 : -1;
}
