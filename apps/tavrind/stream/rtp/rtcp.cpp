// RTCP of the RTP sessions.
#include "rtcp.h"

#include "byte_order.h"
#include "rtp_output.h"
#include "stream_clock.h"
#include "udp.h"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRtcpSenderReport = 200;
constexpr int kRtcpBye = 203;

// True when one of the packets of an RTCP compound packet is a BYE (a compound packet
// begins with a report, so the BYE is rarely the first).
bool rtcp_has_bye(const uint8_t *data, int length)
{
    int pos = 0;
    while (pos + 4 <= length) {
        if (data[pos + 1] == kRtcpBye)
            return true;
        pos += 4 * (((data[pos + 2] << 8) | data[pos + 3]) + 1);
    }
    return false;
}

// The RTCP (and RTP) sockets of the UDP sessions a thread sends on, in one epoll set of
// that thread: once per frame one wait without a time-out tells which of them hold
// datagrams, instead of one poll per viewer. A session joins the set of each thread that
// sends a frame with a serial on it (a viewer may pass from a profile thread to a send
// worker); closing its sockets takes it out. Sets are told apart by an id of their own,
// never reused, as an epoll descriptor would be once a worker has ended.
class RtcpWatch {
public:
    RtcpWatch() : epoll_(epoll_create1(EPOLL_CLOEXEC)), id_(next_id()) {}
    ~RtcpWatch()
    {
        if (epoll_ >= 0)
            close(epoll_);
    }
    RtcpWatch(const RtcpWatch &) = delete;
    RtcpWatch &operator=(const RtcpWatch &) = delete;

    // Whether the session's sockets may hold datagrams for the frame `serial`: true when
    // the frame's wait found one of them readable, or when the session was not watched yet
    // (it is from now on, and looked at directly this time).
    bool may_hold(RtpSession *session, uint64_t serial)
    {
        if (epoll_ < 0)
            return true;
        if (session->rtcpWatch != id_) {
            watch(session);
            return true;
        }
        if (serial != serial_)
            wait(serial);
        return is_ready(session->rtpFd) || is_ready(session->rtcpFd);
    }

private:
    void watch(RtpSession *session)
    {
        bool ok = true;
        for (int fd : {session->rtpFd, session->rtcpFd}) {
            if (fd <= 0)
                continue;
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0)
                ++watched_;
            else if (errno != EEXIST)
                ok = false;
        }
        if (ok)
            session->rtcpWatch = id_;
    }
    void wait(uint64_t serial)
    {
        serial_ = serial;
        for (int fd : readyList_)
            ready_[static_cast<std::size_t>(fd)] = 0;
        readyList_.clear();
        events_.resize(static_cast<std::size_t>(std::clamp(watched_, 1, kEventsMax)));
        int n = epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), 0);
        for (int i = 0; i < n; ++i) {
            int fd = events_[static_cast<std::size_t>(i)].data.fd;
            if (static_cast<std::size_t>(fd) >= ready_.size())
                ready_.resize(static_cast<std::size_t>(fd) + 1);
            ready_[static_cast<std::size_t>(fd)] = 1;
            readyList_.push_back(fd);
        }
    }
    bool is_ready(int fd) const
    {
        return fd > 0 && static_cast<std::size_t>(fd) < ready_.size() && ready_[static_cast<std::size_t>(fd)] != 0;
    }

    // Readable sockets taken per wait; more are seen at the following frames.
    static constexpr int kEventsMax = 4096;
    static int32_t next_id()
    {
        static std::atomic<int32_t> ids{0};
        return ++ids;
    }
    int epoll_;
    int32_t id_;
    int watched_ = 0; // registrations made (closed sockets leave the set by themselves)
    uint64_t serial_ = 0;
    std::vector<epoll_event> events_;
    std::vector<uint8_t> ready_; // by descriptor
    std::vector<int> readyList_;
};

// Reads what one readable session holds: one RTCP datagram from the client (returned), a
// datagram on the RTP socket dropped.
int read_session(RtpSession *session, uint8_t *buffer, int size)
{
    // poll, not select: a profile with hundreds of clients has descriptors above 1024.
    pollfd fds[2] = {{session->rtpFd, POLLIN, 0}, {session->rtcpFd, POLLIN, 0}};
    if (session->rtpFd <= 0)
        fds[0].fd = -1;
    if (session->rtcpFd <= 0)
        fds[1].fd = -1;
    if (poll(fds, 2, 0) <= 0)
        return 0;
    if (fds[0].revents & POLLIN) {
        uint8_t drop[64];
        udp_read(session->rtpFd, drop, sizeof drop);
    }
    if (!(fds[1].revents & POLLIN))
        return 0;
    sockaddr_in from{};
    int n = udp_read_from(session->rtcpFd, buffer, size, &from);
    if (n == -EAGAIN)
        return 0;
    if (n < 0)
        return -1;
    if (from.sin_addr.s_addr != session->rtcpSource.s_addr)
        return 0; // not from the client: neither a keep-alive nor a BYE
    return n;
}

} // namespace

int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size) { return read_session(session, buffer, size); }

int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size, uint64_t serial)
{
    if (serial == 0)
        return read_session(session, buffer, size);
    static thread_local RtcpWatch watch;
    return watch.may_hold(session, serial) ? read_session(session, buffer, size) : 0;
}

int rtcp_send_sender_report(const RtpSession *session, uint8_t *out, StreamTimestamp time)
{
    out[0] = 0x80;
    out[1] = kRtcpSenderReport;
    store_be16(out + 2, 6);
    store_be32(out + 4, session->ssrc);
    store_be32(out + 8, time.seconds + kNtpUnixOffset);
    store_be32(out + 12, static_cast<uint32_t>((static_cast<uint64_t>(time.microseconds) << 32) / 1000000));
    store_be32(out + 16, session->timestamp);
    store_be32(out + 20, session->packetCount);
    store_be32(out + 24, session->octetCount);
    return kRtcpSenderReportSize;
}

int rtcp_exchange(ClientNode *client, RtpSession *session, int index, StreamTimestamp time, uint64_t serial)
{
    uint8_t rtcp[kRtpPacketBufferSize];
    int got = rtcp_session_recv(session, rtcp, sizeof rtcp, serial);
    if (got > 0 && index == client->videoTrackIndex) {
        client->lastRequestTime = 0; // the keep-alive restarts its count
        if (rtcp_has_bye(rtcp, got))
            return kRtpPeerLeft;
    }

    // Measured in milliseconds: on whole seconds two reports could be barely 4 s apart.
    int64_t now = stream_now_ms();
    if (now < client->lastSenderReport)
        client->lastSenderReport = 0;
    if (client->lastSenderReport == 0 || now - client->lastSenderReport >= kSenderReportInterval * 1000) {
        uint8_t report[kRtcpSenderReportSize];
        rtcp_send_sender_report(session, report, time);
        int sent = rtp_session_send(session, report, sizeof report);
        if (sent < 0 && sent != -EAGAIN)
            return -1;
        if (sent >= 0)
            client->lastSenderReport = now;
    }
    return 0;
}
