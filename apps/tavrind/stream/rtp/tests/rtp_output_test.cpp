// RTP packetisation and RTCP: header bytes, time stamps, the H.264, JPEG, AAC and AMR
// payloads, interleaved framing, sender reports and what the client's RTCP may do.
// Packets travel over real loopback sockets and are depacketised and decoded again.
#include "codec_test_util.h"
#include "coded_frames.h"
#include "protocol_rtsp.h"
#include "rtp_test_util.h"
#include "rtcp.h"
#include "rtp_audio.h"
#include "rtp_h264.h"
#include "rtp_jpeg.h"
#include "rtp_output.h"
#include "stream_client_io.h"
#include "stream_clock.h"
#include "tcp_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace rtp_test;

namespace {

std::atomic<int64_t> fake_now_ms{0};
int64_t fake_clock() { return fake_now_ms.load(); }

// A test that drives the stream clock by hand.
class ManualClock {
public:
    explicit ManualClock(int64_t ms) { fake_now_ms = ms; stream_set_clock(fake_clock); }
    ~ManualClock() { stream_set_clock(nullptr); }
    void set_seconds(int64_t s) { fake_now_ms = s * 1000; }
};

// An H.264 frame: a start code and one NAL unit of `size` bytes (header included)
// without any 00 00 sequences inside.
std::vector<uint8_t> nal_frame(uint8_t header, int size)
{
    std::vector<uint8_t> f = {0, 0, 0, 1, header};
    for (int i = 1; i < size; ++i)
        f.push_back(static_cast<uint8_t>(1 + i % 251));
    return f;
}

void append(std::vector<uint8_t> &to, const std::vector<uint8_t> &from) { to.insert(to.end(), from.begin(), from.end()); }

std::vector<RtpPacket> parse_all(const std::vector<std::vector<uint8_t>> &datagrams)
{
    std::vector<RtpPacket> out;
    for (const auto &d : datagrams)
        out.push_back(parse_rtp(d));
    return out;
}

// A client whose video session sends over UDP to a receiver pair on loopback.
class UdpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(receiver.rtpPort(), 0);
        c.info.rtpPortStart = 41000 + (getpid() % 400) * 20;
        c.info.rtpPortEnd = c.info.rtpPortStart + 998;
        c.client.peer.sin_family = AF_INET;
        c.client.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in destination = c.client.peer;
        destination.sin_port = htons(static_cast<uint16_t>(receiver.rtpPort()));
        ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), 0);
        ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 1, &destination), 0);
        c.priv.sessions[0].payloadType = 96;
        c.priv.sessions[0].ssrc = 0x11223344;
        c.priv.sessions[1].payloadType = 97;
    }
    std::vector<RtpPacket> received() { return parse_all(receiver.drain(receiver.rtpFd())); }
    // Sends RTCP to the client's session from `source` (an address of the loopback net).
    void send_rtcp(const std::vector<uint8_t> &packet, const char *source = "127.0.0.1")
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(c.priv.sessions[0].serverRtcpPort));
        ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
        close(fd);
        ASSERT_TRUE(testing_support_wait_readable(c.priv.sessions[0].rtcpFd));
    }
    static bool testing_support_wait_readable(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 5000) == 1;
    }
    UdpPair receiver;
    TestClient c;
};

// What the far end of a non-blocking connection holds now.
std::vector<uint8_t> read_available(int fd)
{
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + n);
    return out;
}

// Reads the far end `fd` and pushes on what the client owes, as the profile thread does
// when the connection has room, until the client owes nothing (at most `tries` rounds).
// What was read is appended to `stream`.
void drain(TestClient &c, int fd, std::vector<uint8_t> &stream, int tries = 1000)
{
    for (int i = 0; i < tries && stream_client_tail_pending(&c.client); ++i) {
        append(stream, read_available(fd));
        stream_client_flush(&c.client);
    }
    append(stream, read_available(fd));
}

// Reads the far end `fd` while offering a small frame until the connection takes it (at
// most `tries` times), then until the client owes nothing; what was read is appended to
// `stream`. The send's last result.
int offer_until_taken(TestClient &c, int fd, std::vector<uint8_t> &stream, int tries)
{
    auto small = nal_frame(0x41, 300);
    int sent = kStreamWouldBlock;
    for (int i = 0; i < tries && sent == kStreamWouldBlock; ++i) {
        sent = c.send(0, small, 1, 40000);
        append(stream, read_available(fd));
        stream_client_flush(&c.client);
    }
    drain(c, fd, stream);
    return sent;
}

