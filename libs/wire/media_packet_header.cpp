/*
 * Copies the media header field by field between the struct and its 32 wire bytes. Both directions
 * spell out the same offsets, so a field moved in one must be moved in the other.
 */
#include "media_packet_header.h"

#include "byte_order.h"

void media_packet_header_encode(const MediaPacketHeader &h, std::span<uint8_t, kMediaPacketHeaderSize> out)
{
    uint8_t *p = out.data();
    store_le16(p + 0, h.magic);
    store_le16(p + 2, h.reserved0);
    store_le32(p + 4, h.codec_id);
    store_le16(p + 8, h.width);
    store_le16(p + 10, h.height);
    p[12] = h.fps;
    p[13] = h.key_frame;
    store_le16(p + 14, h.reserved1);
    store_le32(p + 16, h.seconds);
    store_le32(p + 20, h.microseconds);
    store_le32(p + 24, h.sequence);
    store_le32(p + 28, h.payload_size);
}

bool media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize> in, MediaPacketHeader *h)
{
    const uint8_t *p = in.data();
    h->magic = load_le16(p + 0);
    h->reserved0 = load_le16(p + 2);
    h->codec_id = load_le32(p + 4);
    h->width = load_le16(p + 8);
    h->height = load_le16(p + 10);
    h->fps = p[12];
    h->key_frame = p[13];
    h->reserved1 = load_le16(p + 14);
    h->seconds = load_le32(p + 16);
    h->microseconds = load_le32(p + 20);
    h->sequence = load_le32(p + 24);
    h->payload_size = load_le32(p + 28);
    // Only the magic is judged. The other fields are already written when this gives false, so a
    // filled struct does not mean a valid header.
    return h->magic == kMediaPacketMagic;
}
