/*
 * Implements the datagram calls and socket waits with POSIX sockets and poll. Addresses and ports
 * are in host order for callers and are converted at the system calls. System errors become the
 * small return codes of the interface, and a wait interrupted by a signal is started again.
 */
#include "datagram.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace vexa::net {

long ReceiveFrom(NativeSocket socket, char *data, std::size_t size, std::uint32_t &ipv4, int &port)
{
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(socket, data, size, 0, reinterpret_cast<sockaddr *>(&from), &length);
    // An interrupted call is reported like an empty socket, so the caller simply tries again
    // later.
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : -1;
    ipv4 = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return static_cast<long>(got);
}

long SendTo(NativeSocket socket, const char *data, std::size_t size, std::uint32_t ipv4, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ssize_t sent = sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent < 0 ? -1 : static_cast<long>(sent);
}

int WaitAnyReadable(const NativeSocket *sockets, int count, int milliseconds)
{
    pollfd polls[8];
    int used = 0;
    int index[8];
    // At most 8 sockets are watched; kNoSocket entries take up no place.
    for (int i = 0; i < count && used < 8; ++i) {
        if (sockets[i] == kNoSocket)
            continue;
        polls[used] = pollfd{sockets[i], POLLIN, 0};
        // Skipped entries shift the poll list, so the caller's index is kept: with the first of
        // two sockets missing, poll entry 0 maps to index 1.
        index[used++] = i;
    }
    int ready;
    do
        ready = poll(polls, static_cast<nfds_t>(used), milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -2;
    // Errors and hang-ups count as readable, so that the caller's next read meets them.
    for (int i = 0; i < used; ++i)
        if (polls[i].revents & (POLLIN | POLLERR | POLLHUP))
            return index[i];
    return -1;
}

int WaitSocketOrWake(NativeSocket socket, bool readable, bool writable, int milliseconds, NativeSocket wake)
{
    pollfd polls[2] = {{socket, static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0},
                       {wake, POLLIN, 0}};
    nfds_t used = wake == kNoSocket ? 1 : 2;
    int ready;
    do
        ready = poll(polls, used, milliseconds);
    while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    // Checked first, so a wake wins when both sockets are ready at once.
    if (used == 2 && polls[1].revents != 0)
        return kWoken;
    // 0 is the time-out; 1 can also mean an error on the socket, which the caller has to look up.
    return ready;
}

// POSIX sockets need no library start-up, so there is nothing to end.
void Cleanup() {}

int LocalPort(NativeSocket socket)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

} // namespace vexa::net