// A client whose RTP goes interleaved on its connection; the test reads the other end.
class TcpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c.client.fd = fds[0];
        c.client.eRtspProtocol = RTSP_PROTOCOL_RTP_TCP;
        c.priv.sessions[0].payloadType = 96;
        c.priv.sessions[0].maxPayload = kRtpMaxPayload;
        c.priv.sessions[1].payloadType = 97;
        c.priv.sessions[1].maxPayload = kRtpMaxPayload;
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override { close(fds[1]); } // fds[0] is the client record's
    std::vector<uint8_t> read_stream() { return read_available(fds[1]); }
    // Shrinks the connection and sends a frame far larger than it takes: a packet is cut.
    void fill_connection()
    {
        int size = 4096;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        auto big = nal_frame(0x65, 400000);
        EXPECT_EQ(c.send(0, big, 1, 0), 0) << "a full connection does not refuse the frame";
        EXPECT_TRUE(stream_client_tail_pending(&c.client)) << "the frame's rest is kept";
    }
    // Reads while offering a small frame until the connection takes it; what was read is
    // appended to `stream`. The send's last result.
    int send_small_frame(std::vector<uint8_t> &stream) { return offer_until_taken(c, fds[1], stream, 50); }
    int fds[2] = {-1, -1};
    TestClient c;
};

TEST(RtpHeader, BytesCountersAndSequenceWrap)
{
    RtpSession s{};
    s.payloadType = 96;
    s.sequence = 65535;
    s.timestamp = 0x01020304;
    s.ssrc = 0xA1B2C3D4;
    uint8_t payload[3] = {7, 8, 9};
    uint8_t out[32];
    ASSERT_EQ(rtp_build_packet(&s, out, payload, 3, 1), 15);
    const uint8_t expected[] = {0x80, 0x80 | 96, 0xFF, 0xFF, 1, 2, 3, 4, 0xA1, 0xB2, 0xC3, 0xD4, 7, 8, 9};
    EXPECT_EQ(std::vector<uint8_t>(out, out + 15), std::vector<uint8_t>(expected, expected + 15));
    EXPECT_EQ(s.sequence, 0) << "the sequence number wraps at 65536";
    rtp_build_packet(&s, out, payload, 3, 0);
    EXPECT_EQ(out[1], 96) << "no marker";
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(s.sequence, 1);
    EXPECT_EQ(s.packetCount, 2u);
    EXPECT_EQ(s.octetCount, 6u);
}

TEST(RtpTimestamp, ClockTimesSecondsAndRoundedMicroseconds)
{
    struct Case {
        uint32_t clock, seconds, micros, expected;
    } cases[] = {
        {90000, 0, 40000, 3600},
        {90000, 1, 0, 90000},
        {90000, 0, 5, 0},  // 0.45 rounds down
        {90000, 0, 6, 1},  // 0.54 rounds up
        {8000, 2, 125, 16001},
        {90000, 50000, 0, static_cast<uint32_t>(90000ull * 50000 % (1ull << 32))},
    };
    for (const Case &k : cases)
        EXPECT_EQ(rtp_timestamp(k.clock, k.seconds, k.micros), k.expected) << k.clock << " " << k.seconds << "." << k.micros;
}

TEST(RtpTimestamp, VideoStartsAtZeroAndAudioCountsSamples)
{
    StreamTrack h264{};
    h264.codecId = CODEC_ID_H264;
    RtpSession s{};
    s.firstPacket = 1;
    s.timestamp = 777;
    rtp_set_timestamp(&s, &h264, {1000, 500000});
    EXPECT_EQ(s.timestamp, 0u) << "the first frame after PLAY is the time base";
    rtp_set_timestamp(&s, &h264, {1000, 540000});
    EXPECT_EQ(s.timestamp, 3600u) << "40 ms later at 90 kHz";
    rtp_set_timestamp(&s, &h264, {1001, 500000});
    EXPECT_EQ(s.timestamp, 90000u);

    struct Case {
        int codec;
        uint32_t step;
    } audio[] = {{CODEC_ID_AAC, 1024}, {CODEC_ID_G726, 512}, {CODEC_ID_AMR_NB, 160}};
    for (const Case &k : audio) {
        StreamTrack t{};
        t.codecId = k.codec;
        RtpSession a{};
        rtp_set_timestamp(&a, &t, {5, 0});
        rtp_set_timestamp(&a, &t, {5, 0}); // the frame times play no part
        rtp_set_timestamp(&a, &t, {99, 0});
        EXPECT_EQ(a.timestamp, 2 * k.step) << k.codec;
    }
    StreamTrack alaw{};
    alaw.codecId = CODEC_ID_G711_ALAW;
    RtpSession g{};
    g.firstPacket = 1;
    rtp_set_timestamp(&g, &alaw, {10, 0});
    rtp_set_timestamp(&g, &alaw, {10, 20000});
    EXPECT_EQ(g.timestamp, 160u) << "20 ms at 8 kHz";
}

TEST(RtcpSenderReport, NtpTimeAndCounters)
{
    RtpSession s{};
    s.ssrc = 0x01020304;
    s.timestamp = 0x0A0B0C0D;
    s.packetCount = 7;
    s.octetCount = 9000;
    uint8_t out[28];
    ASSERT_EQ(rtcp_send_sender_report(&s, out, {1700000000, 500000}), 28);
    auto be32 = [&](int at) {
        return (static_cast<uint32_t>(out[at]) << 24) | (out[at + 1] << 16) | (out[at + 2] << 8) | out[at + 3];
    };
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 200);
    EXPECT_EQ((out[2] << 8) | out[3], 6);
    EXPECT_EQ(be32(4), 0x01020304u);
    EXPECT_EQ(be32(8), static_cast<uint32_t>(1700000000ull + 2208988800ull)) << "NTP seconds, modulo 2^32";
    EXPECT_EQ(be32(12), 0x80000000u) << "half a second";
    EXPECT_EQ(be32(16), 0x0A0B0C0Du);
    EXPECT_EQ(be32(20), 7u);
    EXPECT_EQ(be32(24), 9000u);
}

