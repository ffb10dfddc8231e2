/*
 * Converts the frame header between its struct and 12 little-endian bytes, with both directions
 * using the fixed offsets 0, 4 and 8.
 */
#include "ipc_frame_header.h"

#include "byte_order.h"

void ipc_frame_header_encode(uint32_t length, std::span<uint8_t, kIpcFrameHeaderSize> out)
{
    store_le32(out.data(), kIpcFrameMagic);
    store_le32(out.data() + 4, 0);
    store_le32(out.data() + 8, length);
}

bool ipc_frame_header_decode(std::span<const uint8_t, kIpcFrameHeaderSize> in, IpcFrameHeader *header)
{
    header->magic = load_le32(in.data());
    header->reserved = load_le32(in.data() + 4);
    header->length = load_le32(in.data() + 8);
    // The fields are filled in even when the magic is wrong, and a nonzero reserved word is not
    // refused.
    return header->magic == kIpcFrameMagic;
}
