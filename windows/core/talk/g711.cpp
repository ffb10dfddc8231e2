/*
 * Scales captured talk-back samples and codes them for the camera, keeping no state between calls.
 * talk_apply_volume works on linear samples, so it has to run before talk_encode_block, which
 * turns the block into its wire form. Both G.711 encoders clip the magnitude and pack sign,
 * segment and four mantissa bits into one byte.
 */
#include "g711.h"

#include "VexaSDK.h"

#include <cstdlib>

namespace {

// Plus the mu-law bias of 132 this is 32767, so a biased magnitude stays within 15 bits.
constexpr int kClip = 32635;

// The segment (exponent) of a magnitude: the position of its highest set bit above bit 7.
int segment_of(int magnitude)
{
    int segment = 0;
    for (int value = magnitude >> 8; value != 0 && segment < 7; value >>= 1)
        ++segment;
    return segment;
}

std::int16_t sample_at(const std::vector<std::uint8_t> &block, std::size_t i)
{
    return static_cast<std::int16_t>(block[2 * i] | block[2 * i + 1] << 8);
}

} // namespace

std::uint8_t g711_alaw_encode(std::int16_t sample)
{
    int value = sample;
    int sign = value >= 0 ? 0x80 : 0;
    int magnitude = value >= 0 ? value : -value - 1; // A-law codes -1 as the smallest negative step
    if (magnitude > kClip)
        magnitude = kClip;
    std::uint8_t code;
    if (magnitude >= 256) {
        // 1000 gives segment 2 and mantissa 15; 0x2F with the sign bit is 0xAF, sent as 0xFA.
        int segment = segment_of(magnitude);
        code = static_cast<std::uint8_t>(segment << 4 | (magnitude >> (segment + 3) & 0x0F));
    } else {
        code = static_cast<std::uint8_t>(magnitude >> 4);
    }
    return static_cast<std::uint8_t>((code | sign) ^ 0x55); // even bits inverted: 0xD5 / 0x55
}

std::uint8_t g711_ulaw_encode(std::int16_t sample)
{
    constexpr int kBias = 132;
    int value = sample;
    int sign = value < 0 ? 0x80 : 0;
    int magnitude = value < 0 ? -value : value;
    if (magnitude > kClip)
        magnitude = kClip;
    magnitude += kBias;
    // 1000 is 1132 with the bias: segment 3, mantissa 1, and 0x31 inverted is 0xCE.
    int segment = segment_of(magnitude) ;
    int mantissa = magnitude >> (segment + 3) & 0x0F;
    return static_cast<std::uint8_t>(~(sign | segment << 4 | mantissa));
}

void talk_apply_volume(std::span<std::int16_t> samples, int volumePercent)
{
    const float factor = static_cast<float>(volumePercent) * 0.01f;
    for (std::int16_t &sample : samples) {
        float scaled = static_cast<float>(sample) * factor;
        // Clipped before the cast, since converting an out-of-range float to an integer is
        // undefined.
        if (scaled >= 32767.0f)
            sample = 32767;
        else if (scaled <= -32768.0f)
            sample = -32768;
        else
            sample = static_cast<std::int16_t>(scaled);
    }
}

void talk_encode_block(int codec, std::vector<std::uint8_t> &block)
{
    std::size_t samples = block.size() / 2;
    if (codec == SDK_CODEC_L16) {
        for (std::size_t i = 0; i < samples; ++i)
            std::swap(block[2 * i], block[2 * i + 1]);
        return;
    }
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t sample = sample_at(block, i);
        // Writing at i never overtakes the read at 2 * i, so no second buffer is needed.
        block[i] = codec == SDK_CODEC_G711A ? g711_alaw_encode(sample) : g711_ulaw_encode(sample);
    }
    block.resize(samples);
}