TEST(AudioPayload, AacAuHeaderAndAmrTableOfContents)
{
    std::vector<uint8_t> frame(300, 0x5A);
    uint8_t out[400];
    ASSERT_EQ(aac_payload(out, frame.data(), 300), 304);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x10) << "16 bits of AU headers";
    EXPECT_EQ((out[2] << 5) | (out[3] >> 3), 300) << "13-bit AU size";
    EXPECT_EQ(out[3] & 7, 0) << "AU index 0";
    EXPECT_EQ(out[4], 0x5A);
    EXPECT_EQ(aac_payload(out, frame.data(), 1), 0);
    ASSERT_EQ(amr_payload(out, frame.data(), 32), 33);
    EXPECT_EQ(out[0], 0xF0) << "CMR 15";
    EXPECT_EQ(out[1], 0x5A);
    EXPECT_EQ(amr_payload(out, frame.data(), 1), 0);
}

// Audio frames as their payload formats carry them, over UDP: one packet or chunks of at
// most the session's payload, the payload header in each, the marker on the last.
struct AudioWireCase {
    const char *name;
    int codec;
    int frameSize;
    std::vector<int> payloads; // RTP payload sizes expected
};

const AudioWireCase kAudioWire[] = {
    {"aac: AU header then the frame", CODEC_ID_AAC, 300, {304}},
    {"aac: chunks of the payload limit", CODEC_ID_AAC, 1500, {1460, 48}},
    {"amr: table of contents then the frame", CODEC_ID_AMR_NB, 32, {33}},
    {"l16: samples byte-swapped, an odd byte dropped", CODEC_ID_PCM_LE, 321, {320}},
    {"g711: as it comes, in chunks", CODEC_ID_G711_ULAW, 2000, {1460, 540}},
};

// What the receiver must find in chunk `k` of the frame: the payload header and the bytes.
std::vector<uint8_t> expected_audio_payload(int codec, std::span<const uint8_t> chunk)
{
    std::vector<uint8_t> out(chunk.size() + 8);
    int n = 0;
    if (codec == CODEC_ID_AAC)
        n = aac_payload(out.data(), chunk.data(), static_cast<int>(chunk.size()));
    else if (codec == CODEC_ID_AMR_NB)
        n = amr_payload(out.data(), chunk.data(), static_cast<int>(chunk.size()));
    else if (codec == CODEC_ID_PCM_LE) {
        for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
            out[i] = chunk[i + 1];
            out[i + 1] = chunk[i];
        }
        n = static_cast<int>(chunk.size() & ~std::size_t{1});
    } else {
        std::copy(chunk.begin(), chunk.end(), out.begin());
        n = static_cast<int>(chunk.size());
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST_F(UdpClient, AudioPayloadsOnTheWire)
{
    for (const AudioWireCase &k : kAudioWire) {
        c.audio.codecId = k.codec;
        std::vector<uint8_t> frame(static_cast<std::size_t>(k.frameSize));
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 7 + 3);
        ASSERT_EQ(c.send(1, frame, 1, 0), 0) << k.name;
        std::vector<RtpPacket> packets = received();
        ASSERT_EQ(packets.size(), k.payloads.size()) << k.name;
        std::size_t at = 0;
        int header = k.codec == CODEC_ID_AAC ? 4 : k.codec == CODEC_ID_AMR_NB ? 1 : 0;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(static_cast<int>(packets[i].payload.size()), k.payloads[i]) << k.name << " packet " << i;
            EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << k.name << ": marker only on the last";
            EXPECT_EQ(packets[i].payloadType, 97) << k.name;
            std::size_t chunk = std::min<std::size_t>(frame.size() - at, static_cast<std::size_t>(kRtpMaxPayload - header));
            EXPECT_EQ(packets[i].payload, expected_audio_payload(k.codec, std::span(frame).subspan(at, chunk)))
                << k.name << " packet " << i;
            at += chunk;
        }
    }
}

struct H264LimitCase {
    const char *name;
    bool tcp;
    int nalSize;                 // NAL bytes behind the start code, header included
    std::vector<int> payloads;   // RTP payload sizes expected
};

