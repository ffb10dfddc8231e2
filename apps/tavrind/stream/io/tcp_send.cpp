#include "tcp_send.h"

#include "stream_clock.h"
#include "stream_client_io.h"
#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

constexpr int kMaxEagainWaits = 100;
// Buffers one sendmsg takes (IOV_MAX).
constexpr int kChainPartsMax = 1024;

void sleep_1ms()
{
    timespec wait{0, 1000000};
    nanosleep(&wait, nullptr);
}

// One non-blocking sendmsg of the parts; the byte count, or -1 with errno set.
ssize_t send_parts(int fd, const iovec *parts, int count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

int tcp_send(int fd, const void *data, int length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    int sent = 0;
    int waits = 0;
    while (sent < length) {
        ssize_t n = send(fd, bytes + sent, static_cast<std::size_t>(length - sent), MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<int>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (would_block(error)) {
            if (++waits <= kMaxEagainWaits + 1) {
                VLOG(1, "%s EAGAIN: %d\n", "tcp_send", waits);
                sleep_1ms();
                continue;
            }
            VLOG(kLogAlways, "%s retry fail: errno=%d\n", "tcp_send", error);
            return kStreamWouldBlock;
        }
        VLOG(kLogAlways, "send failed.(%s)\n", std::strerror(error));
        return -error;
    }
    return length;
}

int stream_client_flush(ClientNode *client)
{
    if (!stream_client_tail_pending(client))
        return 0;
    StreamClientIo &io = *client->io;
    while (io.tailSent < io.tail.size()) {
        iovec part{io.tail.data() + io.tailSent, io.tail.size() - io.tailSent};
        ssize_t n = send_parts(client->fd, &part, 1);
        if (n < 0) {
            if (would_block(errno))
                return kStreamWouldBlock;
            return -errno;
        }
        io.tailSent += static_cast<std::size_t>(n);
        io.tailProgressMs = stream_now_ms();
    }
    io.tail.clear();
    io.tailSent = 0;
    return 0;
}

namespace {

void wait_for_room(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, kClientSendWaitMs);
}

// Finishes what the connection owes from before, waiting for room up to `waits` times.
// 0 the connection owes nothing; kStreamWouldBlock; a negative errno on failure, also
// -ETIMEDOUT when the tail has made no progress for kTcpSendStallMs.
int finish_tail(ClientNode *client, int waits)
{
    int flushed = stream_client_flush(client);
    for (int i = 0; flushed == kStreamWouldBlock && i < waits; ++i) {
        wait_for_room(client->fd);
        flushed = stream_client_flush(client);
    }
    if (flushed != kStreamWouldBlock)
        return flushed;
    if (stream_now_ms() - client->io->tailProgressMs >= kTcpSendStallMs) {
        VLOG(kLogAlways, "client fd %d took nothing for %lld ms\n", client->fd,
             static_cast<long long>(kTcpSendStallMs));
        return -ETIMEDOUT;
    }
    return kStreamWouldBlock;
}

std::size_t total_length(const iovec *parts, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    return total;
}

// Sends what the socket takes of the parts, waiting for room up to `waits` times when it
// is full. The count sent, or a negative errno.
ssize_t send_some(int fd, const iovec *parts, int count, int waits)
{
    const std::size_t total = total_length(parts, count);
    std::size_t done = 0;
    std::vector<iovec> rest(parts, parts + count);
    std::size_t first = 0; // first part not sent in full
    while (done < total) {
        ssize_t n = send_parts(fd, rest.data() + first, static_cast<int>(rest.size() - first));
        if (n < 0) {
            if (!would_block(errno))
                return -errno;
            if (waits-- <= 0)
                break;
            wait_for_room(fd);
            continue;
        }
        done += static_cast<std::size_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0 && first < rest.size();) {
            std::size_t step = std::min(left, rest[first].iov_len);
            rest[first].iov_base = static_cast<uint8_t *>(rest[first].iov_base) + step;
            rest[first].iov_len -= step;
            left -= step;
            if (rest[first].iov_len == 0)
                ++first;
        }
        while (first < rest.size() && rest[first].iov_len == 0)
            ++first;
    }
    return static_cast<ssize_t>(done);
}

// Makes bytes [from, to) of the parts the client's tail. 0, or -ENOMEM.
int keep_tail(ClientNode *client, const iovec *parts, int count, std::size_t from, std::size_t to)
{
    StreamClientIo *io = stream_client_io(client);
    if (io == nullptr)
        return -ENOMEM;
    io->tail.clear();
    io->tailSent = 0;
    io->tail.reserve(to - from);
    std::size_t at = 0; // offset of part i in the whole
    for (int i = 0; i < count && at < to; ++i) {
        const auto *base = static_cast<const uint8_t *>(parts[i].iov_base);
        std::size_t begin = std::max(from, at), end = std::min(to, at + parts[i].iov_len);
        if (begin < end)
            io->tail.insert(io->tail.end(), base + (begin - at), base + (end - at));
        at += parts[i].iov_len;
    }
    io->tailProgressMs = stream_now_ms();
    return 0;
}

// Packets handed to one sendmsg: each of `parts_per_packet` buffers, within IOV_MAX.
int packets_per_send(int parts_per_packet) { return std::max(1, kChainPartsMax / parts_per_packet); }

} // namespace

