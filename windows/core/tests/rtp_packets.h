// Builds RTP packets for the frame assembly tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// Lays out the 12-byte fixed header in network byte order, then the payload. The second byte joins
// the marker bit to payload type 96, so a marked packet has 0xE0 there. The default first byte
// means version 2 without padding, extension or contributing sources; pass another to set those
// bits.
inline Bytes rtp_packet(std::uint16_t sequence, std::uint32_t time_stamp, bool marker, const Bytes &payload,
                        std::uint8_t first_byte = 0x80)
{
    Bytes packet = {first_byte,
                    static_cast<std::uint8_t>((marker ? 0x80 : 0) | 96),
                    static_cast<std::uint8_t>(sequence >> 8),
                    static_cast<std::uint8_t>(sequence),
                    static_cast<std::uint8_t>(time_stamp >> 24),
                    static_cast<std::uint8_t>(time_stamp >> 16),
                    static_cast<std::uint8_t>(time_stamp >> 8),
                    static_cast<std::uint8_t>(time_stamp),
                    0x12,
                    0x34,
                    0x56,
                    0x78};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Joins the parts in the order given; an empty list gives an empty result.
inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}