void check_h264_packets(const H264LimitCase &k, const std::vector<RtpPacket> &packets)
{
    ASSERT_EQ(packets.size(), k.payloads.size()) << k.name;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(static_cast<int>(packets[i].payload.size()), k.payloads[i]) << k.name << " packet " << i;
        EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << k.name << ": marker only on the last";
        EXPECT_EQ(packets[i].payloadType, 96);
        EXPECT_EQ(packets[i].version, 2);
    }
    if (packets.size() > 1) {
        EXPECT_EQ(packets[0].payload[0], (0x65 & 0x60) | 28) << "FU indicator keeps NRI";
        EXPECT_EQ(packets[0].payload[1], 0x80 | 5) << "start bit and type";
        EXPECT_EQ(packets.back().payload[1], 0x40 | 5) << "end bit and type";
    } else {
        EXPECT_EQ(packets[0].payload[0], 0x65) << "single NAL unit packet";
    }
}

const H264LimitCase kH264Limits[] = {
    {"udp_fits", false, 1436, {1436}},
    {"udp_one_over", false, 1437, {1436, 4}},
    {"udp_three_fragments", false, 1 + 1434 * 2 + 10, {1436, 1436, 12}},
};
const H264LimitCase kH264TcpLimits[] = {
    {"tcp_fits", true, 1244, {1244}},
    {"tcp_one_over", true, 1245, {1244, 4}},
    {"tcp_large", true, 1 + 1242 * 3, {1244, 1244, 1244}},
};

TEST_F(UdpClient, H264SingleNalAndFuAAtTheUdpLimit)
{
    for (const auto &k : kH264Limits) {
        ASSERT_EQ(c.send(0, nal_frame(0x65, k.nalSize), 1, 0), 0) << k.name;
        check_h264_packets(k, received());
    }
}

TEST_F(TcpClient, H264FragmentsAtTheInterleavedLimitBehindDollarFrames)
{
    for (const auto &k : kH264TcpLimits) {
        ASSERT_EQ(c.send(0, nal_frame(0x65, k.nalSize), 1, 0), 0) << k.name;
        std::vector<RtpPacket> packets;
        ASSERT_TRUE(parse_interleaved(read_stream(), packets)) << k.name;
        for (const auto &p : packets)
            EXPECT_EQ(p.channel, 0);
        check_h264_packets(k, packets);
    }
    // An audio frame of track 1 goes on channel 2.
    std::vector<uint8_t> aac(100, 0x33);
    ASSERT_EQ(c.send(1, aac, 1, 0), 0);
    std::vector<RtpPacket> packets;
    ASSERT_TRUE(parse_interleaved(read_stream(), packets));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].channel, 2);
    EXPECT_EQ(packets[0].payloadType, 97);
    EXPECT_EQ(packets[0].payload.size(), 104u);
}

// Types of the NAL units carried by the packets (single NAL or first fragment).
std::vector<int> nal_types(const std::vector<RtpPacket> &packets)
{
    std::vector<int> types;
    for (const auto &p : packets) {
        int type = p.payload[0] & 0x1f;
        if (type != 28)
            types.push_back(type);
        else if (p.payload[1] & 0x80)
            types.push_back(p.payload[1] & 0x1f);
    }
    return types;
}

TEST_F(UdpClient, EachNalUnitOfAnAccessUnitTravelsOnItsOwn)
{
    std::vector<uint8_t> frame = nal_frame(0x67, 12); // SPS
    append(frame, nal_frame(0x68, 4));                // PPS
    append(frame, nal_frame(0x06, 20));               // SEI
    append(frame, nal_frame(0x65, 3000));             // IDR slice, fragmented
    append(frame, nal_frame(0x65, 200));              // second slice

    c.client.skipParameterSets = 1;
    ASSERT_EQ(c.send(0, frame, 1, 0), 0);
    auto packets = received();
    EXPECT_EQ(nal_types(packets), (std::vector<int>{5, 5})) << "from the first slice on, each slice apart";
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(packets[i].marker, i + 1 == packets.size());

    c.client.skipParameterSets = 0; // the player that wants the parameter sets in band
    ASSERT_EQ(c.send(0, frame, 1, 40000), 0);
    packets = received();
    EXPECT_EQ(nal_types(packets), (std::vector<int>{7, 8, 6, 5, 5}));
    for (const auto &p : packets) {
        for (size_t i = 0; i + 3 < p.payload.size(); ++i)
            ASSERT_FALSE(p.payload[i] == 0 && p.payload[i + 1] == 0 && p.payload[i + 2] == 1)
                << "a payload carries a start code: two NAL units in one";
    }
    EXPECT_EQ(packets.back().timestamp, 3600u);
    EXPECT_TRUE(packets.back().marker);
}

TEST_F(UdpClient, FrameWithoutStartCodeIsLeftOutAndTheClientStays)
{
    std::vector<uint8_t> junk(500, 0x42);
    EXPECT_EQ(c.send(0, junk, 1, 0), 0);
    EXPECT_TRUE(received().empty());
    std::vector<uint8_t> empty;
    EXPECT_EQ(c.send(0, empty, 1, 0), -1) << "no frame length";
}

