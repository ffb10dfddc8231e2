#include "amrnb_decoder.h"

#include <opencore-amrnb/interf_dec.h>

#include <cstring>

namespace {

constexpr int kSamples = 160;
// Bytes of one frame in the storage layout by mode (the byte after the mode byte's).
constexpr int kFrameBytes[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 1, 1, 1, 1, 1, 1, 1};

} // namespace

long CAMRNBDecoder::Open(const SDK_FrameInfo *)
{
    Close();
    state_ = Decoder_Interface_init();
    return state_ != nullptr ? 0 : kDecoderFailed;
}

int CAMRNBDecoder::Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out)
{
    if (state_ == nullptr || in->lLen < 1 || out->lLen < 2 * kSamples)
        return 1;
    // The decoder reads as many bytes as the mode byte announces: a shorter frame is
    // padded with zeros rather than read past its end.
    std::uint8_t frame[32] = {};
    int needed = kFrameBytes[(in->pBuf[0] >> 3) & 0x0F];
    std::memcpy(frame, in->pBuf, static_cast<std::size_t>(in->lLen < needed ? in->lLen : needed));
    short samples[kSamples];
    Decoder_Interface_Decode(state_, frame, samples, 0);
    std::memcpy(const_cast<std::uint8_t *>(out->pBuf), samples, sizeof samples);
    out->lLen = 2 * kSamples;
    return 0;
}

void CAMRNBDecoder::Close()
{
    if (state_ != nullptr)
        Decoder_Interface_exit(state_);
    state_ = nullptr;
}
