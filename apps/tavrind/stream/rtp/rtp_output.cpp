// RTP sessions, the RTP header and the sending of one client's frames.
#include "rtp_output.h"

#include "byte_order.h"
#include "rtcp.h"
#include "rtp_audio.h"
#include "rtp_h264.h"
#include "rtp_jpeg.h"
#include "rtp_packetiser.h"
#include "stream_clock.h"
#include "tcp_send.h"
#include "udp.h"
#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/uio.h>

namespace {

int32_t now_seconds() { return static_cast<int32_t>(stream_now_ms() / 1000); }

// The H.264 plans of the frame a profile thread is sending, one per payload limit and
// parameter-set choice, built for the first viewer that needs one and reused by the
// others. Per thread: each profile thread sends its own frames.
struct PlanCache {
    uint64_t serial = 0;
    RtpPlan plans[2][2]; // [tcp][skip parameter sets]
    bool built[2][2] = {};
};

const RtpPlan &h264_plan(const uint8_t *frame, int length, uint64_t serial, bool tcp, bool skip)
{
    static thread_local PlanCache cache;
    if (serial == 0 || serial != cache.serial) {
        cache.serial = serial;
        for (auto &row : cache.built)
            row[0] = row[1] = false;
    }
    RtpPlan &plan = cache.plans[tcp][skip];
    if (!cache.built[tcp][skip]) {
        rtp_h264_plan(plan, frame, length, tcp ? kH264TcpPayloadLimit : kH264UdpPayloadLimit, skip);
        cache.built[tcp][skip] = serial != 0;
    }
    return plan;
}

} // namespace

FrameSender::FrameSender(ClientNode *client, RtpSession *session, int track_index, int frame_length)
    : client_(client), session_(session), tcp_(client->eRtspProtocol == RTSP_PROTOCOL_RTP_TCP),
      channel_(static_cast<uint8_t>(2 * track_index)), frameLength_(frame_length)
{
}

int FrameSender::send(int length, bool marker)
{
    uint8_t *rtp = packet_ + 4;
    int size = rtp_build_packet(session_, rtp, payload(), length, marker ? 1 : 0);
    if (!tcp_) {
        // Gathered and sent with one call per batch: the same datagrams, fewer system calls.
        if (gathered_ + size > kInterleaveBufferSize || batched_ == kUdpBatchMax) {
            int r = flush();
            if (r < 0)
                return r;
        }
        std::memcpy(gather_ + gathered_, rtp, static_cast<size_t>(size));
        gathered_ += size;
        sizes_[batched_++] = size;
        return 0;
    }
    uint8_t *head = packet_;
    head[0] = '$';
    head[1] = channel_;
    store_be16(head + 2, static_cast<uint16_t>(size));
    if (gathered_ + size + 4 > kInterleaveBufferSize) {
        int r = flush();
        if (r < 0)
            return r;
    }
    std::memcpy(gather_ + gathered_, head, static_cast<size_t>(size + 4));
    gathered_ += size + 4;
    return 0;
}

int FrameSender::send_plan(const RtpPlan &plan, const uint8_t *frame)
{
    if (!tcp_) {
        if (int r = flush(); r < 0)
            return r;
        return send_planned_datagrams(plan, frame);
    }
    for (const RtpPlanPacket &packet : plan.packets) {
        uint8_t *payload = this->payload();
        std::memcpy(payload, packet.prefix, packet.prefixLength);
        std::memcpy(payload + packet.prefixLength, frame + packet.offset, packet.length);
        if (int r = send(packet.payloadLength(), packet.marker); r < 0)
            return r;
    }
    return 0;
}

