// UDP sockets of the RTP sessions.
#include "udp.h"

#include "camera_log.h"
#include "unique_fd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/udp.h>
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

// Full send buffers come in bursts (one per packet of a frame, per viewer): one line now
// and then with the count since the last one, not one line per packet.
void note_full_buffer(int fd)
{
    static std::atomic<int64_t> last_log_ms{0};
    static std::atomic<unsigned> unreported{0};
    unsigned count = unreported.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = last_log_ms.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kUdpFullLogIntervalMs)
        return;
    if (!last_log_ms.compare_exchange_strong(last, now, std::memory_order_relaxed))
        return;
    unreported.fetch_sub(count, std::memory_order_relaxed);
    VLOG(kLogAlways, "udp_write: send buffer full (fd %d), %u packets not sent since the last report\n", fd, count);
}

// The larger of the buffer asked for and what the system gives by default; privileged
// processes may go beyond the system's limit.
bool set_send_buffer(int fd)
{
    int size = kUdpSendBufferSize;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0)
        return true;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
}

} // namespace

extern "C" {

int udp_open_bind(int /*peer_port*/, int local_port, int multicast, int ttl, const char *local_address)
{
    UniqueFd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        return -1;
    int fd = socket_fd.get();
    VLOG(0, "=====> rtsp_ip=%s\n", local_address != nullptr ? local_address : "NULL");

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (local_address != nullptr && local_address[0] != '\0' && bind_to_interface(fd, local_address))
        inet_pton(AF_INET, local_address, &local.sin_addr);
    local.sin_port = htons(static_cast<uint16_t>(multicast ? 0 : local_port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        VLOG(kLogAlways, "bind failed.(%s)\n", std::strerror(errno));
        return -1;
    }
    if (multicast && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0) {
        std::perror("IP_MULTICAST_TTL");
        return -1;
    }
    if (!set_send_buffer(fd)) {
        std::perror("setsockopt sndbuf");
        return -1;
    }
    return socket_fd.release();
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
    for (;;) {
        ssize_t sent = sendto(fd, data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr *>(peer), sizeof *peer);
        if (sent >= 0)
            return static_cast<int>(sent);
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            note_full_buffer(fd);
            return -EAGAIN;
        }
        VLOG(0, "udp_write: errno=%d\n", error);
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

int udp_write_batch(int fd, const sockaddr_in *peer, const iovec *packets, int count)
{
    return udp_write_gathered(fd, peer, packets, 1, count);
}

namespace {

// Whether runs of equal datagrams go out as one segmented send: decided at run time, as the
// kernel in use offers it or not; off for good once the kernel refuses it.
std::atomic<UdpSegmentation> g_gso{UdpSegmentation::Routed};

// A send to a loopback address is never cut before it is received: a capture on the
// loopback device would see the segmented send as one datagram holding several packets.
// Real interfaces cut it before their captures (or in their hardware).
bool segmented_to(const sockaddr_in *peer)
{
    UdpSegmentation mode = g_gso.load(std::memory_order_relaxed);
    if (mode == UdpSegmentation::Always)
        return true;
    return mode == UdpSegmentation::Routed && (ntohl(peer->sin_addr.s_addr) >> 24) != 127;
}

#ifndef UDP_SEGMENT
constexpr int UDP_SEGMENT = 103; // from linux/udp.h: the segment size of a send
#endif
#ifndef SOL_UDP
constexpr int SOL_UDP = 17;
#endif

std::size_t datagram_size(const iovec *parts, int parts_per_packet)
{
    std::size_t size = 0;
    for (int i = 0; i < parts_per_packet; ++i)
        size += parts[i].iov_len;
    return size;
}

// Datagrams from `first` on that one segmented send can carry: all of the first one's
// size, the last of them possibly shorter, within the kernel's limits.
int segment_run(const iovec *parts, int parts_per_packet, int first, int count, std::size_t &segment)
{
    segment = datagram_size(parts + first * parts_per_packet, parts_per_packet);
    if (segment == 0 || segment > kUdpSegmentMax)
        return 1;
    int limit = std::min<int>(kUdpSegmentsMax, static_cast<int>(kUdpSegmentBytesMax / segment));
    int run = 1;
    while (first + run < count && run < limit) {
        std::size_t size = datagram_size(parts + (first + run) * parts_per_packet, parts_per_packet);
        if (size > segment || size == 0)
            break;
        ++run;
        if (size < segment)
            break; // a shorter one only at the end
    }
    return run;
}

// One send of `run` datagrams that the kernel cuts into segments of `segment` bytes.
// 0, -EAGAIN, 1 when the kernel will not segment this send (the caller sends the datagrams
// one by one), or the negated errno of another failure.
int send_segmented(int fd, const sockaddr_in *peer, const iovec *parts, int count, std::size_t segment)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in *>(peer);
    message.msg_namelen = sizeof *peer;
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    for (;;) {
        if (sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return 0;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return -EAGAIN;
        if (error == EINVAL)
            return 1; // this send only (a route whose packets are smaller, say)
        if (error == ENOPROTOOPT || error == EOPNOTSUPP || error == ENOSYS || error == EIO) {
            // The kernel or the device has no segmentation offload: plain sends from now on.
            if (g_gso.exchange(UdpSegmentation::Off) != UdpSegmentation::Off)
                VLOG(kLogAlways, "udp: segmented sends not available (%s): datagrams go one by one\n",
                     std::strerror(error));
            return 1;
        }
        return -error;
    }
}

// sendmmsg of `count` datagrams (at most kUdpBatchMax): the number sent or -errno.
int send_batch(int fd, const sockaddr_in *peer, const iovec *parts, int parts_per_packet, int count)
{
    mmsghdr messages[kUdpBatchMax];
    for (int i = 0; i < count; ++i) {
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(peer);
        messages[i].msg_hdr.msg_namelen = sizeof *peer;
        messages[i].msg_hdr.msg_iov = const_cast<iovec *>(&parts[i * parts_per_packet]);
        messages[i].msg_hdr.msg_iovlen = static_cast<std::size_t>(parts_per_packet);
    }
    for (;;) {
        int n = sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            return n;
        int error = n < 0 ? errno : EIO;
        if (error != EINTR)
            return -error;
    }
}

} // namespace

void udp_set_segmentation(UdpSegmentation mode) { g_gso = mode; }
UdpSegmentation udp_segmentation() { return g_gso; }

int udp_write_gathered(int fd, const sockaddr_in *peer, const iovec *parts, int parts_per_packet, int count)
{
    if (peer == nullptr)
        return -1;
    if (fd <= 0 || parts == nullptr || count < 0 || parts_per_packet < 1)
        return -EINVAL;
    int sent = 0;
    while (sent < count) {
        // Equal datagrams (the fragments of a large NAL unit or JPEG scan) in one segmented
        // send where the kernel offers it; the others in batches.
        int batch = 0;
        if (segmented_to(peer)) {
            std::size_t segment = 0;
            int run = segment_run(parts, parts_per_packet, sent, count, segment);
            if (run > 1) {
                int r = send_segmented(fd, peer, parts + sent * parts_per_packet, run * parts_per_packet, segment);
                if (r == 0) {
                    sent += run;
                    continue;
                }
                if (r == -EAGAIN) {
                    note_full_buffer(fd);
                    return -EAGAIN;
                }
                if (r < 0) {
                    VLOG(0, "udp_write_gathered: errno=%d\n", -r);
                    return r;
                }
                batch = run; // not segmented: these go as a batch
            } else {
                // Singles up to where the next run begins.
                batch = 1;
                while (sent + batch < count && batch < kUdpBatchMax &&
                       segment_run(parts, parts_per_packet, sent + batch, count, segment) == 1)
                    ++batch;
            }
        } else {
            batch = std::min(count - sent, kUdpBatchMax);
        }
        int n = send_batch(fd, peer, parts + sent * parts_per_packet, parts_per_packet, std::min(batch, kUdpBatchMax));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n == -EAGAIN || n == -EWOULDBLOCK) {
            note_full_buffer(fd);
            return -EAGAIN;
        }
        VLOG(0, "udp_write_gathered: errno=%d\n", -n);
        return n;
    }
    return sent;
}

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
