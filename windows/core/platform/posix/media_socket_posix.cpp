/*
 * Builds IPv4 TCP or UDP sockets from a SocketOptions on BSD sockets. CreateSocket opens the
 * descriptor and passes it to configure, which applies the options in order and stops at the first
 * failure; the descriptor is then closed, so the caller gets either a fully configured socket to
 * own or kNoSocket. Two helpers stand beside this path: one fetches a socket's stored error, the
 * other turns dotted text into a host-order address.
 */
#include "media_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexa::net {

namespace {

constexpr int kSocketBufferBytes = 0x80000;
constexpr int kKeepAliveSeconds = 10;

// The length given to the system is that of the deduced type, so pass exactly the type the option
// expects: a literal 1 goes out as an int.
template <typename T> bool set_option(int fd, int level, int name, const T &value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool join_source_group(int fd, const char *source, const char *group)
{
    ip_mreq_source request{};
    if (group == nullptr || source == nullptr || inet_pton(AF_INET, group, &request.imr_multiaddr) != 1 ||
        inet_pton(AF_INET, source, &request.imr_sourceaddr) != 1)
        return false;
    request.imr_interface.s_addr = htonl(INADDR_ANY);
    return set_option(fd, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, request);
}

bool configure(int fd, const SocketOptions &options)
{
    if (options.tcp) {
        linger lingering{1, 5};
        if (!set_option(fd, SOL_SOCKET, SO_LINGER, lingering) || !set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1) ||
            !set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds) ||
            !set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds))
            return false;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // O_NONBLOCK is added to them.
    if (!options.keep_blocking && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
        return false;
    if (!set_option(fd, SOL_SOCKET, SO_RCVBUF, kSocketBufferBytes) ||
        !set_option(fd, SOL_SOCKET, SO_SNDBUF, kSocketBufferBytes))
        return false;
    // Must come before bind, which is where the system checks whether the port is taken.
    if (options.multicast && !set_option(fd, SOL_SOCKET, SO_REUSEADDR, 1))
        return false;
    if (options.bind) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(options.loopback ? INADDR_LOOPBACK : INADDR_ANY);
        local.sin_port = htons(static_cast<std::uint16_t>(options.port));
        if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
            return false;
    }
    return !options.multicast || join_source_group(fd, options.source, options.group);
}

} // namespace

NativeSocket CreateSocket(const SocketOptions &options)
{
    int fd = socket(AF_INET, (options.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return kNoSocket;
    if (!configure(fd, options)) {
        close(fd);
        return kNoSocket;
    }
    return fd;
}

int PendingSocketError(NativeSocket socket)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call may return 0; -1 means the query itself
    // failed.
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : -1;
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
