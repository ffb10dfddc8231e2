/*
 * Hands out only non-blocking listeners and checked connections, and closes the descriptor itself
 * on every refusal, so a caller never has one to clean up.
 */
#include "local_peer.h"

#include "camera_log.h"
#include "unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int local_peer_listen(const char *path)
{
    const int fd = unix_socket_open(path);
    if (fd < 0)
        return -1;
    if (chmod(path, 0660) != 0 || set_nonblocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int local_peer_accept(int listen_fd)
{
    const int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel recorded these credentials at connect time; nothing the peer sends changes them.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || (peer.uid != getuid() && peer.uid != 0)) {
        VLOG(kLogAlways, "peer of user %u refused\n", static_cast<unsigned>(peer.uid));
        close(fd);
        return -1;
    }
    return fd;
}
