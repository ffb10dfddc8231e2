// G.711 A-law to 16-bit linear samples at the 13-bit scale (-4032..4032).
#pragma once

#include "decoder.h"

class CALAWDecoder : public CIDecoder {
public:
    long Open(const SDK_FrameInfo *) override { return 0; }
    int Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out) override;
    int Convert(std::uint8_t *, int, int) override { return 0; }
    void Close() override {}
};

// One A-law byte as a linear sample.
std::int16_t alaw_to_linear(std::uint8_t byte);
