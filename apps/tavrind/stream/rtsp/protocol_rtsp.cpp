// The "RTSP" stream protocol's per-client state, keep-alive, transport opening, frame
// sending and its operation table.
#include "protocol_rtsp.h"

#include "rtsp_session.h"
#include "stream_clock.h"
#include "stream_state.h"
#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>

namespace {

// Serialises the read-and-advance of the shared RTP port search position.
int32_t now_seconds() { return static_cast<int32_t>(stream_now_ms() / 1000); }

// The next port pair of the range: the port, or -1 once the search has wrapped twice.
int take_port(StreamInfo *info, bool &wrapped)
{
    std::lock_guard lock(g_rtpPortMutex);
    if (info->rtpPortStart <= 0 || info->rtpPortEnd < info->rtpPortStart)
        return -1;
    int port = info->rtpPortNext;
    if (port < info->rtpPortStart)
        port = info->rtpPortStart;
    if (port > info->rtpPortEnd) {
        if (wrapped)
            return -1;
        wrapped = true;
        port = info->rtpPortStart;
    }
    info->rtpPortNext = port + 2;
    return port;
}

// Opens the session on the first port pair of the range that binds; the port or -1.
int open_in_range(ClientNode *client, RtpSession *session, const char *address, int peer_port, bool multicast,
                  int ttl)
{
    StreamInfo *info = client->tInfo;
    if (info == nullptr)
        return -1;
    bool wrapped = false;
    for (;;) {
        int port = take_port(info, wrapped);
        if (port < 0) {
            VLOG(kLogAlways, "RTP Searching reach max port number\n");
            return -1;
        }
        if (multicast)
            VLOG(0, "multicast - RTP Open for port %d\n", port);
        else
            VLOG(0, "RTP Open for port %d, client type=%d\n", port, client->eConnectionType);
        int peer = multicast ? port : peer_port;
        const char *local = multicast || client->localAddress[0] == '\0' ? nullptr : client->localAddress;
        if (rtp_session_open(session, address, peer, port, multicast ? 1 : 0, ttl, local) == 0)
            return port;
    }
}

} // namespace

void rtsp_private_init(RtspPrivate *priv)
{
    for (RtpSession &session : priv->sessions) {
        session.rtpFd = -1;
        session.rtcpFd = -1;
    }
}

int Rtsp_Open_Client(ClientNode *client)
{
    rtsp_private_init(static_cast<RtspPrivate *>(client->tdata));
    return 0;
}

int Rtsp_Send_Stream(ClientNode *client, const StreamFrame *frame)
{
    auto *priv = static_cast<RtspPrivate *>(client->tdata);
    if (priv == nullptr || frame == nullptr || client->profile == nullptr)
        return -1;
    const StreamTrack *track;
    int index;
    if (frame->kind == 0) {
        track = frame->track != nullptr ? frame->track : &client->profile->video;
        index = client->videoTrackIndex;
    } else if (frame->kind == 1) {
        track = frame->track != nullptr ? frame->track : &client->profile->audio;
        index = client->audioTrackIndex;
    } else {
        VLOG(kLogAlways, " ************** unknwon codec_id=%d codec_type=%d\n", frame->codec, frame->kind);
        return -1;
    }
    if (index < 0 || index > 1)
        return -1;
    int sent = rtp_send_frame(client, &priv->sessions[index], index, track, *frame);
    if (sent == kRtpPeerLeft) {
        VLOG(0, "RTCP BYE: the client's stream stops, its connection stays\n");
        client->start_to_sen = 0;
        Rtsp_Close_Sessions(client);
        return 0;
    }
    return sent;
}

void Rtsp_Close_Sessions(ClientNode *client)
{
    auto *priv = static_cast<RtspPrivate *>(client->tdata);
    if (priv == nullptr)
        return;
    for (RtpSession &session : priv->sessions)
        rtp_session_close(&session);
}

void Rtsp_Close_Client(ClientNode *client)
{
    Rtsp_Multicast_Leave(client);
    Rtsp_Close_Sessions(client);
    stream_viewer_release(client);
}

