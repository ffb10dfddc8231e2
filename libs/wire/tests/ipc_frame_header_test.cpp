/*
 * Pins the exact wire bytes of a frame header, reads them back, and checks that a text request of
 * the same length is refused.
 */
#include "ipc_frame_header.h"

#include <array>
#include <gtest/gtest.h>

TEST(IpcFrameHeader, WireBytesAreLittleEndianAndRoundTrip)
{
    std::array<uint8_t, kIpcFrameHeaderSize> bytes{};
    ipc_frame_header_encode(2000, bytes);
    // 2000 is 0x07D0, so 0xD0 comes first at offset 8.
    const std::array<uint8_t, kIpcFrameHeaderSize> expected{0xF1, 0xDE, 0xBC, 0x1A, 0, 0, 0, 0, 0xD0, 0x07, 0, 0};
    EXPECT_EQ(bytes, expected);

    IpcFrameHeader header{};
    ASSERT_TRUE(ipc_frame_header_decode(bytes, &header));
    EXPECT_EQ(header.length, 2000u);
    EXPECT_EQ(header.reserved, 0u);
}

TEST(IpcFrameHeader, PlainTextIsNotAFrame)
{
    const char text[] = "MEDIA: QUERY";
    std::array<uint8_t, kIpcFrameHeaderSize> bytes{};
    // The text has exactly 12 characters, so the copy fills the header and leaves out the closing
    // NUL.
    std::copy(text, text + kIpcFrameHeaderSize, bytes.begin());
    IpcFrameHeader header{};
    EXPECT_FALSE(ipc_frame_header_decode(bytes, &header));
}
