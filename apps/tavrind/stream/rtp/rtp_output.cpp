// RTP packetisation and RTCP of one client's frames.
#include "rtp_output.h"

#include "byte_order.h"
#include "stream_client_io.h"
#include "stream_clock.h"
#include "tcp_send.h"
#include "udp.h"
#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kRtcpSenderReport = 200;
constexpr int kRtcpBye = 203;
// Waits of an interleaved write on a full connection, like the HTTP sender's: 1 ms each,
// after which the connection counts as full.
constexpr int kTcpWaitMs = 1;
constexpr int kTcpWaits = 101;

int32_t now_seconds() { return static_cast<int32_t>(stream_now_ms() / 1000); }

// One NAL unit of an Annex-B stream: its bytes without the start code.
struct Nal {
    int start = 0;
    int size = 0;
};

// The next NAL unit at or behind `pos` (3- or 4-byte start codes); false when none.
// Zero bytes in front of the following start code are not part of the unit.
bool next_nal(const uint8_t *data, int length, int &pos, Nal &nal)
{
    int i = pos;
    while (i + 3 <= length && !(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1))
        ++i;
    if (i + 3 > length)
        return false;
    int begin = i + 3;
    int j = begin;
    while (j + 3 <= length && !(data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1))
        ++j;
    int end = j + 3 <= length ? j : length;
    while (end > begin && data[end - 1] == 0)
        --end;
    nal.start = begin;
    nal.size = end - begin;
    pos = j + 3 <= length ? j : length;
    return true;
}

// Builds and sends the packets of one frame for one client.
class FrameSender {
public:
    FrameSender(ClientNode *client, RtpSession *session, int track_index, int frame_length)
        : client_(client), session_(session), tcp_(client->eRtspProtocol == RTSP_PROTOCOL_RTP_TCP),
          channel_(static_cast<uint8_t>(2 * track_index)), frameLength_(frame_length)
    {
    }

    bool tcp() const { return tcp_; }
    // Where the payload of the next packet is to be written.
    uint8_t *payload() { return packet_ + 4 + kRtpHeaderSize; }