int FrameSender::send_planned_datagrams(const RtpPlan &plan, const uint8_t *frame)
{
    // Per datagram: [this client's header + the prefix | the shared slice of the frame].
    uint8_t heads[kUdpBatchMax][kRtpHeaderSize + 2];
    iovec parts[2 * kUdpBatchMax];
    std::size_t count = plan.packets.size();
    for (std::size_t done = 0; done < count;) {
        int batch = static_cast<int>(std::min<std::size_t>(count - done, kUdpBatchMax));
        for (int i = 0; i < batch; ++i) {
            const RtpPlanPacket &packet = plan.packets[done + static_cast<std::size_t>(i)];
            rtp_build_header(session_, heads[i], packet.payloadLength(), packet.marker ? 1 : 0);
            std::memcpy(heads[i] + kRtpHeaderSize, packet.prefix, packet.prefixLength);
            parts[2 * i] = {heads[i], static_cast<std::size_t>(kRtpHeaderSize + packet.prefixLength)};
            parts[2 * i + 1] = {const_cast<uint8_t *>(frame + packet.offset), packet.length};
        }
        int r = udp_write_gathered(session_->rtpFd, &session_->rtpPeer, parts, 2, batch);
        if (r == -EAGAIN)
            return kStreamWouldBlock;
        if (r < 0)
            return -1;
        done += static_cast<std::size_t>(batch);
    }
    return 0;
}

int FrameSender::flush()
{
    if (gathered_ == 0)
        return 0;
    if (!tcp_)
        return flush_datagrams();
    int r = stream_client_send_packets(client_, gather_, gathered_);
    gathered_ = 0;
    if (r == kStreamWouldBlock) {
        VLOG(0, "Send TCP packet rett = EAGAIN! total_len = %d\n", frameLength_);
        return r;
    }
    if (r < 0) {
        VLOG(0, "Send TCP packet Error:%s!\n\n", std::strerror(-r));
        return -1;
    }
    client_->lastSend = now_seconds();
    return 0;
}

int FrameSender::flush_datagrams()
{
    iovec packets[kUdpBatchMax];
    uint8_t *at = gather_;
    for (int i = 0; i < batched_; ++i) {
        packets[i] = {at, static_cast<size_t>(sizes_[i])};
        at += sizes_[i];
    }
    int r = udp_write_batch(session_->rtpFd, &session_->rtpPeer, packets, batched_);
    gathered_ = 0;
    batched_ = 0;
    if (r == -EAGAIN)
        return kStreamWouldBlock;
    return r < 0 ? -1 : 0;
}

int rtp_session_open(RtpSession *session, const char *peer_address, int peer_port, int local_port, int multicast,
                     int ttl, const char *local_address)
{
    if (session == nullptr || peer_address == nullptr)
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (inet_pton(AF_INET, peer_address, &peer.sin_addr) != 1)
        return -1;
    session->rtpFd = udp_open_bind(peer_port, local_port, multicast, ttl, local_address);
    VLOG(0, "Open RTP %s [%d->%d]\n", peer_address, local_port, peer_port);
    session->rtcpFd = udp_open_bind(peer_port + 1, local_port + 1, multicast, ttl, local_address);
    VLOG(0, "Open RTCP %s [%d->%d]\n", peer_address, local_port + 1, peer_port + 1);
    VLOG(0, "RTP fd: %d, RTCP fd: %d\n", session->rtpFd, session->rtcpFd);
    if (session->rtpFd <= 0 || session->rtcpFd <= 0) {
        rtp_session_close(session);
        return -1;
    }
    session->rtpPeer = peer;
    session->rtpPeer.sin_port = htons(static_cast<uint16_t>(peer_port));
    session->rtcpPeer = peer;
    session->rtcpPeer.sin_port = htons(static_cast<uint16_t>(peer_port + 1));
    session->rtcpSource = peer.sin_addr;
    session->serverRtpPort = local_port;
    session->serverRtcpPort = local_port + 1;
    session->clientRtpPort = peer_port;
    session->clientRtcpPort = peer_port + 1;
    session->ttl = ttl;
    session->timestamp = 0;
    session->timeBase = 0;
    session->firstPacket = 1;
    session->maxPayload = kRtpMaxPayload;
    return 0;
}

int rtp_session_send(RtpSession *session, const uint8_t *packet, int length)
{
    if (length >= 2 && packet[1] >= 200 && packet[1] <= 204)
        return udp_write(session->rtcpFd, &session->rtcpPeer, packet, length);
    return udp_write(session->rtpFd, &session->rtpPeer, packet, length);
}

