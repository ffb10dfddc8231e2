/*
 * Opens a non-blocking datagram socket at a filesystem path and empties it on request. Init stores
 * the descriptor in the server record only once bind and chmod have both succeeded. Discarding
 * reads that descriptor, and returns 0 at once while it is not above zero.
 */
#include "fdipc.h"

#include "video/videod_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int fdipc_server_init(FdipcServer *server, const char *path)
{
    if (server == nullptr || path == nullptr || *path == '\0')
        return 0;
    std::snprintf(server->path, sizeof server->path, "%s", path);
    // Returning before the unlink leaves an open socket's file in place on a repeated call.
    if (server->fd > 0)
        return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps room for the NUL that the zeroed address supplies: with Linux's 108-byte sun_path, 107
    // characters pass and 108 fail.
    if (std::strlen(path) >= sizeof address.sun_path)
        return 0;
    std::memcpy(address.sun_path, path, std::strlen(path));
    // bind fails with EADDRINUSE if the name still exists.
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        VLOG_RAW(kLogAlways, "create fdipc server fail\n");
        return 0;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || chmod(path, 0666) != 0) {
        // close may overwrite errno, so the bind or chmod error is put back.
        int saved = errno;
        close(fd);
        errno = saved;
        VLOG_RAW(kLogAlways, "create fdipc server fail\n");
        return 0;
    }
    server->fd = fd;
    VLOG_RAW(0, "create fdipc server ok\n");
    return 1;
}

int fdipc_discard_pending(FdipcServer *server)
{
    if (server == nullptr || server->fd <= 0)
        return 0;
    int discarded = 0;
    for (;;) {
        char payload[1024];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec io{payload, sizeof payload};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // An empty queue or any other error ends the loop; a zero-length datagram returns 0 and
        // still counts.
        if (recvmsg(server->fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) < 0)
            break;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
                close(fd);
            }
        }
        ++discarded;
    }
    if (discarded > 0)
        VLOG(kLogAlways, "hand-over connections are not served yet: %d closed\n", discarded);
    return discarded;
}
