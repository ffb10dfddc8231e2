/*
 * Expands each A-law byte into one 16-bit sample in the host's byte order, doubling the length.
 */
#include "alaw_decoder.h"

#include <cstring>

std::int16_t alaw_to_linear(std::uint8_t byte)
{
    // A-law is sent with its even bits inverted. Byte 0x2A becomes 0x7F: negative, segment 7,
    // mantissa 15, so 1920 + 64 + 2048 gives -4032.
    std::uint8_t a = byte ^ 0x55;
    bool positive = (a & 0x80) != 0;
    int m = a & 0x7F;
    int segment = m >> 4;
    int mantissa = m & 0x0F;
    int magnitude = segment == 0 ? 2 * mantissa + 1 : (mantissa << segment) | (1 << (segment - 1)) | (1 << (segment + 4));
    return static_cast<std::int16_t>(positive ? magnitude : -magnitude);
}

int CALAWDecoder::Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out)
{
    // A refused frame leaves the output and its length untouched.
    if (in->lLen < 0 || 2 * in->lLen > out->lLen)
        return 1;
    auto *samples = const_cast<std::uint8_t *>(out->pBuf);
    for (int i = 0; i < in->lLen; ++i) {
        std::int16_t sample = alaw_to_linear(in->pBuf[i]);
        std::memcpy(samples + 2 * i, &sample, 2);
    }
    out->lLen = 2 * in->lLen;
    return 0;
}