int stream_client_send_frame(ClientNode *client, const iovec *parts, int count)
{
    int ready = finish_tail(client, 0);
    if (ready != 0)
        return ready;
    ssize_t sent = send_some(client->fd, parts, count, 0);
    if (sent < 0)
        return static_cast<int>(sent);
    std::size_t total = total_length(parts, count);
    if (static_cast<std::size_t>(sent) == total)
        return 0;
    return keep_tail(client, parts, count, static_cast<std::size_t>(sent), total);
}

int stream_client_send_chain(ClientNode *client, const iovec *parts, int parts_per_packet, int count)
{
    int ready = finish_tail(client, kClientSendWaits);
    if (ready != 0)
        return ready;
    const int step = packets_per_send(parts_per_packet);
    for (int first = 0; first < count; first += step) {
        int packets = std::min(step, count - first);
        const iovec *batch = parts + first * parts_per_packet;
        int batch_parts = packets * parts_per_packet;
        ssize_t sent = send_some(client->fd, batch, batch_parts, kClientSendWaits);
        if (sent < 0)
            return static_cast<int>(sent);
        if (static_cast<std::size_t>(sent) == total_length(batch, batch_parts))
            continue;
        // The rest of the packet the connection stopped in is kept, so that the client never
        // sees a cut packet; the packets behind it are dropped.
        auto cut = static_cast<std::size_t>(sent);
        const iovec *packet = batch;
        std::size_t size = total_length(packet, parts_per_packet);
        while (cut >= size) {
            cut -= size;
            packet += parts_per_packet;
            size = total_length(packet, parts_per_packet);
        }
        if (cut > 0) {
            if (int kept = keep_tail(client, packet, parts_per_packet, cut, size); kept < 0)
                return kept;
        }
        return kStreamWouldBlock;
    }
    return 0;
}

int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length)
{
    int ready = stream_client_flush(client);
    if (ready < 0 && ready != kStreamWouldBlock)
        return ready;
    if (ready == kStreamWouldBlock) {
        StreamClientIo &io = *client->io;
        if (io.tail.size() - io.tailSent + length > kTcpSendTailMax)
            return -ENOBUFS;
        const auto *bytes = static_cast<const uint8_t *>(data);
        io.tail.insert(io.tail.end(), bytes, bytes + length);
        return static_cast<int>(length);
    }
    iovec part{const_cast<void *>(data), length};
    ssize_t sent = send_some(client->fd, &part, 1, 0);
    if (sent < 0)
        return static_cast<int>(sent);
    if (static_cast<std::size_t>(sent) < length) {
        if (int kept = keep_tail(client, &part, 1, static_cast<std::size_t>(sent), length); kept < 0)
            return kept;
    }
    return static_cast<int>(length);
}
