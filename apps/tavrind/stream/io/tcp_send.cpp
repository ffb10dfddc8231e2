/*
 * Moves bytes to client sockets in two ways: tcp_send loops over one buffer and sleeps while the
 * socket is full, whereas the client senders make non-blocking attempts and store the leftover in
 * the client's tail. Each client sender flushes that tail first, because new bytes written ahead
 * of it would land inside an unfinished unit. send_some then tries the new parts and keep_tail
 * copies the rest, starting the stall clock that finish_tail checks before a later frame. The tail
 * has no lock here, so calls for one client must not overlap.
 */
#include "tcp_send.h"

#include "stream_clock.h"
#include "stream_client_io.h"
#include "camera_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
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

std::atomic<TcpSendWaitFn> g_eagain_wait{nullptr};

// One non-blocking sendmsg of the parts; the byte count, or -1 with errno set.
ssize_t send_parts(int fd, const iovec *parts, int count)
{
    msghdr message{};
    message.msg_iov = const_cast<iovec *>(parts);
    message.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

} // namespace

void tcp_send_set_wait(TcpSendWaitFn wait) { g_eagain_wait.store(wait); }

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
            // The count covers the whole call and is not reset by progress. With the limit at 100,
            // the 101st EAGAIN still waits and the 102nd gives up.
            if (++waits <= kMaxEagainWaits + 1) {
                VLOG(1, "%s EAGAIN: %d\n", "tcp_send", waits);
                // The hook is loaded once into a local, so a concurrent reset to nullptr cannot
                // slip in between the test and the call.
                if (TcpSendWaitFn wait = g_eagain_wait.load())
                    wait();
                else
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
        // Progress is recorded after each partial send, so a later would-block or failure leaves
        // tailSent at the first byte still owed.
        io.tailSent += static_cast<std::size_t>(n);
        io.tailProgressMs = stream_now_ms();
    }
    io.tail.clear();
    io.tailSent = 0;
    return 0;
}

