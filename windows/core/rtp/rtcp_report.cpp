#include "rtcp_report.h"

#include <cstring>

namespace {

void put_be32(std::uint8_t *at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

} // namespace

RtcpReport::RtcpReport(std::uint32_t tick_ms)
{
    // Two SSRCs a process is unlikely to repeat: the tick in the top bit and the tick again
    // (the second read may differ from the first).
    ownVideoSsrc = (tick_ms << 31) | tick_ms;
    ownAudioSsrc = (tick_ms << 31) | (tick_ms + 1);
    std::uint8_t *t = template_;
    t[0] = 0x81; // version 2, one report block
    t[1] = 0xC9; // receiver report
    t[2] = 0;
    t[3] = 7;
    // Bytes 16..19: a fixed value that only has to look like a sequence number, least
    // significant byte first.
    std::uint32_t highest = tick_ms % 20000 + 10000;
    for (int i = 0; i < 4; ++i)
        t[16 + i] = static_cast<std::uint8_t>(highest >> (8 * i));
    t[32] = 0x81; // version 2, one source
    t[33] = 0xCB; // BYE
    t[34] = 0;
    t[35] = 1;
}

std::span<const std::uint8_t, kRtcpReportByeBytes> RtcpReport::Fill(std::uint32_t own, const std::uint8_t source[4])
{
    put_be32(template_ + 4, own);
    std::memcpy(template_ + 8, source, 4);
    put_be32(template_ + 36, own);
    return std::span<const std::uint8_t, kRtcpReportByeBytes>(template_, kRtcpReportByeBytes);
}

std::span<const std::uint8_t> RtcpReport::Framed(int channel, int bytes, std::uint32_t own, const std::uint8_t source[4])
{
    Fill(own, source);
    framed_[0] = '$';
    framed_[1] = static_cast<std::uint8_t>(channel);
    framed_[2] = 0;
    framed_[3] = static_cast<std::uint8_t>(bytes);
    std::memcpy(framed_ + 4, template_, static_cast<std::size_t>(bytes));
    return std::span<const std::uint8_t>(framed_, static_cast<std::size_t>(4 + bytes));
}

bool rtp_source_ssrc(const std::uint8_t *packet, int length, std::uint8_t out[4])
{
    if (packet == nullptr || length < 12)
        return false;
    std::memcpy(out, packet + 8, 4);
    return true;
}
