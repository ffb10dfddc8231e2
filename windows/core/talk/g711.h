// The talk-back audio path: the gain on captured 16-bit samples and the G.711 A-law and
// mu-law encodings (ITU-T G.711) the camera's loudspeaker takes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

std::uint8_t g711_alaw_encode(std::int16_t sample);
std::uint8_t g711_ulaw_encode(std::int16_t sample);

// Each sample times volume percent (as a single-precision factor), clipped to 16 bits and
// truncated toward zero.
void talk_apply_volume(std::span<std::int16_t> samples, int volumePercent);

// Encodes a captured block (little-endian 16-bit samples) in place for `codec`
// (SDK_CodecType): L16 is swapped to network byte order, A-law and mu-law (any other
// codec) halve the length.
void talk_encode_block(int codec, std::vector<std::uint8_t> &block);
