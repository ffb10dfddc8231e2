#include "tcp_send.h"

#include "stream_clock.h"
#include "stream_client_io.h"
#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

constexpr int kMaxEagainWaits = 100;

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
        return 1;
    StreamClientIo &io = *client->io;
    while (io.tailSent < io.tail.size()) {
        iovec part{io.tail.data() + io.tailSent, io.tail.size() - io.tailSent};
        ssize_t n = send_parts(client->fd, &part, 1);
        if (n < 0) {
            if (would_block(errno))
                return 0;
            return -errno;
        }
        io.tailSent += static_cast<std::size_t>(n);
        io.tailProgressMs = stream_now_ms();
    }
    io.tail.clear();
    io.tailSent = 0;
    return 1;
}

namespace {

// Sends what the socket takes at once and keeps the rest as the tail (which is empty).
int send_or_keep(ClientNode *client, const iovec *parts, int count)
{
    std::size_t total = 0;
    for (int i = 0; i < count; ++i)
        total += parts[i].iov_len;
    ssize_t n = send_parts(client->fd, parts, count);
    if (n < 0) {
        if (!would_block(errno))
            return -errno;
        n = 0;
    }
    auto done = static_cast<std::size_t>(n);
    if (done == total)
        return 0;
    StreamClientIo *io = stream_client_io(client);
    if (io == nullptr)
        return -ENOMEM;
    io->tail.clear();
    io->tailSent = 0;
    io->tail.reserve(total - done);
    for (int i = 0; i < count; ++i) {
        const auto *base = static_cast<const uint8_t *>(parts[i].iov_base);
        std::size_t skip = std::min(done, parts[i].iov_len);
        done -= skip;
        io->tail.insert(io->tail.end(), base + skip, base + parts[i].iov_len);
    }
    io->tailProgressMs = stream_now_ms();
    return 0;
}

} // namespace

int stream_client_send_frame(ClientNode *client, const iovec *parts, int count)
{
    int flushed = stream_client_flush(client);
    if (flushed < 0)
        return flushed;
    if (flushed == 0) {
        if (stream_now_ms() - client->io->tailProgressMs >= kTcpSendStallMs) {
            VLOG(kLogAlways, "client fd %d took nothing for %lld ms\n", client->fd,
                 static_cast<long long>(kTcpSendStallMs));
            return -ETIMEDOUT;
        }
        return kStreamWouldBlock;
    }
    return send_or_keep(client, parts, count);
}

int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length)
{
    int flushed = stream_client_flush(client);
    if (flushed < 0)
        return flushed;
    if (flushed == 0) {
        StreamClientIo &io = *client->io;
        if (io.tail.size() - io.tailSent + length > kTcpSendTailMax)
            return -ENOBUFS;
        const auto *bytes = static_cast<const uint8_t *>(data);
        io.tail.insert(io.tail.end(), bytes, bytes + length);
        return static_cast<int>(length);
    }
    iovec part{const_cast<void *>(data), length};
    int result = send_or_keep(client, &part, 1);
    return result < 0 ? result : static_cast<int>(length);
}
