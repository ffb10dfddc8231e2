/*
 * Sends and receives UDP datagrams through Winsock and waits on sockets with select. Addresses and
 * ports are in host order for the caller and are swapped at the system call. The two wait
 * functions build their descriptor sets anew for each call, since select overwrites them with the
 * sockets that are ready.
 */
#include "datagram.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace vexa::net {

long ReceiveFrom(NativeSocket socket, char *data, std::size_t size, std::uint32_t &ipv4, int &port)
{
    sockaddr_in from{};
    int length = sizeof from;
    int got = recvfrom(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0,
                       reinterpret_cast<sockaddr *>(&from), &length);
    // A datagram larger than the buffer also lands here, as WSAEMSGSIZE, and gives -1. ipv4 and
    // port are left untouched on failure; a result of 0 is an empty datagram, not a closed
    // connection.
    if (got == SOCKET_ERROR)
        return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
    ipv4 = ntohl(from.sin_addr.s_addr);
    port = ntohs(from.sin_port);
    return got;
}

long SendTo(NativeSocket socket, const char *data, std::size_t size, std::uint32_t ipv4, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ipv4);
    to.sin_port = htons(static_cast<u_short>(port));
    int sent = sendto(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0,
                      reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return sent == SOCKET_ERROR ? -1 : sent;
}

int WaitAnyReadable(const NativeSocket *sockets, int count, int milliseconds)
{
    fd_set read_set;
    FD_ZERO(&read_set);
    bool any = false;
    for (int i = 0; i < count; ++i)
        if (sockets[i] != kNoSocket) {
            FD_SET(static_cast<SOCKET>(sockets[i]), &read_set);
            any = true;
        }
    // Winsock's select fails when all its sets are empty, so this case is answered beforehand,
    // with the same -2 as an error.
    if (!any)
        return -2;
    // 2500 ms become 2 s and 500000 us.
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int ready = select(0, &read_set, nullptr, nullptr, &wait);
    if (ready == SOCKET_ERROR)
        return -2;
    // When several sockets are ready the lowest index wins, so the order of the array is a
    // priority; -1 is left for a time-out.
    for (int i = 0; i < count; ++i)
        if (sockets[i] != kNoSocket && FD_ISSET(static_cast<SOCKET>(sockets[i]), &read_set))
            return i;
    return -1;
}

int WaitSocketOrWake(NativeSocket socket, bool readable, bool writable, int milliseconds, NativeSocket wake)
{
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    if (readable)
        FD_SET(static_cast<SOCKET>(socket), &read_set);
    if (writable)
        FD_SET(static_cast<SOCKET>(socket), &write_set);
    // A refused connect shows in the error set only, not as writable.
    FD_SET(static_cast<SOCKET>(socket), &error_set);
    if (wake != kNoSocket)
        FD_SET(static_cast<SOCKET>(wake), &read_set);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    int ready = select(0, &read_set, &write_set, &error_set, &wait);
    if (ready == SOCKET_ERROR)
        return -1;
    // Checked before the count is returned, so the wake wins even if the socket became ready too.
    if (wake != kNoSocket && FD_ISSET(static_cast<SOCKET>(wake), &read_set))
        return kWoken;
    // The count includes the error set, so a refused connect also gives a value above 0; the
    // caller has to ask for the socket's error to tell the two apart.
    return ready;
}

void Cleanup() { WSACleanup(); }

int LocalPort(NativeSocket socket)
{
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr *>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

} // namespace vexa::net
