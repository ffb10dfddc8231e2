// UDP sockets of the RTP sessions.
#include "udp.h"

#include "camera_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ties the socket to the interface whose address text is `local_address`; true when an
// interface carries that address (a failing SO_BINDTODEVICE is logged and ignored).
bool bind_to_interface(int fd, const char *local_address)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) < 0) {
        VLOG(kLogAlways, "getifaddrs failed.(%s)\n", std::strerror(errno));
        return false;
    }
    bool matched = false;
    for (ifaddrs *ifa = list; ifa != nullptr && !matched; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr)
            continue;
        int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST];
        socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int rc = getnameinfo(ifa->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            VLOG(kLogAlways, "getnameinfo failed.(%s)\n", gai_strerror(rc));
            continue;
        }
        if (std::strcmp(host, local_address) != 0)
            continue;
        matched = true;
        VLOG(0, "=====> MATCH ifaddr=%s, ip=%s, rtsp_ip=%s, \n", ifa->ifa_name, host, local_address);
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifa->ifa_name,
                       static_cast<socklen_t>(std::strlen(ifa->ifa_name) + 1)) < 0)
            VLOG(kLogAlways, "setsockopt SO_BINDTODEVICE, %s %d failed.(%s)\n", ifa->ifa_name, fd,
                 std::strerror(errno));
    }
    freeifaddrs(list);
    return matched;
}

} // namespace

extern "C" {

int udp_open_bind(int /*peer_port*/, int local_port, int multicast, int ttl, const char *local_address)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    VLOG(0, "=====> rtsp_ip=%s\n", local_address != nullptr ? local_address : "NULL");

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (local_address != nullptr && local_address[0] != '\0' && bind_to_interface(fd, local_address))
        inet_pton(AF_INET, local_address, &local.sin_addr);
    local.sin_port = htons(static_cast<uint16_t>(multicast ? 0 : local_port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        VLOG(kLogAlways, "bind failed.(%s)\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    if (multicast && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        std::perror("IP_MULTICAST_TTL");
        close(fd);
        return -1;
    }
    int size = kUdpSendBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0) {
        std::perror("setsockopt sndbuf");
        close(fd);
        return -1;
    }
    return fd;
}

int udp_open(int peer_port, int local_port, int multicast, int ttl)
{
    return udp_open_bind(peer_port, local_port, multicast, ttl, nullptr);
}

int udp_write(int fd, const sockaddr_in *peer, const void *data, int length)
{
    if (peer == nullptr)
        return -1;
    if (fd <= 0 || data == nullptr || length < 0)
        return -EINVAL;
    int waits = 0;
    for (;;) {
        // MSG_DONTWAIT: a full send buffer must not block the profile's pass; it is
        // waited for below, a bounded number of short times.
        ssize_t sent = sendto(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(peer), sizeof *peer);
        if (sent >= 0)
            return static_cast<int>(sent);
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (waits == kUdpWriteWaits) {
                std::fprintf(stderr, "udp_write retry fail: errno=%d\n", error);
                return -EAGAIN;
            }
            ++waits;
            std::fprintf(stderr, "udp_write EAGAIN : %d\n", waits);
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kUdpWriteWaitMs);
            continue;
        }
        std::fprintf(stderr, "udp_write: errno=%d\n", error);
        return -error;
    }
}

int udp_read(int fd, void *buffer, int size) { return udp_read_from(fd, buffer, size, nullptr); }

int udp_close(int fd)
{
    if (fd > 0)
        close(fd);
    return 0;
}

} // extern "C"

int udp_read_from(int fd, void *buffer, int size, sockaddr_in *from)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    for (;;) {
        sockaddr_in source{};
        socklen_t length = sizeof source;
        ssize_t got = recvfrom(fd, buffer, static_cast<size_t>(size), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&source), &length);
        if (got >= 0) {
            if (from != nullptr)
                *from = source;
            return static_cast<int>(got);
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -EAGAIN;
        return -5;
    }
}
