// The H.264 parameter-set block: what the video side keeps as an H.264 encoder's
// configuration and sends as the codec reply of an H.264 stream. A 32-bit little-endian
// length, the SPS, a 32-bit little-endian length, the PPS; at most 256 bytes in all.
// Read here once, with one set of bounds, by every side that meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kParameterSetBlockMax = 256;

struct ParameterSets {
    std::span<const uint8_t> sps; // views into the block read
    std::span<const uint8_t> pps;
};

enum class ParameterSetBlockRead {
    Block,      // both sets found, each non-empty and within the block
    Incomplete, // the lengths ask for more bytes than `bytes` holds (yet)
    Invalid,    // a length of 0, or lengths beyond the block's 256 bytes
};

// Reads the block at the start of `bytes` (trailing bytes are ignored); `sets` is written
// only for Block.
ParameterSetBlockRead parameter_set_block_read(std::span<const uint8_t> bytes, ParameterSets *sets);
