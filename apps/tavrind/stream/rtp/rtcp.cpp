// RTCP of the RTP sessions.
#include "rtcp.h"

#include "byte_order.h"
#include "rtp_output.h"
#include "stream_clock.h"
#include "udp.h"

#include <cerrno>
#include <poll.h>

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

} // namespace

int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size)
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

int rtcp_exchange(ClientNode *client, RtpSession *session, int index, StreamTimestamp time)
{
    uint8_t rtcp[kRtpPacketBufferSize];
    int got = rtcp_session_recv(session, rtcp, sizeof rtcp);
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