void rtp_session_close(RtpSession *session)
{
    if (session == nullptr)
        return;
    if (session->rtpFd > 0)
        udp_close(session->rtpFd);
    if (session->rtcpFd > 0)
        udp_close(session->rtcpFd);
    session->rtpFd = -1;
    session->rtcpFd = -1;
}

uint32_t rtp_timestamp(uint32_t clock, uint32_t seconds, uint32_t microseconds)
{
    uint64_t whole = static_cast<uint64_t>(clock) * seconds;
    uint64_t part = (static_cast<uint64_t>(clock) * microseconds + 500000) / 1000000;
    return static_cast<uint32_t>(whole + part);
}

void rtp_set_timestamp(RtpSession *session, const StreamTrack *track, StreamTimestamp time)
{
    uint32_t clock = 0;
    switch (track->codecId) {
    case CODEC_ID_JPEG:
    case CODEC_ID_MPEG4:
    case CODEC_ID_LEGACY_VIDEO:
    case CODEC_ID_H264:
        clock = 90000;
        break;
    case CODEC_ID_PCM_LE:
    case CODEC_ID_PCM_L16:
    case CODEC_ID_G711_ULAW:
    case CODEC_ID_G711_ALAW:
        clock = 8000;
        break;
    case CODEC_ID_AAC:
        session->timestamp = session->sampleCounter;
        session->sampleCounter += 1024;
        return;
    case CODEC_ID_G726:
        session->timestamp = session->sampleCounter;
        session->sampleCounter += 512;
        return;
    case CODEC_ID_AMR_NB:
        session->timestamp = session->sampleCounter;
        session->sampleCounter += 160;
        return;
    default:
        VLOG(0, "unknown clock base for CodecID=%d\n", track->codecId);
        session->timestamp = 0;
        session->firstPacket = 0;
        return;
    }
    uint32_t now = rtp_timestamp(clock, time.seconds, time.microseconds);
    if (session->firstPacket)
        session->timeBase = now;
    session->timestamp = now - session->timeBase;
    session->firstPacket = 0;
}

void rtp_build_header(RtpSession *session, uint8_t *out, int length, int marker)
{
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (session->payloadType & 0x7f));
    store_be16(out + 2, session->sequence);
    store_be32(out + 4, session->timestamp);
    store_be32(out + 8, session->ssrc);
    session->sequence = static_cast<uint16_t>(session->sequence + 1);
    session->octetCount += static_cast<uint32_t>(length);
    session->packetCount += 1;
}

int rtp_build_packet(RtpSession *session, uint8_t *out, const uint8_t *payload, int length, int marker)
{
    if (length > 0 && payload != out + kRtpHeaderSize)
        std::memmove(out + kRtpHeaderSize, payload, static_cast<size_t>(length));
    rtp_build_header(session, out, length, marker);
    return length + kRtpHeaderSize;
}

int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const uint8_t *frame, int length, StreamTimestamp time)
{
    return rtp_send_frame(client, session, index, track, StreamFrame{frame, length, track != nullptr ? track->codecId : 0, 0, time});
}

int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const StreamFrame &whole)
{
    const uint8_t *frame = whole.data;
    int length = whole.length;
    StreamTimestamp time = whole.time;
    if (client == nullptr || session == nullptr || track == nullptr || frame == nullptr || length <= 0)
        return -1;
    rtp_set_timestamp(session, track, time);
    // The sender's buffers are large; they live on this call's stack, not per client.
    FrameSender out(client, session, index, length);
    int result;
    if (track->codecId == CODEC_ID_H264)
        result = out.send_plan(h264_plan(frame, length, whole.serial, out.tcp(), client->skipParameterSets != 0), frame);
    else if (track->codecId == CODEC_ID_JPEG)
        result = rtp_send_jpeg(out, session, track, frame, length);
    else
        result = rtp_send_chunks(out, session, track, frame, length);
    if (out.tcp()) {
        int r = out.flush();
        return result < 0 ? result : r;
    }
    if (result < 0)
        return result; // the viewer skips the rest of the frame
    if (int r = out.flush(); r < 0)
        return r;

    return rtcp_exchange(client, session, index, time);
}