    // Sends the packet whose payload lies at payload(). 0, kStreamWouldBlock or -1.
    int send(int length, bool marker)
    {
        uint8_t *rtp = packet_ + 4;
        int size = rtp_build_packet(session_, rtp, payload(), length, marker ? 1 : 0);
        if (!tcp_) {
            int r = rtp_session_send(session_, rtp, size);
            if (r == -EAGAIN)
                return kStreamWouldBlock;
            return r < 0 ? -1 : 0;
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

    // Writes the gathered interleaved packets. 0, kStreamWouldBlock or -1.
    int flush()
    {
        if (gathered_ == 0)
            return 0;
        int r = write_interleaved(gather_, gathered_);
        gathered_ = 0;
        if (r == kStreamWouldBlock)
            VLOG(0, "Send TCP packet rett = EAGAIN! total_len = %d\n", frameLength_);
        else if (r < 0)
            VLOG(0, "Send TCP packet Error:%s!\n\n", std::strerror(errno));
        else
            client_->lastSend = now_seconds();
        return r;
    }

private:
    // Sends bytes on the connection, waiting 1 ms after each refusal, at most kTcpWaits
    // times. The count written, or -1 on an error.
    int send_some(const uint8_t *data, int length)
    {
        int done = 0;
        int waits = 0;
        while (done < length) {
            ssize_t n = ::send(client_->fd, data + done, static_cast<size_t>(length - done),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<int>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (++waits >= kTcpWaits)
                    return done;
                pollfd p{client_->fd, POLLOUT, 0};
                poll(&p, 1, kTcpWaitMs);
                continue;
            }
            return -1;
        }
        return done;
    }

    // Writes whole interleaved packets. What the connection still owes from before (the
    // rest of a cut packet, or an RTSP reply) goes first; a connection that fills up inside
    // a packet keeps the rest of that packet in the same place, so replies and packets
    // never cut into each other and the client never sees a cut packet.
    int write_interleaved(const uint8_t *data, int length)
    {
        int flushed = stream_client_flush(client_);
        for (int waits = 0; flushed == 0 && waits < kTcpWaits; ++waits) {
            pollfd p{client_->fd, POLLOUT, 0};
            poll(&p, 1, kTcpWaitMs);
            flushed = stream_client_flush(client_);
        }
        if (flushed < 0)
            return -1;
        if (flushed == 0) {
            if (stream_now_ms() - client_->io->tailProgressMs >= kTcpSendStallMs)
                return -1; // the connection has taken nothing for a long time
            return kStreamWouldBlock;
        }
        int n = send_some(data, length);
        if (n < 0)
            return -1;
        if (n == length)
            return 0;
        // Find the end of the packet in which the connection stopped.
        int end = 0;
        while (end < length && end <= n) {
            int size = 4 + ((data[end + 2] << 8) | data[end + 3]);
            if (end + size > n) {
                end += size;
                break;
            }
            end += size;
        }
        if (end > n) {
            StreamClientIo *io = stream_client_io(client_);
            if (io == nullptr)
                return -1;
            io->tail.assign(data + n, data + end);
            io->tailSent = 0;
            io->tailProgressMs = stream_now_ms();
        }
        return kStreamWouldBlock;
    }

    ClientNode *client_;
    RtpSession *session_;
    bool tcp_;
    uint8_t channel_;
    int frameLength_;
    // One RTP packet, with room in front for the 4-byte interleave head.
    uint8_t packet_[kRtpPacketBufferSize];
    int gathered_ = 0;
    uint8_t gather_[kInterleaveBufferSize];
};

// H.264: each NAL unit in a single NAL unit packet, or in FU-A fragments when it is
// larger than the limit; the marker on the last packet of the access unit.
int send_h264(FrameSender &out, ClientNode *client, const uint8_t *frame, int length)
{
    int limit = out.tcp() ? kH264TcpPayloadLimit : kH264UdpPayloadLimit;
    int from = 0;
    if (client->skipParameterSets) {
        int slice = skip_non_frame_header(0, frame, length);
        if (slice > 0)
            from = slice;
        else if (slice < 0 && h264_get_nal_start(frame, length, 0) < 0)
            return 0; // nothing decodable in it: the frame is left out
    }
    Nal nals[2];
    int pos = from;
    if (!next_nal(frame, length, pos, nals[0]))
        return 0;
    for (;;) {
        Nal nal = nals[0];
        bool last = !next_nal(frame, length, pos, nals[0]);
        if (nal.size > 0) {
            const uint8_t *data = frame + nal.start;
            if (nal.size <= limit) {
                std::memcpy(out.payload(), data, static_cast<size_t>(nal.size));
                if (int r = out.send(nal.size, last); r < 0)
                    return r;
            } else {
                uint8_t header = data[0];
                uint8_t indicator = static_cast<uint8_t>((header & 0x60) | 28);
                uint8_t type = static_cast<uint8_t>(header & 0x1f);
                int rest = nal.size - 1;
                const uint8_t *p = data + 1;
                bool first = true;
                while (rest > 0) {
                    int chunk = std::min(rest, limit - 2);
                    bool end = chunk == rest;
                    uint8_t *payload = out.payload();
                    payload[0] = indicator;
                    payload[1] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
                    std::memcpy(payload + 2, p, static_cast<size_t>(chunk));
                    if (int r = out.send(chunk + 2, last && end); r < 0)
                        return r;
                    p += chunk;
                    rest -= chunk;
                    first = false;
                }
            }
        }
        if (last)
            return 0;
    }
}

int send_jpeg(FrameSender &out, RtpSession *session, const StreamTrack *track, const uint8_t *frame, int length)
{
    RtpJpegHeader header;
    jpeg_header_init(&header, track->width, track->height, frame, length);
    if (header.scanStart < 0 || header.scanStart >= length) {
        VLOG(0, "JPEG frame without scan data, len=%d: left out\n", length);
        return 0;
    }
    int limit = session->maxPayload > 0 ? session->maxPayload : kRtpMaxPayload;
    const uint8_t *data = frame + header.scanStart;
    int rest = length - header.scanStart;
    while (rest > 0) {
        int room = header.fragmentOffset == 0 ? limit - 4 - header.tableLength : limit;
        int chunk = std::min(rest, room);
        int size = jpeg_payload(&header, out.payload(), data, chunk);
        if (int r = out.send(size, chunk == rest); r < 0)
            return r;
        data += chunk;
        rest -= chunk;
    }
    return 0;
}

// Codecs sent in plain chunks of at most the session's payload, each behind its
// codec's own payload header.
int send_chunks(FrameSender &out, RtpSession *session, const StreamTrack *track, const uint8_t *frame, int length)
{
    int limit = session->maxPayload > 0 ? session->maxPayload : kRtpMaxPayload;
    if (track->codecId == CODEC_ID_AAC)
        limit -= 4;
    else if (track->codecId == CODEC_ID_AMR_NB)
        limit -= 1;
    int rest = length;
    const uint8_t *data = frame;
    while (rest > 0) {
        int chunk = std::min(rest, limit);
        int size = Rtsp_Output_Payload_Header(session, track, out.payload(), data, chunk, nullptr);
        if (int r = out.send(size, chunk == rest); r < 0)
            return r;
        data += chunk;
        rest -= chunk;
    }
    return 0;
}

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

int rtp_build_packet(RtpSession *session, uint8_t *out, const uint8_t *payload, int length, int marker)
{
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (session->payloadType & 0x7f));
    store_be16(out + 2, session->sequence);
    store_be32(out + 4, session->timestamp);
    store_be32(out + 8, session->ssrc);
    if (length > 0 && payload != out + kRtpHeaderSize)
        std::memmove(out + kRtpHeaderSize, payload, static_cast<size_t>(length));
    session->sequence = static_cast<uint16_t>(session->sequence + 1);
    session->octetCount += static_cast<uint32_t>(length);
    session->packetCount += 1;
    return length + kRtpHeaderSize;
}

int Rtsp_Output_Payload_Header(RtpSession *session, const StreamTrack *track, uint8_t *out, const uint8_t *data,
                               int length, RtpJpegHeader *jpeg)
{
    if (session == nullptr || track == nullptr || data == nullptr || out == nullptr) {
        VLOG(0, "DBG : <%s,%s,%d>\n", __FILE__, __func__, __LINE__);
        return 0;
    }
    switch (track->codecId) {
    case CODEC_ID_JPEG:
        return jpeg != nullptr ? jpeg_payload(jpeg, out, data, length) : 0;
    case CODEC_ID_PCM_LE:
        // L16 is big-endian on the wire.
        for (int i = 0; i + 1 < length; i += 2) {
            out[i] = data[i + 1];
            out[i + 1] = data[i];
        }
        return length & ~1;
    case CODEC_ID_MPEG4:
    case CODEC_ID_LEGACY_VIDEO:
    case CODEC_ID_H264:
    case CODEC_ID_PCM_L16:
    case CODEC_ID_G711_ULAW:
    case CODEC_ID_G711_ALAW:
    case CODEC_ID_G726:
        std::memmove(out, data, static_cast<size_t>(length));
        return length;
    case CODEC_ID_AAC:
        return aac_payload(out, data, length);
    case CODEC_ID_AMR_NB:
        return amr_payload(out, data, length);
    default:
        return 0;
    }
}

void jpeg_header_init(RtpJpegHeader *header, int width, int height, const uint8_t *frame, int length)
{
    std::memset(header, 0, sizeof *header);
    header->type = 1;
    header->q = 255;
    header->scanStart = -1;
    uint8_t tables[4][64];
    bool have[4] = {};
    int pos = 2; // behind SOI
    if (length < 4 || frame[0] != 0xFF || frame[1] != 0xD8)
        pos = length;
    while (pos + 4 <= length) {
        if (frame[pos] != 0xFF) {
            ++pos;
            continue;
        }
        uint8_t marker = frame[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        int size = (frame[pos + 2] << 8) | frame[pos + 3];
        int body = pos + 4;
        int end = pos + 2 + size;
        if (size < 2 || end > length)
            break;
        if (marker == 0xDB) { // DQT: one or more tables
            int p = body;
            while (p + 65 <= end) {
                int precision = frame[p] >> 4;
                int id = frame[p] & 0x0f;
                int bytes = precision == 0 ? 64 : 128;
                if (p + 1 + bytes > end)
                    break;
                if (precision == 0 && id < 4) {
                    std::memcpy(tables[id], frame + p + 1, 64);
                    have[id] = true;
                }
                p += 1 + bytes;
            }
        } else if (marker == 0xC0 && size >= 17) { // SOF0: size and chroma sampling
            height = (frame[body + 1] << 8) | frame[body + 2];
            width = (frame[body + 3] << 8) | frame[body + 4];
            uint8_t luma = frame[body + 7];
            header->type = luma == 0x21 ? 0 : 1;
        } else if (marker == 0xDA) {
            header->scanStart = end;
            break;
        }
        pos = end;
    }
    header->width8 = static_cast<uint8_t>(std::clamp(width / 8, 0, 255));
    header->height8 = static_cast<uint8_t>(std::clamp(height / 8, 0, 255));
    for (int id = 0; id < 2 && have[id]; ++id) {
        std::memcpy(header->tables + 64 * id, tables[id], 64);
        header->tableLength += 64;
    }
}

int jpeg_payload(RtpJpegHeader *header, uint8_t *out, const uint8_t *chunk, int length)
{
    uint8_t *p = out;
    p[0] = 0;
    p[1] = static_cast<uint8_t>(header->fragmentOffset >> 16);
    p[2] = static_cast<uint8_t>(header->fragmentOffset >> 8);
    p[3] = static_cast<uint8_t>(header->fragmentOffset);
    p[4] = header->type;
    p[5] = header->q;
    p[6] = header->width8;
    p[7] = header->height8;
    p += kRtpJpegHeaderSize;
    if (header->fragmentOffset == 0) {
        p[0] = 0;
        p[1] = 0;
        store_be16(p + 2, static_cast<uint16_t>(header->tableLength));
        std::memcpy(p + 4, header->tables, static_cast<size_t>(header->tableLength));
        p += 4 + header->tableLength;
    }
    std::memmove(p, chunk, static_cast<size_t>(length));
    header->fragmentOffset += static_cast<uint32_t>(length);
    return static_cast<int>(p - out) + length;
}

int aac_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0x00;
    out[1] = 0x10; // 16 bits of AU headers
    out[2] = static_cast<uint8_t>(length >> 5);
    out[3] = static_cast<uint8_t>((length << 3) & 0xff);
    std::memmove(out + 4, chunk, static_cast<size_t>(length));
    return length + 4;
}

int amr_payload(uint8_t *out, const uint8_t *chunk, int length)
{
    if (length <= 1)
        return 0;
    out[0] = 0xF0; // CMR 15: no mode request
    std::memmove(out + 1, chunk, static_cast<size_t>(length));
    return length + 1;
}

int h264_get_nal_start(const uint8_t *data, int length, int type)
{
    for (int i = 0; i < length - 3; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1)
            return i;
    }
    VLOG(0, "no found nal start type=%d, but now type=%d, data len=%d, offset=%p\n", type, -1, length,
         static_cast<const void *>(data));
    return -1;
}