namespace {

// Pushes on what the connection owes from before, without waiting. 0 the connection owes
// nothing; kStreamWouldBlock; a negative errno on failure, also -ETIMEDOUT when the tail
// has made no progress for kTcpSendStallMs.
int finish_tail(ClientNode *client)
{
    // Flushing comes before the stall check: if the socket takes even one byte now, the clock
    // restarts and a slow client is not dropped as stalled.
    int flushed = stream_client_flush(client);
    if (flushed != kStreamWouldBlock)
        return flushed;
    if (stream_client_stalled(client)) {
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

// Sends what the socket takes of the parts now. The count sent, or a negative errno.
ssize_t send_some(int fd, const iovec *parts, int count)
{
    const std::size_t total = total_length(parts, count);
    std::size_t done = 0;
    // A private copy, because the loop moves base pointers and lengths forward while callers still
    // need the original parts for total_length and keep_tail.
    std::vector<iovec> rest(parts, parts + count);
    std::size_t first = 0; // first part not sent in full
    while (done < total) {
        ssize_t n = send_parts(fd, rest.data() + first, static_cast<int>(rest.size() - first));
        if (n < 0) {
            if (!would_block(errno))
                return -errno;
            // A full socket is not an error here: the count so far, possibly 0, is returned and
            // the caller compares it with the total.
            break;
        }
        done += static_cast<std::size_t>(n);
        // Walks n bytes across the parts. With parts of 4, 100 and 50 bytes and n = 60, the first
        // is used up and the second resumes 56 bytes in with 44 left.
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

// Appends bytes [from, to) of the parts to the client's tail (the bytes already taken by
// the socket are let go first). 0, or -ENOMEM.
int keep_tail(ClientNode *client, const iovec *parts, int count, std::size_t from, std::size_t to)
{
    StreamClientIo *io = stream_client_io(client);
    if (io == nullptr)
        return -ENOMEM;
    // Must be read before the erase below, which resets tailSent and would hide whether older
    // bytes were still owed.
    bool was_pending = io->tailSent < io->tail.size();
    io->tail.erase(io->tail.begin(), io->tail.begin() + static_cast<std::ptrdiff_t>(io->tailSent));
    io->tailSent = 0;
    io->tail.reserve(io->tail.size() + (to - from));
    std::size_t at = 0; // offset of part i in the whole
    for (int i = 0; i < count && at < to; ++i) {
        const auto *base = static_cast<const uint8_t *>(parts[i].iov_base);
        // Clips the wanted range to this part. With parts of 4 and 100 bytes, from = 60 and to =
        // 104, the first gives nothing and the second gives its bytes 56 to 100.
        std::size_t begin = std::max(from, at), end = std::min(to, at + parts[i].iov_len);
        if (begin < end)
            io->tail.insert(io->tail.end(), base + (begin - at), base + (end - at));
        at += parts[i].iov_len;
    }
    // A tail that was already pending keeps its old time, otherwise queueing more frames would
    // keep postponing the stall timeout.
    if (!was_pending)
        io->tailProgressMs = stream_now_ms(); // a new tail: its stall is timed from now
    return 0;
}

// Packets handed to one sendmsg: each of `parts_per_packet` buffers, within IOV_MAX.
int packets_per_send(int parts_per_packet) { return std::max(1, kChainPartsMax / parts_per_packet); }

} // namespace

std::size_t stream_client_owed(const ClientNode *client)
{
    return stream_client_tail_pending(client) ? client->io->tail.size() - client->io->tailSent : 0;
}

bool stream_client_stalled(const ClientNode *client)
{
    return stream_client_tail_pending(client) && stream_now_ms() - client->io->tailProgressMs >= kTcpSendStallMs;
}

int stream_client_send_frame(ClientNode *client, const iovec *parts, int count)
{
    int ready = finish_tail(client);
    if (ready != 0)
        return ready;
    ssize_t sent = send_some(client->fd, parts, count);
    if (sent < 0)
        return static_cast<int>(sent);
    std::size_t total = total_length(parts, count);
    // A short send, even of 0 bytes, still counts as accepted: the rest goes to the tail and the
    // result is 0.
    if (static_cast<std::size_t>(sent) == total)
        return 0;
    return keep_tail(client, parts, count, static_cast<std::size_t>(sent), total);
}

int stream_client_send_chain(ClientNode *client, const iovec *parts, int parts_per_packet, int count)
{
    int ready = finish_tail(client);
    // The queueing branch below is reached only as long as kStreamWouldBlock is not a negative
    // value.
    if (ready < 0)
        return ready;
    const int all_parts = count * parts_per_packet;
    const std::size_t total = total_length(parts, all_parts);
    if (ready == kStreamWouldBlock) {
        // Queued whole behind what is owed, or skipped whole: the client reads whole frames.
        std::size_t owed = stream_client_owed(client);
        // The budget tests only what was owed before this frame. A client owing 500000 bytes may
        // still queue a 100000-byte frame, but at 600000 it is over 524288 and the next frame is
        // skipped.
        if (owed > kTcpFrameBudget || owed + total > kTcpSendTailMax)
            return kStreamWouldBlock;
        return keep_tail(client, parts, all_parts, 0, total);
    }
    const int step = packets_per_send(parts_per_packet);
    std::size_t done = 0;
    for (int first = 0; first < count; first += step) {
        int batch_parts = std::min(step, count - first) * parts_per_packet;
        const iovec *batch = parts + first * parts_per_packet;
        ssize_t sent = send_some(client->fd, batch, batch_parts);
        if (sent < 0)
            return static_cast<int>(sent);
        done += static_cast<std::size_t>(sent);
        // Stopping at the first short batch keeps the sent bytes an unbroken prefix of the chain,
        // so done alone tells keep_tail where to start.
        if (static_cast<std::size_t>(sent) < total_length(batch, batch_parts))
            break;
    }
    // What the connection did not take now goes out from the tail once it has room.
    return done == total ? 0 : keep_tail(client, parts, all_parts, done, total);
}

int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length)
{
    // Uses the plain flush rather than finish_tail, so a stalled client gets its reply queued
    // instead of -ETIMEDOUT.
    int ready = stream_client_flush(client);
    if (ready < 0 && ready != kStreamWouldBlock)
        return ready;
    if (ready == kStreamWouldBlock) {
        StreamClientIo &io = *client->io;
        // Refused before anything is appended, so the tail never ends in part of a reply. Reaching
        // the limit exactly is still allowed.
        if (io.tail.size() - io.tailSent + length > kTcpSendTailMax)
            return -ENOBUFS;
        const auto *bytes = static_cast<const uint8_t *>(data);
        io.tail.insert(io.tail.end(), bytes, bytes + length);
        return static_cast<int>(length);
    }
    iovec part{const_cast<void *>(data), length};
    ssize_t sent = send_some(client->fd, &part, 1);
    if (sent < 0)
        return static_cast<int>(sent);
    if (static_cast<std::size_t>(sent) < length) {
        if (int kept = keep_tail(client, &part, 1, static_cast<std::size_t>(sent), length); kept < 0)
            return kept;
    }
    // The full length is returned even when some of the reply only reached the tail, so it means
    // accepted, not delivered.
    return static_cast<int>(length);
}