// A real encoded stream over UDP and interleaved TCP, depacketised and decoded.
TEST_F(UdpClient, EncodedH264StreamDecodesAfterDepacketising)
{
    auto frames = encode_h264(640, 360, 12, 6, 3000);
    ASSERT_EQ(frames.size(), 12u);
    c.client.skipParameterSets = 0;
    std::vector<RtpPacket> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(c.send(0, frames[i], 100, static_cast<uint32_t>(i * 33333)), 0);
        auto got = received();
        packets.insert(packets.end(), got.begin(), got.end());
    }
    bool fragmented = false;
    for (const auto &p : packets)
        fragmented |= (p.payload[0] & 0x1f) == 28;
    EXPECT_TRUE(fragmented) << "the key frames are larger than one packet";
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    ASSERT_TRUE(depacketise_h264(packets, units, error)) << error;
    ASSERT_EQ(units.size(), frames.size());
    codec_test::Decoder decoder(true);
    std::vector<codec_test::Decoded> pictures;
    for (const auto &u : units)
        ASSERT_TRUE(decoder.decode(u, pictures));
    decoder.flush(pictures);
    ASSERT_EQ(pictures.size(), frames.size());
    EXPECT_EQ(pictures[0].width, 640);
    EXPECT_EQ(pictures[0].height, 360);
}

TEST_F(TcpClient, EncodedH264StreamDecodesWithParameterSetsOutOfBand)
{
    auto frames = encode_h264(640, 360, 8, 4, 3000);
    c.client.skipParameterSets = 1;
    std::vector<RtpPacket> packets;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(c.send(0, frames[i], 100, static_cast<uint32_t>(i * 33333)), 0);
        ASSERT_TRUE(parse_interleaved(read_stream(), packets));
    }
    for (const auto &p : packets)
        ASSERT_LE(p.payload.size(), static_cast<size_t>(kH264TcpPayloadLimit));
    std::vector<std::vector<uint8_t>> units;
    std::string error;
    ASSERT_TRUE(depacketise_h264(packets, units, error)) << error;
    ASSERT_EQ(units.size(), frames.size());
    // The parameter sets reach the player through the description; here straight from
    // the first frame, up to its slice.
    int slice = skip_non_frame_header(0, frames[0].data(), static_cast<int>(frames[0].size()));
    ASSERT_GT(slice, 0);
    std::vector<uint8_t> first(frames[0].begin(), frames[0].begin() + slice);
    append(first, units[0]);
    units[0] = first;
    codec_test::Decoder decoder(true);
    std::vector<codec_test::Decoded> pictures;
    for (const auto &u : units)
        ASSERT_TRUE(decoder.decode(u, pictures));
    decoder.flush(pictures);
    EXPECT_EQ(pictures.size(), frames.size());
}

// The quantisation tables of a JFIF file, in the order of their numbers.
std::vector<uint8_t> dqt_tables(const std::vector<uint8_t> &jpeg)
{
    std::vector<uint8_t> t0, t1;
    for (size_t i = 2; i + 4 < jpeg.size();) {
        int length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA)
            break;
        if (jpeg[i + 1] == 0xDB) {
            for (size_t p = i + 4; p + 65 <= i + 2 + length; p += 65)
                ((jpeg[p] & 15) == 0 ? t0 : t1).assign(jpeg.begin() + p + 1, jpeg.begin() + p + 65);
        }
        i += 2 + length;
    }
    append(t0, t1);
    return t0;
}

// The same picture with its one two-table DQT segment split into two segments.
std::vector<uint8_t> split_dqt(const std::vector<uint8_t> &jpeg)
{
    for (size_t i = 2; i + 4 < jpeg.size();) {
        int length = (jpeg[i + 2] << 8) | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDB && length == 132) {
            std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + i);
            for (int t = 0; t < 2; ++t) {
                out.insert(out.end(), {0xFF, 0xDB, 0, 67});
                out.insert(out.end(), jpeg.begin() + i + 4 + 65 * t, jpeg.begin() + i + 4 + 65 * (t + 1));
            }
            out.insert(out.end(), jpeg.begin() + i + 2 + length, jpeg.end());
            return out;
        }
        i += 2 + length;
    }
    return {};
}

