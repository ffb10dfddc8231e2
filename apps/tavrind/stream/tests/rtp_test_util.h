// Helpers of the RTP tests: a client with its RTSP state, UDP receivers on loopback,
// an RTP parser and an RFC 6184 / RFC 2435 depacketiser.
#pragma once

#include "protocol_rtsp.h"
#include "stream_types.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace rtp_test {

struct RtpPacket {
    int version = 0;
    bool marker = false;
    int payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint8_t> payload;
    int channel = -1; // interleaved channel, -1 over UDP
};

// Parses one RTP packet (header without CSRC or extension).
RtpPacket parse_rtp(std::span<const uint8_t> bytes);
// Parses an interleaved byte stream ('$', channel, length, packet)...; false when the
// stream is not a whole number of well-formed frames.
bool parse_interleaved(std::span<const uint8_t> stream, std::vector<RtpPacket> &out);

// A UDP socket pair (RTP port even, RTCP port + 1) bound on 127.0.0.1.
class UdpPair {
public:
    UdpPair();
    ~UdpPair();
    int rtpPort() const { return port_; }
    int rtpFd() const { return rtp_; }
    int rtcpFd() const { return rtcp_; }
    // Datagrams waiting now or arriving within wait_ms of the last one.
    std::vector<std::vector<uint8_t>> drain(int fd, int wait_ms = 200);

private:
    int port_ = 0, rtp_ = -1, rtcp_ = -1;
};

// A client of a profile with its RtspPrivate and server block, as the profile thread
// holds it.
struct TestClient {
    TestClient();
    ~TestClient();
    StreamInfo info{};
    ClientNode client{};
    RtspPrivate priv{};
    StreamTrack video{};
    StreamTrack audio{};
    // Sends one frame of the track (0 video, 1 audio) with the time stamp.
    int send(int track, std::span<const uint8_t> frame, uint32_t seconds, uint32_t microseconds);
};

// Reassembles H.264 access units (Annex B, 4-byte start codes) from RTP packets,
// closing a unit at each marker bit. false on a malformed packet or a sequence gap.
bool depacketise_h264(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &units,
                      std::string &error);

// Reassembles RFC 2435 frames (type 0/1, Q 255 tables in band) into JFIF pictures that
// a decoder takes. false on a malformed packet, a gap or a wrong fragment offset.
bool depacketise_jpeg(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &pictures,
                      std::string &error);

// An Annex-B stream of `count` pictures of the software H.264 encoder, one per entry.
std::vector<std::vector<uint8_t>> encode_h264(int width, int height, int count, int gop, int kbps);
std::vector<uint8_t> encode_jpeg_picture(int width, int height, int frame, int quality);

// Starts a process, returns its pid.
int spawn(const std::vector<std::string> &argv, const std::string &output_file);

} // namespace rtp_test
