// The receiving side of RTP for tests: packet and interleaved-stream parsers, UDP
// receivers on loopback, and H.264 / JPEG depacketisers that rebuild what a decoder takes.
#pragma once

#include <cstdint>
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
    UdpPair(const UdpPair &) = delete;
    UdpPair &operator=(const UdpPair &) = delete;
    int rtpPort() const { return port_; }
    int rtpFd() const { return rtp_; }
    int rtcpFd() const { return rtcp_; }
    // Datagrams waiting now or arriving within wait_ms of the last one.
    std::vector<std::vector<uint8_t>> drain(int fd, int wait_ms = 200);

private:
    int port_ = 0, rtp_ = -1, rtcp_ = -1;
};

// Reassembles H.264 access units (Annex B, 4-byte start codes) from RTP packets,
// closing a unit at each marker bit. false on a malformed packet or a sequence gap.
bool depacketise_h264(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &units,
                      std::string &error);

// Reassembles RFC 2435 frames (type 0/1, Q 255 tables in band) into JFIF pictures that
// a decoder takes. false on a malformed packet, a gap or a wrong fragment offset.
bool depacketise_jpeg(const std::vector<RtpPacket> &packets, std::vector<std::vector<uint8_t>> &pictures,
                      std::string &error);

} // namespace rtp_test
