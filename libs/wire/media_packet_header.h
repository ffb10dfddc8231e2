// The 32-byte little-endian header written before every frame on a stream connection of
// the video command socket. Encoded and decoded field by field, never by a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint16_t kMediaPacketMagic = 0xFFF0;
inline constexpr std::size_t kMediaPacketHeaderSize = 32;

struct MediaPacketHeader {
    uint16_t magic;
    uint16_t reserved0;
    uint32_t codec_id;
    uint16_t width;
    uint16_t height;
    uint8_t fps;
    uint8_t key_frame;
    uint16_t reserved1;
    uint32_t seconds;
    uint32_t microseconds;
    uint32_t sequence;
    uint32_t payload_size;
};

static_assert(sizeof(MediaPacketHeader) == kMediaPacketHeaderSize);
static_assert(offsetof(MediaPacketHeader, codec_id) == 4);
static_assert(offsetof(MediaPacketHeader, width) == 8);
static_assert(offsetof(MediaPacketHeader, height) == 10);
static_assert(offsetof(MediaPacketHeader, fps) == 12);
static_assert(offsetof(MediaPacketHeader, key_frame) == 13);
static_assert(offsetof(MediaPacketHeader, seconds) == 16);
static_assert(offsetof(MediaPacketHeader, microseconds) == 20);
static_assert(offsetof(MediaPacketHeader, sequence) == 24);
static_assert(offsetof(MediaPacketHeader, payload_size) == 28);

// Writes the header's wire form (the magic is written as given).
void media_packet_header_encode(const MediaPacketHeader &header, std::span<uint8_t, kMediaPacketHeaderSize> out);
// Reads a wire header; false when the magic is not 0xFFF0.
bool media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize> in, MediaPacketHeader *header);
