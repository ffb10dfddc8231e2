/*
 * Moves a given number of bytes over a non-blocking socket by alternating poll with send or recv.
 * Sending and receiving share one loop and differ in the awaited event and the step passed in. The
 * allowance for an unresponsive peer belongs to the whole transfer, so partial progress does not
 * refill it.
 */
#include "svc_link.h"

#include "korrel_log.h"
#include "svc_source.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

namespace {

// A poll error looks like a timeout here. A hangup counts as ready, so the following send or recv
// reports it.
bool wait_fd(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

enum class PeerWait { Ready, Again, GiveUp };

// The waits of one send or receive.
struct PeerWaits {
    const char *direction; // "write to" or "read from"
    int retries = 5;
    time_t reference = time(nullptr);

    PeerWait wait(int fd, short events, int wait_ms)
    {
        if (wait_fd(fd, events, wait_ms))
            return PeerWait::Ready;
        time_t t = time(nullptr);
        // Waits that time out before the stall time has passed cost nothing. From 5 retries, five
        // counts are survived and the sixth gives up.
        if (t - reference > kSvcStallSeconds || t < reference) {
            MEDIA_LOG(t < reference ? "%s fd=%d time clock rollback" : "%s fd=%d timeout", direction, fd);
            reference = t;
            if (--retries < 0) {
                MEDIA_LOG("error!! %s tavrind timeout", direction);
                return PeerWait::GiveUp;
            }
        }
        return PeerWait::Again;
    }
};

// Moves `length` bytes with `step` (send or recv on the rest), waiting for `events`
// between steps: the count moved (short when the peer gave up), or -1 on an error or, for
// a read, the end.
template <typename Step> long transfer(int fd, short events, int wait_ms, std::size_t length, const char *direction,
                                       Step step)
{
    std::size_t done = 0;
    PeerWaits waits{direction};
    while (done < length) {
        PeerWait w = waits.wait(fd, events, wait_ms);
        if (w == PeerWait::GiveUp)
            return static_cast<long>(done);
        if (w == PeerWait::Again)
            continue;
        ssize_t n = step(done);
        // The end of the stream gives -1 even after some bytes arrived, unlike a peer that gave
        // up, where the partial count is returned.
        if (n == 0 && events == POLLIN)
            return -1;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

} // namespace

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
long svc_send(int fd, const void *data, std::size_t length)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    return transfer(fd, POLLOUT, 2000, length, "write to",
                    [&](std::size_t done) { return send(fd, bytes + done, length - done, MSG_NOSIGNAL); });
}

long svc_recv(int fd, void *data, std::size_t length, int wait_ms)
{
    auto *bytes = static_cast<uint8_t *>(data);
    return transfer(fd, POLLIN, wait_ms, length, "read from",
                    [&](std::size_t done) { return recv(fd, bytes + done, length - done, 0); });
}

// Works through a small buffer: 700 bytes go as 256, 256 and 188. A short read is subtracted and
// the loop goes on with fresh retries.
bool svc_skip(int fd, uint32_t count)
{
    uint8_t scratch[256];
    while (count > 0) {
        long n = svc_recv(fd, scratch, std::min<std::size_t>(count, sizeof scratch), 3000);
        if (n <= 0)
            return false;
        count -= static_cast<uint32_t>(n);
    }
    return true;
}
