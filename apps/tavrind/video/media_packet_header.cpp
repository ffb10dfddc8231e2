/*
 * Converts a packet header between its struct and a little-endian byte layout, byte by byte, so
 * neither host byte order nor struct padding reaches the stream. Encode and decode share the same
 * offsets, so a field moved in one must move in the other.
 */
#include "media_packet_header.h"

namespace {

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before its shift: as a promoted int, a top byte of 0x80 or more would
    // not fit after << 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

void media_packet_header_encode(const MediaPacketHeader &h, std::span<uint8_t, kMediaPacketHeaderSize> out)
{
    uint8_t *p = out.data();
    put16(p + 0, h.magic);
    put16(p + 2, h.reserved0);
    put32(p + 4, h.codec_id);
    put16(p + 8, h.width);
    put16(p + 10, h.height);
    p[12] = h.fps;
    p[13] = h.key_frame;
    put16(p + 14, h.reserved1);
    put32(p + 16, h.seconds);
    put32(p + 20, h.microseconds);
    put32(p + 24, h.sequence);
    put32(p + 28, h.payload_size);
}

bool media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize> in, MediaPacketHeader *h)
{
    const uint8_t *p = in.data();
    h->magic = get16(p + 0);
    h->reserved0 = get16(p + 2);
    h->codec_id = get32(p + 4);
    h->width = get16(p + 8);
    h->height = get16(p + 10);
    h->fps = p[12];
    h->key_frame = p[13];
    h->reserved1 = get16(p + 14);
    h->seconds = get32(p + 16);
    h->microseconds = get32(p + 20);
    h->sequence = get32(p + 24);
    h->payload_size = get32(p + 28);
    // The fields are already overwritten when this is false, so the result must be tested before
    // they are used.
    return h->magic == kMediaPacketMagic;
}
