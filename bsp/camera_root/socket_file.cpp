#include "socket_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A connection attempt tells a served socket from a stale file: only a socket bound by a
// living process takes one (or is too busy to: a full backlog is served all the same).
bool served(const std::string &path, int type)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    int result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    int error = errno;
    close(fd);
    return result == 0 || error == EAGAIN || error == EPROTOTYPE;
}

} // namespace

bool socket_file_remove_stale(const std::string &path, int type)
{
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (S_ISSOCK(info.st_mode) && served(path, type)) {
        errno = EADDRINUSE;
        return false;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}
