// The receiver report the TCP and UDP receivers send for each media: a 32-byte receiver
// report (keep-alive) and, on close, the same followed by an 8-byte BYE.
#pragma once

#include <cstdint>
#include <span>

inline constexpr int kRtcpReportBytes = 32;       // the receiver report alone
inline constexpr int kRtcpReportByeBytes = 40;    // report and BYE
inline constexpr int kInterleavedReportMax = 4 + kRtcpReportByeBytes;

class RtcpReport {
public:
    // Own SSRCs and the report's middle word are made from the tick count (ms) now.
    explicit RtcpReport(std::uint32_t tick_ms);

    // The template with `own` as sender and `source` as the reported SSRC (both as they
    // go on the wire: `source` exactly as taken from the RTP header).
    std::span<const std::uint8_t, kRtcpReportByeBytes> Fill(std::uint32_t own, const std::uint8_t source[4]);

    // The first `bytes` (32 or 40) framed as an interleaved packet on `channel`: "$",
    // channel, length big-endian, the bytes. Servers other than the camera read anything
    // else in the RTSP connection as a request.
    std::span<const std::uint8_t> Framed(int channel, int bytes, std::uint32_t own, const std::uint8_t source[4]);

    std::uint32_t ownVideoSsrc = 0;
    std::uint32_t ownAudioSsrc = 0;

private:
    std::uint8_t template_[kRtcpReportByeBytes] = {};
    std::uint8_t framed_[kInterleavedReportMax] = {};
};

// The SSRC field of an RTP packet (bytes 8..11) as it came, or false when too short.
bool rtp_source_ssrc(const std::uint8_t *packet, int length, std::uint8_t out[4]);
