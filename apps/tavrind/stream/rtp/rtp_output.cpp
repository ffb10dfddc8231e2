// RTP sessions, the RTP header and the sending of one client's frames.
#include "rtp_output.h"

#include "byte_order.h"
#include "rtcp.h"
#include "rtp_audio.h"
#include "rtp_h264.h"
#include "rtp_jpeg.h"
#include "stream_codec.h"
#include "rtp_packetiser.h"
#include "stream_clock.h"
#include "tcp_send.h"
#include "udp.h"
#include "camera_log.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/uio.h>
#include <vector>

namespace {

int32_t now_seconds() { return static_cast<int32_t>(stream_now_ms() / 1000); }

// How a frame is cut into packets: everything the plan depends on besides the frame.
struct PlanKey {
    int codec = 0;
    int limit = 0;
    bool skipParameterSets = false;
    int width = 0, height = 0;
    bool operator==(const PlanKey &) const = default;
};

// The plans of the frame a thread is sending, one per way of cutting it (H.264 over UDP
// and over TCP, with or without parameter sets; JPEG and audio by payload limit). A frame
// with a serial is cut once for all the threads that send it (a profile thread and its
// send workers): the first to need a plan builds it into the shared store, the others take
// it from there. Each thread keeps the plans of its current frame at hand, so the shared
// store is asked once per frame and plan, not once per viewer.
struct PlanCache {
    static constexpr int kPlans = 4;
    uint64_t serial = 0;
    PlanKey keys[kPlans];
    std::shared_ptr<const RtpPlan> plans[kPlans];
    int used = 0;
    int next = 0; // the entry replaced when all are in use
};

void build_plan(RtpPlan &plan, const PlanKey &key, const StreamTrack *track, const uint8_t *frame, int length);

// The plans of the last frames of every profile, shared between threads. A plan stays
// alive for as long as a thread still holds it, even once it has left the store.
class SharedPlans {
public:
    std::shared_ptr<const RtpPlan> get(const PlanKey &key, const StreamTrack *track, const uint8_t *frame, int length,
                                       uint64_t serial)
    {
        std::lock_guard lock(mutex_);
        for (const Entry &entry : entries_) {
            if (entry.serial == serial && entry.key == key && entry.plan != nullptr)
                return entry.plan;
        }
        auto plan = std::make_shared<RtpPlan>();
        build_plan(*plan, key, track, frame, length);
        entries_[next_++ % kEntries] = {serial, key, plan};
        return plan;
    }

private:
    // Frames of several profiles, each cut a few ways, stay in reach of their senders.
    static constexpr std::size_t kEntries = 32;
    struct Entry {
        uint64_t serial = 0;
        PlanKey key;
        std::shared_ptr<const RtpPlan> plan;
    };
    std::mutex mutex_;
    std::array<Entry, kEntries> entries_;
    std::size_t next_ = 0;
};

PlanKey plan_key(const StreamTrack *track, const RtpSession *session, bool tcp, bool skip)
{
    PlanKey key;
    key.codec = track->codecId;
    if (track->codecId == CODEC_ID_H264) {
        key.limit = tcp ? kH264TcpPayloadLimit : kH264UdpPayloadLimit;
        key.skipParameterSets = skip;
        return key;
    }
    key.limit = session->maxPayload > 0 ? session->maxPayload : kRtpMaxPayload;
    if (track->codecId == CODEC_ID_JPEG) {
        key.width = track->width;
        key.height = track->height;
    }
    return key;
}

void build_plan(RtpPlan &plan, const PlanKey &key, const StreamTrack *track, const uint8_t *frame, int length)
{
    if (key.codec == CODEC_ID_H264)
        rtp_h264_plan(plan, frame, length, key.limit, key.skipParameterSets);
    else if (key.codec == CODEC_ID_JPEG)
        rtp_jpeg_plan(plan, track, frame, length, key.limit);
    else
        rtp_chunks_plan(plan, track, frame, length, key.limit);
}

const RtpPlan &frame_plan(const PlanKey &key, const StreamTrack *track, const uint8_t *frame, int length,
                          uint64_t serial)
{
    static thread_local PlanCache cache;
    if (serial == 0) {
        // A frame without a serial is never shared: cut for this viewer alone.
        static thread_local RtpPlan alone;
        build_plan(alone, key, track, frame, length);
        return alone;
    }
    if (serial != cache.serial) {
        cache.serial = serial;
        cache.used = 0;
        cache.next = 0;
    }
    for (int i = 0; i < cache.used; ++i) {
        if (cache.keys[i] == key)
            return *cache.plans[i];
    }
    static SharedPlans shared;
    int slot = cache.used < PlanCache::kPlans ? cache.used++ : cache.next++ % PlanCache::kPlans;
    cache.keys[slot] = key;
    cache.plans[slot] = shared.get(key, track, frame, length, serial);
    return *cache.plans[slot];
}

// Head of an interleaved packet: '$', the channel, the 16-bit length, then the RTP header.
constexpr int kInterleaveHeadSize = 4 + kRtpHeaderSize;
// Packets gathered for one hand-over to the socket.
constexpr int kPlannedBatch = kUdpBatchMax;

} // namespace

