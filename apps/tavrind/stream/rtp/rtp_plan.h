// The packets of one frame, worked out once and shared by every viewer of the frame: each
// packet is a slice of the frame behind a short payload prefix (an FU-A indicator and
// header, or none), with its marker. A viewer adds only its own 12-byte RTP header
// (sequence number, time stamp, SSRC), so the frame is neither copied nor scanned again
// per viewer.
#pragma once

#include <cstdint>
#include <vector>

struct RtpPlanPacket {
    uint32_t offset;  // of the slice in the frame
    uint16_t length;  // of the slice
    uint8_t prefix[2];
    uint8_t prefixLength;
    bool marker;
    int payloadLength() const { return prefixLength + length; }
};

struct RtpPlan {
    std::vector<RtpPlanPacket> packets;
};
