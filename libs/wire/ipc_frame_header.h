// The 12-byte frame that may stand before a service message on a daemon's request socket:
// a little-endian magic 0x1ABCDEF1, a zero word and the payload's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint32_t kIpcFrameMagic = 0x1ABCDEF1;
inline constexpr std::size_t kIpcFrameHeaderSize = 12;

struct IpcFrameHeader {
    uint32_t magic;
    uint32_t reserved;
    uint32_t length;
};

static_assert(sizeof(IpcFrameHeader) == kIpcFrameHeaderSize);
static_assert(offsetof(IpcFrameHeader, length) == 8);

// Writes a frame header announcing length payload bytes.
void ipc_frame_header_encode(uint32_t length, std::span<uint8_t, kIpcFrameHeaderSize> out);
// Reads a frame header; false when the bytes do not start with the magic.
bool ipc_frame_header_decode(std::span<const uint8_t, kIpcFrameHeaderSize> in, IpcFrameHeader *header);