int skip_non_frame_header(int channel, const uint8_t *frame, int length)
{
    int pos = h264_get_nal_start(frame, length, 0);
    if (pos < 0)
        return -1;
    for (;;) {
        if (pos + 4 >= length)
            return -1;
        int type = frame[pos + 4] & 0x1f;
        if (type == 1) {
            VLOG(1, "it is a P-frame\n");
            return pos;
        }
        if (type == 5) {
            VLOG(1, "it is a I-frame start pos=%d, %02x, %02x\n", pos, frame[pos + 4],
                 pos + 5 < length ? frame[pos + 5] : 0);
            return pos;
        }
        if (type != 6 && type != 7 && type != 8) {
            VLOG(0, "ch=%d, nal_type=%d, orig data len=%d, current parse pos=%d, offset=%p\n", channel, type, length,
                 pos, static_cast<const void *>(frame));
            return -1;
        }
        int next = h264_get_nal_start(frame + pos + 5, length - pos - 5, type);
        if (next < 0)
            return -1;
        pos += 5 + next;
    }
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

int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const uint8_t *frame, int length, StreamTimestamp time)
{
    if (client == nullptr || session == nullptr || track == nullptr || frame == nullptr || length <= 0)
        return -1;
    rtp_set_timestamp(session, track, time);
    // The sender's buffers are large; they live on this call's stack, not per client.
    FrameSender out(client, session, index, length);
    int result;
    if (track->codecId == CODEC_ID_H264)
        result = send_h264(out, client, frame, length);
    else if (track->codecId == CODEC_ID_JPEG)
        result = send_jpeg(out, session, track, frame, length);
    else
        result = send_chunks(out, session, track, frame, length);
    if (out.tcp()) {
        int r = out.flush();
        return result < 0 ? result : r;
    }
    if (result < 0)
        return result;

    uint8_t rtcp[kRtpPacketBufferSize];
    int got = rtcp_session_recv(session, rtcp, sizeof rtcp);
    if (got > 0 && index == client->videoTrackIndex) {
        client->lastRequestTime = 0; // the keep-alive restarts its count
        if (rtcp_has_bye(rtcp, got))
            return -1;
    }

    // Measured in milliseconds: on whole seconds two reports could be barely 4 s apart.
    int64_t now = stream_now_ms();
    if (now < client->lastSenderReport)
        client->lastSenderReport = 0;
    if (client->lastSenderReport == 0 || now - client->lastSenderReport >= kSenderReportInterval * 1000) {
        uint8_t report[kRtcpSenderReportSize];
        rtcp_send_sender_report(session, report, time);
        if (rtp_session_send(session, report, sizeof report) < 0)
            return -1;
        client->lastSenderReport = now;
    }
    return 0;
}