TEST_F(UdpClient, JpegCarriesItsTablesInBandAndDecodesAfterDepacketising)
{
    c.video.codecId = CODEC_ID_JPEG;
    c.video.width = 320;
    c.video.height = 240;
    c.priv.sessions[0].payloadType = 26;
    c.priv.sessions[0].maxPayload = kRtpMaxPayload - kRtpJpegHeaderSize; // as SETUP leaves it over UDP
    auto original = encode_jpeg_picture(320, 240, 3, 85);
    ASSERT_FALSE(original.empty());
    auto two_segments = split_dqt(original);
    ASSERT_FALSE(two_segments.empty());

    codec_test::Decoder reference_decoder(false);
    std::vector<codec_test::Decoded> reference;
    ASSERT_TRUE(reference_decoder.decode(original, reference));
    ASSERT_EQ(reference.size(), 1u);

    struct Case {
        const char *name;
        std::vector<uint8_t> jpeg;
    } cases[] = {{"one DQT segment", original}, {"two DQT segments", two_segments}};
    for (const auto &k : cases) {
        ASSERT_EQ(c.send(0, k.jpeg, 7, 0), 0) << k.name;
        auto packets = received();
        ASSERT_GT(packets.size(), 1u) << k.name;
        const auto &first = packets[0].payload;
        EXPECT_EQ(first[0], 0) << "type-specific";
        EXPECT_EQ((first[1] << 16) | (first[2] << 8) | first[3], 0) << "first fragment offset";
        EXPECT_EQ(first[4], 1) << "4:2:0, no restart markers";
        EXPECT_EQ(first[5], 255) << "tables in band";
        EXPECT_EQ(first[6], 320 / 8);
        EXPECT_EQ(first[7], 240 / 8);
        EXPECT_EQ(first[8], 0) << "MBZ";
        EXPECT_EQ(first[9], 0) << "8-bit tables";
        ASSERT_EQ((first[10] << 8) | first[11], 128);
        EXPECT_EQ(std::vector<uint8_t>(first.begin() + 12, first.begin() + 140), dqt_tables(original)) << k.name;
        uint32_t expected_offset = static_cast<uint32_t>(first.size() - 140);
        for (size_t i = 1; i < packets.size(); ++i) {
            const auto &p = packets[i].payload;
            EXPECT_LE(p.size(), static_cast<size_t>(kRtpMaxPayload)) << "one packet fits an Ethernet frame";
            EXPECT_EQ(static_cast<uint32_t>((p[1] << 16) | (p[2] << 8) | p[3]), expected_offset) << k.name << " " << i;
            expected_offset += static_cast<uint32_t>(p.size() - 8);
            EXPECT_EQ(packets[i].timestamp, packets[0].timestamp);
        }
        EXPECT_TRUE(packets.back().marker);
        std::vector<std::vector<uint8_t>> pictures;
        std::string error;
        ASSERT_TRUE(depacketise_jpeg(packets, pictures, error)) << k.name << ": " << error;
        ASSERT_EQ(pictures.size(), 1u);
        codec_test::Decoder decoder(false);
        std::vector<codec_test::Decoded> decoded;
        ASSERT_TRUE(decoder.decode(pictures[0], decoded)) << k.name;
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_EQ(decoded[0].width, 320);
        EXPECT_EQ(decoded[0].height, 240);
        EXPECT_EQ(decoded[0].y, reference[0].y) << k.name << ": the same picture as the file itself";
    }
}

TEST_F(UdpClient, SenderReportOnTheFirstFrameThenAtMostEveryFiveSeconds)
{
    ManualClock clock(1000 * 1000 + 900);
    auto frame = nal_frame(0x65, 100);
    ASSERT_EQ(c.send(0, frame, 1700000000, 0), 0);
    auto reports = receiver.drain(receiver.rtcpFd());
    ASSERT_EQ(reports.size(), 1u) << "a report on the first frame";
    EXPECT_EQ(reports[0].size(), 28u);
    EXPECT_EQ(reports[0][1], 200);
    clock.set_seconds(1005);
    ASSERT_EQ(c.send(0, frame, 1700000004, 0), 0);
    EXPECT_TRUE(receiver.drain(receiver.rtcpFd(), 100).empty()) << "4.1 s later, in the fifth whole second: none";
    fake_now_ms = 1005 * 1000 + 900;
    ASSERT_EQ(c.send(0, frame, 1700000005, 0), 0);
    reports = receiver.drain(receiver.rtcpFd());
    ASSERT_EQ(reports.size(), 1u) << "5 s later: the next";
    uint32_t packets = (reports[0][20] << 24) | (reports[0][21] << 16) | (reports[0][22] << 8) | reports[0][23];
    EXPECT_EQ(packets, 3u);
    received();
}

const std::vector<uint8_t> kReceiverReport = {0x80, 201, 0, 1, 0, 0, 0, 9};
const std::vector<uint8_t> kBye = {0x81, 203, 0, 1, 0, 0, 0, 9};

TEST_F(UdpClient, ClientsOwnRtcpKeepsItAliveAndItsByeStopsItsStreamOnly)
{
    auto frame = nal_frame(0x41, 100);
    c.client.lastRequestTime = 55;
    send_rtcp(kReceiverReport);
    ASSERT_EQ(c.send(0, frame, 1, 0), 0);
    EXPECT_EQ(c.client.lastRequestTime, 0) << "a receiver report restarts the keep-alive count";

    // A player that leaves says BYE, then TEARDOWN on its RTSP connection: the stream stops
    // and the RTP sockets close, but the client stays to be answered.
    std::vector<uint8_t> compound = kReceiverReport; // a report, then the BYE
    append(compound, kBye);
    send_rtcp(compound);
    StreamProfile profile{};
    profile.video = c.video;
    c.client.profile = &profile;
    c.client.start_to_sen = 1;
    const StreamFrame next{frame.data(), static_cast<int>(frame.size()), CODEC_ID_H264, 0, {1, 40000}};
    EXPECT_EQ(Rtsp_Send_Stream(&c.client, &next), 0) << "BYE is no failure that removes the client";
    EXPECT_EQ(c.client.start_to_sen, 0) << "nothing more is sent";
    for (const RtpSession &session : c.priv.sessions) {
        EXPECT_EQ(session.rtpFd, -1);
        EXPECT_EQ(session.rtcpFd, -1);
    }
    c.client.profile = nullptr;
    received();
}

