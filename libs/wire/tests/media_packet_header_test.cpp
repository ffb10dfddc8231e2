// The frame header written before every frame on a stream connection.
#include "media_packet_header.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(MediaPacketHeader, BytesAreLittleEndianAtFixedOffsets)
{
    MediaPacketHeader h{};
    h.magic = kMediaPacketMagic;
    h.codec_id = 33;
    h.width = 1920;
    h.height = 1080;
    h.fps = 25;
    h.key_frame = 1;
    // Four different bytes, so that a wrong byte order cannot give the expected result by chance.
    h.seconds = 0x01020304;
    h.microseconds = 999999;
    h.sequence = 0xA0B0C0D0;
    // 70000 is 0x11170 and needs more than 16 bits, so a size cut to two bytes would show.
    h.payload_size = 70000;
    std::array<uint8_t, 32> out{};
    // The filling exposes any byte the encoder skips: the reserved fields must come out as written
    // zeros.
    out.fill(0xEE);
    media_packet_header_encode(h, out);
    const std::array<uint8_t, 32> expected = {
        0xF0, 0xFF, 0x00, 0x00,             // magic, reserved
        0x21, 0x00, 0x00, 0x00,             // codec id 33
        0x80, 0x07, 0x38, 0x04,             // 1920, 1080
        0x19, 0x01, 0x00, 0x00,             // fps 25, key, reserved
        0x04, 0x03, 0x02, 0x01,             // seconds
        0x3F, 0x42, 0x0F, 0x00,             // microseconds 999999
        0xD0, 0xC0, 0xB0, 0xA0,             // sequence
        0x70, 0x11, 0x01, 0x00,             // payload size 70000
    };
    EXPECT_EQ(out, expected);

    MediaPacketHeader back{};
    EXPECT_TRUE(media_packet_header_decode(out, &back));
    // Comparing raw memory works because the struct has no padding: its field sizes add up to its
    // 32 bytes.
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
    // Clearing the low byte turns 0xFFF0 into 0xFF00.
    out[0] = 0;
    EXPECT_FALSE(media_packet_header_decode(out, &back)) << "a reader out of step sees no magic";
}

} // namespace
