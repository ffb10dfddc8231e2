// Socket-option setters and the Unix-domain socket openers.
#include "unix_socket.h"

#include "socket_file.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int set_option(int fd, int level, int name, const void *value, socklen_t size)
{
    if (fd <= 0)
        return -1;
    if (setsockopt(fd, level, name, value, size) < 0)
        return -errno;
    return 0;
}

int set_timeout(int fd, int name, long seconds, long microseconds)
{
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    return set_option(fd, SOL_SOCKET, name, &tv, sizeof tv);
}

// Fills a Unix socket address; false when the path does not fit.
bool fill_address(const char *path, sockaddr_un &addr, socklen_t &length)
{
    if (path == nullptr)
        return false;
    std::size_t n = std::strlen(path);
    if (n == 0 || n > sizeof addr.sun_path - 1)
        return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, n);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return true;
}

// A new AF_UNIX stream socket and the address of `path`; -1 when the path does not fit.
int unix_stream_socket(const char *path, sockaddr_un &addr, socklen_t &length)
{
    if (!fill_address(path, addr, length))
        return -1;
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

} // namespace

extern "C" {

int set_nodelay(int fd)
{
    int on = 1;
    return set_option(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int set_nonblocking(int fd)
{
    if (fd <= 0)
        return -1;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return -errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -errno;
    return 0;
}

int set_send_timeout(int fd, long seconds, long microseconds)
{
    return set_timeout(fd, SO_SNDTIMEO, seconds, microseconds);
}

int set_receive_timeout(int fd, long seconds, long microseconds)
{
    return set_timeout(fd, SO_RCVTIMEO, seconds, microseconds);
}

int set_send_buffer_size(int fd, int bytes)
{
    if (fd <= 0)
        return -1;
    if (bytes <= 0)
        return 0;
    return set_option(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

int set_receive_buffer_size(int fd, int bytes)
{
    if (fd <= 0)
        return -1;
    if (bytes <= 0)
        return 0;
    return set_option(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int unix_socket_open(const char *path)
{
    sockaddr_un addr;
    socklen_t length;
    int fd = unix_stream_socket(path, addr, length);
    if (fd < 0)
        return -1;
    // A stale file of an earlier run is removed; one another process serves is not taken over.
    if (!socket_file_remove_stale(path, SOCK_STREAM) || bind(fd, reinterpret_cast<sockaddr *>(&addr), length) < 0 || listen(fd, 1) < 0) {
        close(fd);
        return -1;
    }
    set_receive_timeout(fd, 0, 500000);
    set_send_timeout(fd, 0, 500000);
    return fd;
}

int unix_socket_connect(const char *path)
{
    sockaddr_un addr;
    socklen_t length;
    int fd = unix_stream_socket(path, addr, length);
    if (fd < 0)
        return -1;
    set_send_timeout(fd, 2, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), length) < 0) {
        close(fd);
        return -1;
    }
    set_send_buffer_size(fd, 32000);
    return fd;
}


} // extern "C"

