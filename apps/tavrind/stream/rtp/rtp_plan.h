// The packets of one frame, worked out once and shared by every viewer of the frame: each
// packet is a payload prefix kept in the plan (an FU-A indicator and header, a JPEG main
// header with its tables, an AAC AU header, a byte-swapped L16 chunk, or none) followed by
// a slice of the frame, with its marker. A viewer adds only its own 12-byte RTP header
// (sequence number, time stamp, SSRC), so the frame is neither copied nor scanned again
// per viewer.
#pragma once

#include <cstdint>
#include <vector>

struct RtpPlanPacket {
    uint32_t offset;       // of the slice in the frame
    uint32_t length;       // of the slice
    uint32_t prefixOffset; // of the prefix in RtpPlan::prefixes
    uint16_t prefixLength;
    bool marker;
    int payloadLength() const { return static_cast<int>(prefixLength + length); }
};

struct RtpPlan {
    std::vector<RtpPlanPacket> packets;
    std::vector<uint8_t> prefixes;

    void clear()
    {
        packets.clear();
        prefixes.clear();
    }
    // Appends a packet: `prefix_length` bytes of `prefix` (kept in the plan) then the
    // slice [offset, offset + length) of the frame.
    void add(uint32_t offset, uint32_t length, const uint8_t *prefix, uint16_t prefix_length, bool marker)
    {
        packets.push_back({offset, length, static_cast<uint32_t>(prefixes.size()), prefix_length, marker});
        if (prefix_length > 0)
            prefixes.insert(prefixes.end(), prefix, prefix + prefix_length);
    }
    const uint8_t *prefix(const RtpPlanPacket &packet) const { return prefixes.data() + packet.prefixOffset; }
};