FrameSender::FrameSender(ClientNode *client, RtpSession *session, int track_index)
    : client_(client), session_(session), tcp_(client->eRtspProtocol == RTSP_PROTOCOL_RTP_TCP),
      channel_(static_cast<uint8_t>(2 * track_index))
{
}

int FrameSender::send_plan(const RtpPlan &plan, const uint8_t *frame)
{
    return tcp_ ? send_interleaved(plan, frame) : send_datagrams(plan, frame);
}

int FrameSender::send_datagrams(const RtpPlan &plan, const uint8_t *frame)
{
    // Per datagram: [this client's header | the plan's prefix | the frame's slice].
    uint8_t heads[kPlannedBatch][kRtpHeaderSize];
    iovec parts[3 * kPlannedBatch];
    std::size_t count = plan.packets.size();
    for (std::size_t done = 0; done < count;) {
        int batch = static_cast<int>(std::min<std::size_t>(count - done, kPlannedBatch));
        for (int i = 0; i < batch; ++i) {
            const RtpPlanPacket &packet = plan.packets[done + static_cast<std::size_t>(i)];
            rtp_build_header(session_, heads[i], packet.payloadLength(), packet.marker ? 1 : 0);
            parts[3 * i] = {heads[i], kRtpHeaderSize};
            parts[3 * i + 1] = {const_cast<uint8_t *>(plan.prefix(packet)), packet.prefixLength};
            parts[3 * i + 2] = {const_cast<uint8_t *>(frame + packet.offset), packet.length};
        }
        int r = udp_write_gathered(session_->rtpFd, &session_->rtpPeer, parts, 3, batch);
        if (r == -EAGAIN)
            return kStreamWouldBlock;
        if (r < 0)
            return -1;
        done += static_cast<std::size_t>(batch);
    }
    return 0;
}

int FrameSender::send_interleaved(const RtpPlan &plan, const uint8_t *frame)
{
    // The whole frame as one chain: [head | prefix | slice] per packet; the connection's
    // unsent tail keeps the rest of a packet it takes only in part.
    std::size_t count = plan.packets.size();
    if (count == 0)
        return 0;
    static thread_local std::vector<uint8_t> heads;
    static thread_local std::vector<iovec> parts;
    heads.resize(count * kInterleaveHeadSize);
    parts.resize(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const RtpPlanPacket &packet = plan.packets[i];
        uint8_t *head = heads.data() + i * kInterleaveHeadSize;
        head[0] = '$';
        head[1] = channel_;
        store_be16(head + 2, static_cast<uint16_t>(kRtpHeaderSize + packet.payloadLength()));
        rtp_build_header(session_, head + 4, packet.payloadLength(), packet.marker ? 1 : 0);
        parts[3 * i] = {head, kInterleaveHeadSize};
        parts[3 * i + 1] = {const_cast<uint8_t *>(plan.prefix(packet)), packet.prefixLength};
        parts[3 * i + 2] = {const_cast<uint8_t *>(frame + packet.offset), packet.length};
    }
    int r = stream_client_send_chain(client_, parts.data(), 3, static_cast<int>(count));
    if (r == kStreamWouldBlock) {
        VLOG(0, "Send TCP packet rett = EAGAIN! packets = %zu\n", count);
        return r;
    }
    if (r < 0) {
        VLOG(0, "Send TCP packet Error:%s!\n\n", std::strerror(-r));
        return -1;
    }
    client_->lastSend = now_seconds();
    return 0;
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
    session->rtcpWatch = -1;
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
    session->rtcpWatch = -1; // closed sockets leave any epoll set by themselves
}

uint32_t rtp_timestamp(uint32_t clock, uint32_t seconds, uint32_t microseconds)
{
    uint64_t whole = static_cast<uint64_t>(clock) * seconds;
    uint64_t part = (static_cast<uint64_t>(clock) * microseconds + 500000) / 1000000;
    return static_cast<uint32_t>(whole + part);
}

void rtp_set_timestamp(RtpSession *session, const StreamTrack *track, StreamTimestamp time)
{
    const StreamCodecDescriptor *codec = stream_codec_find(track->codecId);
    if (codec != nullptr && codec->samplesPerFrame > 0) {
        session->timestamp = session->sampleCounter;
        session->sampleCounter += codec->samplesPerFrame;
        return;
    }
    if (codec == nullptr || codec->clockRate == 0) {
        VLOG(0, "unknown clock base for CodecID=%d\n", track->codecId);
        session->timestamp = 0;
        session->firstPacket = 0;
        return;
    }
    uint32_t now = rtp_timestamp(codec->clockRate, time.seconds, time.microseconds);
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
    if (client == nullptr || session == nullptr || track == nullptr || frame == nullptr || length <= 0)
        return -1;
    rtp_set_timestamp(session, track, whole.time);
    FrameSender out(client, session, index);
    PlanKey key = plan_key(track, session, out.tcp(), client->skipParameterSets != 0);
    int result = out.send_plan(frame_plan(key, track, frame, length, whole.serial), frame);
    if (out.tcp() || result < 0)
        return result; // a UDP viewer that could not take the frame skips the rest of it
    return rtcp_exchange(client, session, index, whole.time, whole.serial);
}
