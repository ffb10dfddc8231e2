/*
 * Builds IPv4 TCP or UDP sockets from a SocketOptions on Winsock, which must have been started
 * before. CreateSocket opens the handle and runs configure over it; the first option that fails
 * ends the setup, and the handle is closed and kNoSocket returned. On success the caller owns the
 * socket. Errors stored by the system and addresses given as text are handled by two independent
 * helpers.
 */
#include "media_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

namespace vexa::net {

namespace {

constexpr int kSocketBufferBytes = 0x80000;
constexpr ULONG kKeepAliveMs = 10000;

// Winsock takes option values as const char *, hence the cast. The size comes from the deduced
// type, which is why switches are passed as BOOL (4 bytes) and not as bool (1 byte).
template <typename T> bool set_option(SOCKET s, int level, int name, const T &value)
{
    return setsockopt(s, level, name, reinterpret_cast<const char *>(&value), sizeof value) == 0;
}

bool join_source_group(SOCKET s, const char *source, const char *group)
{
    ip_mreq_source request{};
    // The null checks come first because inet_pton needs real strings; it returns 1 only for a
    // well-formed dotted address.
    if (group == nullptr || source == nullptr || inet_pton(AF_INET, group, &request.imr_multiaddr) != 1 ||
        inet_pton(AF_INET, source, &request.imr_sourceaddr) != 1)
        return false;
    // INADDR_ANY leaves the choice of the network interface to the system.
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return set_option(s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, request);
}

bool configure(SOCKET s, const SocketOptions &options)
{
    if (options.tcp) {
        linger lingering{1, 5};
        // The fields are on, idle time and probe interval, both in milliseconds: the first probe
        // goes out after 10 s of silence, and unanswered ones are repeated every 10 s.
        tcp_keepalive probing{1, kKeepAliveMs, kKeepAliveMs};
        DWORD returned = 0;
        if (!set_option(s, SOL_SOCKET, SO_LINGER, lingering) || !set_option(s, SOL_SOCKET, SO_KEEPALIVE, BOOL{TRUE}) ||
            WSAIoctl(s, SIO_KEEPALIVE_VALS, &probing, sizeof probing, nullptr, 0, &returned, nullptr, nullptr) != 0)
            return false;
    }
    u_long non_blocking = 1;
    if (!options.keep_blocking && ioctlsocket(s, FIONBIO, &non_blocking) != 0)
        return false;
    if (!set_option(s, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes) ||
        !set_option(s, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes))
        return false;
    if (options.multicast && !set_option(s, SOL_SOCKET, SO_REUSEADDR, BOOL{TRUE}))
        return false;
    if (options.bind) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(options.loopback ? INADDR_LOOPBACK : INADDR_ANY);
        local.sin_port = htons(static_cast<u_short>(options.port));
        if (bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return false;
    }
    // The group is joined last, and a failure to join fails the whole socket.
    return !options.multicast || join_source_group(s, options.source, options.group);
}

} // namespace

NativeSocket CreateSocket(const SocketOptions &options)
{
    SOCKET s = socket(AF_INET, options.tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return kNoSocket;
    if (!configure(s, options)) {
        closesocket(s);
        return kNoSocket;
    }
    return static_cast<NativeSocket>(s);
}

int PendingSocketError(NativeSocket socket)
{
    int error = 0;
    int length = sizeof error;
    return getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) ==
                   0
               ? error
               : -1;
}

bool ParseIpv4(const char *text, std::uint32_t &ipv4)
{
    in_addr address{};
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1)
        return false;
    ipv4 = ntohl(address.s_addr);
    return true;
}

} // namespace vexa::net