// A UDP viewer lives on its requests and RTCP reports. An interleaved viewer that plays
// lives on the later of the stream its connection takes and its requests; one that does
// not play (paused, or not started) has the session time-out announced at SETUP, counted
// from its last request. A stamp of 0 starts the count now; below 0 the client never
// times out.
int Rtsp_Check_Keepalive(ClientNode *client)
{
    // A connection on a profile without a session holds no viewer place but a client
    // record: it keeps the intake's deadlines, a first answer within the request deadline
    // and a request within the idle limit after each answer.
    const auto *priv = static_cast<const RtspPrivate *>(client->tdata);
    if (priv != nullptr && priv->sessionId[0] == '\0' && client->joinedMs > 0) {
        if (client->lastRequestTime <= 0)
            return stream_now_ms() - client->joinedMs < kRtspRequestDeadlineMs ? 1 : 0;
        return now_seconds() - client->lastRequestTime <= kRtspIdleSeconds ? 1 : 0;
    }
    bool tcp = client->eRtspProtocol == RTSP_PROTOCOL_RTP_TCP;
    bool playing = client->start_to_sen != 0;
    int32_t &own = tcp && playing ? client->lastSend : client->lastRequestTime;
    if (own < 0)
        return 1;
    int32_t now = now_seconds();
    if (own == 0)
        own = now;
    int32_t reference = own;
    int32_t limit = kRtspUdpKeepaliveSeconds;
    if (tcp) {
        limit = playing ? kRtspTcpKeepaliveSeconds : kRtspSessionTimeout;
        if (playing)
            reference = std::max(reference, client->lastRequestTime);
    }
    int32_t elapsed = now - reference;
    if (elapsed > limit) {
        if (tcp)
            VLOG(0, "RTSP_PROTOCOL_RTP_TCP Timeout! Time = %d sec.\n", elapsed);
        else
            VLOG(0, "RTSP_PROTOCOL_RTP_UDP Timeout! Time = %d sec.\n", elapsed);
        return 0;
    }
    return 1;
}

int Rtsp_Setup_Transport(ClientNode *client, int track, sockaddr_in *destination)
{
    if (client == nullptr || destination == nullptr || track < 0 || track > 1)
        return -1;
    auto *priv = static_cast<RtspPrivate *>(client->tdata);
    if (priv == nullptr)
        return -1;
    RtpSession *session = &priv->sessions[track];
    // A repeated SETUP of the track replaces its session: the earlier sockets are closed.
    if (session->rtpFd > 0 || session->rtcpFd > 0)
        rtp_session_close(session);

    bool multicast = client->eConnectionType == RTSP_CONNECTION_MULTICAST;
    if (!multicast && client->eRtspProtocol == RTSP_PROTOCOL_RTP_TCP)
        return 0;

    char address[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &destination->sin_addr, address, sizeof address) == nullptr)
        return -1;
    int port = ntohs(destination->sin_port);
    if (!multicast)
        return open_in_range(client, session, address, port, false, 0) < 0 ? -1 : 0;

    int ttl = kRtspDefaultMulticastTtl;
    if (client->profile != nullptr) {
        std::lock_guard record(g_profileRecordMutex); // a reload may rewrite the record meanwhile
        if (client->profile->ttl > 0)
            ttl = client->profile->ttl;
    }
    if (port == 0) {
        port = open_in_range(client, session, address, 0, true, ttl);
        if (port < 0)
            return -1;
        destination->sin_port = htons(static_cast<uint16_t>(port));
    } else if (rtp_session_open(session, address, port, port, 1, ttl, nullptr) < 0) {
        return -1;
    }
    // The group sends nothing back to these sockets; RTCP, if any, is the client's own.
    session->rtcpSource = client->peer.sin_addr;
    return 0;
}

StreamProtocol rtsp_protocol = {
    .name = "RTSP",
    .privateSize = sizeof(RtspPrivate),
    .Init = nullptr,
    .Open_Client = Rtsp_Open_Client,
    .Parse_Request = Rtsp_Parse_Request,
    .Send_Stream = Rtsp_Send_Stream,
    .Check_Keepalive = Rtsp_Check_Keepalive,
    .Close_Client = Rtsp_Close_Client,
    .Not_Found = nullptr,
    .refusalEndsClient = false,
    .Refuse = Rtsp_Refuse,
    .next = nullptr,
};
