/*
 * Checks that a row of blue-green-red-alpha pixels is packed into the bit layout a surface's
 * colour masks describe, and that unsupported depths are refused. Each case packs the same two
 * pixels and compares them as whole numbers.
 */
#include "pixel_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(PixelFormat, PacksIntoTheSurfaceLayout)
{
    // Orange (red 255, green 128, blue 0) and a blue-grey, as blue-green-red-alpha.
    const std::uint8_t bgra[8] = {0, 128, 255, 0, 200, 100, 50, 0};
    struct Case {
        const char *name;
        SurfaceFormat format;
        // Orange in 5-6-5: red 255 becomes 31, green 128 becomes 32, and 31 << 11 | 32 << 5 is
        // 0xFC00.
        std::vector<std::uint32_t> expected;
    } cases[] = {
        {"32-bit 8-8-8", {32, 0xFF0000, 0x00FF00, 0x0000FF}, {0xFF8000, 0x3264C8}},
        {"32-bit red and blue swapped", {32, 0x0000FF, 0x00FF00, 0xFF0000}, {0x0080FF, 0xC86432}},
        {"16-bit 5-6-5", {16, 0xF800, 0x07E0, 0x001F}, {0xFC00, 0x3339}},
        {"16-bit 5-5-5", {16, 0x7C00, 0x03E0, 0x001F}, {0x7E00, 0x1999}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(surface_format_supported(c.format)) << c.name;
        const std::size_t bytes = static_cast<std::size_t>(c.format.bitsPerPixel / 8);
        std::vector<std::uint8_t> out(2 * bytes + 4, 0xEE); // the guard bytes after the row stay
        pack_row(bgra, out.data(), 2, c.format);
        for (std::size_t i = 0; i < 2; ++i) {
            // Cleared first, since a 16-bit pixel fills only two of the four bytes.
            std::uint32_t value = 0;
            std::memcpy(&value, out.data() + i * bytes, bytes);
            EXPECT_EQ(value, c.expected[i]) << c.name << " pixel " << i;
        }
        EXPECT_EQ(out[2 * bytes], 0xEE) << c.name << ": written past the row";
    }
    EXPECT_FALSE(surface_format_supported({8, 0, 0, 0}));
    EXPECT_FALSE(surface_format_supported({24, 0xFF0000, 0xFF00, 0xFF}));
}

} // namespace