TEST_F(UdpClient, RtcpFromAnotherAddressNeitherEndsNorProlongsTheClient)
{
    auto frame = nal_frame(0x41, 100);
    c.client.lastRequestTime = 55;
    send_rtcp(kReceiverReport, "127.0.0.2");
    ASSERT_EQ(c.send(0, frame, 1, 0), 0);
    EXPECT_EQ(c.client.lastRequestTime, 55) << "a stranger's report does not keep the client alive";
    send_rtcp(kBye, "127.0.0.2");
    EXPECT_EQ(c.send(0, frame, 1, 40000), 0) << "a stranger's BYE does not end the client";
    received();
}

TEST_F(TcpClient, FullConnectionKeepsTheStreamAlignedOnPackets)
{
    fill_connection();
    std::vector<uint8_t> stream = read_stream();
    // The next frame goes out behind the rest of the cut packet.
    ASSERT_EQ(send_small_frame(stream), 0);
    std::vector<RtpPacket> packets;
    EXPECT_TRUE(parse_interleaved(stream, packets)) << "the byte stream is whole packets";
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets.back().payload.size(), 300u);
    EXPECT_GT(c.client.lastSend, -1);
}

TEST_F(TcpClient, RepliesAndPacketsOfAFullConnectionFollowEachOtherWhole)
{
    // A reply sent while a packet is cut goes out behind the packet's rest, and the packets
    // of the next frame go out behind the reply: the client reads whole packets and the
    // whole reply, in that order.
    fill_connection();
    ASSERT_TRUE(stream_client_tail_pending(&c.client));
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n";
    ASSERT_EQ(stream_client_send_reply(&c.client, reply.data(), reply.size()), static_cast<int>(reply.size()));
    std::vector<uint8_t> stream = read_stream();
    ASSERT_EQ(send_small_frame(stream), 0);

    std::span<const uint8_t> bytes(stream);
    std::size_t at = std::search(stream.begin(), stream.end(), reply.begin(), reply.end()) - stream.begin();
    ASSERT_LT(at, stream.size()) << "the reply reached the client whole";
    std::vector<RtpPacket> before, after;
    EXPECT_TRUE(parse_interleaved(bytes.first(at), before)) << "whole packets before the reply";
    ASSERT_TRUE(parse_interleaved(bytes.subspan(at + reply.size()), after)) << "whole packets after it";
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().payload.size(), 300u);
}

TEST_F(TcpClient, AClientOwingMoreThanTheBudgetSkipsFramesWholeWithoutWaiting)
{
    // A frame larger than the budget leaves the client owing more than it; the next frame
    // is refused at once, not a byte of it sent; once the connection has drained, the
    // following frame goes out. The client reads the large frame whole, nothing of the
    // skipped one, and the sequence gap tells it that a packet is missing.
    int size = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    auto big = nal_frame(0x65, static_cast<int>(kTcpFrameBudget) + 100000);
    ASSERT_EQ(c.send(0, big, 1, 0), 0);
    ASSERT_GT(stream_client_owed(&c.client), kTcpFrameBudget);
    std::size_t owed = stream_client_owed(&c.client);
    auto skipped = nal_frame(0x41, 300);
    EXPECT_EQ(c.send(0, skipped, 1, 40000), kStreamWouldBlock) << "the client is behind: the frame is skipped";
    EXPECT_EQ(stream_client_owed(&c.client), owed) << "nothing of the skipped frame is queued";
    std::vector<uint8_t> stream;
    drain(c, fds[1], stream);
    ASSERT_FALSE(stream_client_tail_pending(&c.client));
    auto next = nal_frame(0x41, 400);
    ASSERT_EQ(c.send(0, next, 1, 80000), 0);
    drain(c, fds[1], stream);

    std::vector<RtpPacket> packets;
    ASSERT_TRUE(parse_interleaved(stream, packets)) << "the byte stream is whole packets";
    ASSERT_GE(packets.size(), 2u);
    std::vector<uint8_t> body;
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, static_cast<uint16_t>(packets[0].sequence + i));
        body.insert(body.end(), packets[i].payload.begin() + 2, packets[i].payload.end());
    }
    EXPECT_TRUE(std::equal(big.begin() + 5, big.end(), body.begin(), body.end())) << "the large frame arrived whole";
    EXPECT_EQ(packets.back().payload.size(), 400u) << "the frame after the skipped one, and nothing of that";
    EXPECT_EQ(packets.back().sequence, static_cast<uint16_t>(packets[packets.size() - 2].sequence + 2))
        << "the skipped frame's packet is missing from the sequence";
}

