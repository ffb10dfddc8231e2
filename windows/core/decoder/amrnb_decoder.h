// AMR-NB (one frame in the storage layout, mode byte first) to 160 16-bit samples through
// opencore-amr.
#pragma once

#include "decoder.h"

class CAMRNBDecoder : public CIDecoder {
public:
    ~CAMRNBDecoder() override { Close(); }
    long Open(const SDK_FrameInfo *first) override;
    int Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out) override;
    int Convert(std::uint8_t *, int, int) override { return 0; }
    void Close() override;

private:
    void *state_ = nullptr;
};