// A frame handed to a connection that takes only part of it: wherever the cut falls (in a
// packet's head, its prefix or its slice of the frame), the client reads whole packets,
// each the one planned, and the next frame follows them whole.
struct ChainCutCase {
    const char *name;
    int sendBuffer;
    int nalSize;
};

const ChainCutCase kChainCuts[] = {
    {"small buffer, large key frame", 2048, 200000},
    {"buffer of a few packets", 4096, 60000},
    {"odd buffer size", 6001, 30000},
    {"buffer of most of the frame", 24000, 30000},
};

TEST(InterleavedChain, ACutFrameLeavesWholePlannedPacketsBehind)
{
    for (const ChainCutCase &k : kChainCuts) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        TestClient c;
        c.client.fd = fds[0];
        c.client.eRtspProtocol = RTSP_PROTOCOL_RTP_TCP;
        c.priv.sessions[0].payloadType = 96;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &k.sendBuffer, sizeof k.sendBuffer);
        auto big = nal_frame(0x65, k.nalSize);
        int first = c.send(0, big, 1, 0);
        EXPECT_TRUE(first == 0 || first == kStreamWouldBlock) << k.name << ": " << first;
        std::vector<uint8_t> stream = read_available(fds[1]);
        ASSERT_EQ(offer_until_taken(c, fds[1], stream, 100), 0) << k.name << ": the next frame goes out once the connection drains";
        std::vector<RtpPacket> packets;
        ASSERT_TRUE(parse_interleaved(stream, packets)) << k.name << ": the byte stream is whole packets";
        ASSERT_GE(packets.size(), 2u) << k.name;
        // The fragments that arrived of the key frame carry its bytes in order, then the small frame.
        std::vector<uint8_t> body;
        for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
            const RtpPacket &p = packets[i];
            EXPECT_EQ(p.sequence, static_cast<uint16_t>(packets[0].sequence + i)) << k.name << ": no packet skipped inside";
            ASSERT_EQ(p.payload[0], (0x65 & 0x60) | 28) << k.name << " packet " << i;
            body.insert(body.end(), p.payload.begin() + 2, p.payload.end());
        }
        EXPECT_TRUE(std::equal(body.begin(), body.end(), big.begin() + 5)) << k.name << ": fragments hold the frame";
        EXPECT_EQ(packets.back().payload.size(), 300u) << k.name << ": the next frame whole behind them";
        close(fds[1]);
    }
}

// Many UDP viewers of one thread: the RTCP of all of them is waited for once per frame. A
// report or BYE that came before a frame is taken at that frame, by its own viewer only.
TEST(RtcpPassWait, EachViewersReportIsTakenAtTheNextFrame)
{
    constexpr int kViewers = 3;
    UdpPair receivers[kViewers];
    TestClient clients[kViewers];
    int base = 43000 + (getpid() % 300) * 20;
    for (int v = 0; v < kViewers; ++v) {
        TestClient &c = clients[v];
        c.info.rtpPortStart = base + v * 4;
        c.info.rtpPortEnd = c.info.rtpPortStart + 998;
        c.client.peer.sin_family = AF_INET;
        c.client.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in destination = c.client.peer;
        destination.sin_port = htons(static_cast<uint16_t>(receivers[v].rtpPort()));
        ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), 0);
        c.priv.sessions[0].payloadType = 96;
    }
    auto frame = nal_frame(0x41, 100);
    uint64_t serial = 1000;
    auto send_all = [&](std::vector<int> &results) {
        ++serial;
        results.clear();
        for (TestClient &c : clients) {
            const StreamFrame f{frame.data(), static_cast<int>(frame.size()), CODEC_ID_H264, 0, {1, 0}, serial, &c.video};
            results.push_back(rtp_send_frame(&c.client, &c.priv.sessions[0], 0, &c.video, f));
        }
    };
    auto rtcp_to = [&](TestClient &c, const std::vector<uint8_t> &packet) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(c.priv.sessions[0].serverRtcpPort));
        ASSERT_EQ(sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(packet.size()));
        close(fd);
        pollfd p{c.priv.sessions[0].rtcpFd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
    };
    std::vector<int> results;
    send_all(results); // every session joins the thread's wait
    EXPECT_EQ(results, std::vector<int>(kViewers, 0));
    for (TestClient &c : clients)
        c.client.lastRequestTime = 55;

    rtcp_to(clients[1], kReceiverReport);
    rtcp_to(clients[2], kBye);
    send_all(results);
    EXPECT_EQ(results, (std::vector<int>{0, 0, kRtpPeerLeft})) << "the BYE ends its own viewer's stream only";
    EXPECT_EQ(clients[0].client.lastRequestTime, 55) << "no report: no keep-alive";
    EXPECT_EQ(clients[1].client.lastRequestTime, 0) << "its report keeps it alive";

    // A report that comes after a frame's wait is taken at the following frame.
    rtcp_to(clients[0], kReceiverReport);
    send_all(results);
    EXPECT_EQ(clients[0].client.lastRequestTime, 0);
    for (UdpPair &r : receivers)
        r.drain(r.rtpFd(), 0);
}

} // namespace
