/*
 * Checks the text overlay's layout arithmetic and the bookkeeping of sound playback without a
 * window or a device. Most tests walk a table of inputs and expected results and stream the input
 * into the failure message, so a failing row can be told from its neighbours. The overlay tests go
 * from placement through line texts and style to pixel position and rate digits. The sound tests
 * cover the volume word, then the buffer pool, whose free list carries state from one step to the
 * next.
 */
#include "osd_text.h"
#include "wave_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(OsdText, PlacementByPosition)
{
    struct Case {
        int position;
        // Position 4 gets the same corner as 10, bottom right: it does not fall back to the top
        // left of position 0.
        bool right, bottom;
    } cases[] = {{0, false, false}, {2, true, false}, {8, false, true}, {10, true, true}, {4, true, true}};
    for (const Case &c : cases) {
        OsdPlacement p = osd_placement(c.position);
        EXPECT_EQ(p.right, c.right) << c.position;
        EXPECT_EQ(p.bottom, c.bottom) << c.position;
    }
}

TEST(OsdText, LinesInBlockOrderAndLongTextsWhole)
{
    // Value-initialised, so every flag starts at 0 and the 255 letters written below are still
    // followed by a zero byte.
    SDK_OSDInfo osd{};
    osd.showText = osd.showText2 = osd.showCodec = osd.showResolution = osd.showFps = osd.showKbps = 1;
    std::memset(osd.text, 'a', 255);  // the longest texts the record holds
    std::memset(osd.text2, 'b', 255);
    std::vector<std::string> lines = osd_formatted_lines(osd, 1, 1920, 1080, 7.5, 2048.5);
    // The second text stands above the first. The frame rate is padded to two whole digits, so 7.5
    // reads 07.50.
    const std::vector<std::string> expected = {std::string(255, 'b'), std::string(255, 'a'), "H.264",
                                               "1920x1080", "07.50 fps", "2048.50 kbps"};
    EXPECT_EQ(lines, expected);

    // With their flags off the two rates add no line, so the zeros passed for them below never
    // show.
    osd.showText2 = osd.showFps = osd.showKbps = 0;
    std::strcpy(osd.text, "gate");
    EXPECT_EQ(osd_formatted_lines(osd, 0, 640, 360, 0, 0), (std::vector<std::string>{"gate", "MJPEG", "640x360"}));
    // Index 1 is the codec line, because the first text takes index 0 while the second text is
    // switched off.
    EXPECT_EQ(osd_static_lines(osd, 4, 640, 360)[1], "MPEG4");
}

TEST(OsdText, StyleByFontHeight)
{
    SDK_OSDInfo osd{};
    osd.textColour = 0xFF0000;
    osd.backColour = 0;
    osd.position = 2;
    struct Case {
        // Height 11 lies between two known heights and yields 0 for both sizes; it is not rounded
        // to a neighbour.
        int fontHeight, pointSize, texture;
    } cases[] = {{8, 8, 256}, {10, 12, 512}, {12, 16, 512}, {14, 28, 1024}, {16, 36, 1024}, {11, 0, 0}};
    for (const Case &c : cases) {
        // Only the height changes from row to row; colour and position have to come through
        // untouched.
        osd.fontHeight = c.fontHeight;
        TextStyle style = text_style(osd, false);
        EXPECT_EQ(style.pointSize, c.pointSize) << c.fontHeight;
        EXPECT_EQ(style.textureWidth, c.texture) << c.fontHeight;
        EXPECT_EQ(style.textColour, 0xFF0000);
        EXPECT_EQ(style.position, 2);
    }
    // While an analysis entry is active the text is the default style whatever the caller set.
    TextStyle analysis = text_style(osd, true);
    // The record still holds height 11 from the last row, so a size of 28 can't have come from it.
    EXPECT_STREQ(analysis.face, "Arial");
    EXPECT_EQ(analysis.pointSize, 28);
    EXPECT_EQ(analysis.textureWidth, 1024);
    EXPECT_EQ(analysis.textColour, 255);
    EXPECT_EQ(analysis.background, kOsdTransparentBack);
    EXPECT_EQ(analysis.position, 10);
    EXPECT_FALSE(text_style(osd, false) == analysis);
}

TEST(OsdText, BlockStartsAtItsCorner)
{
    // Two lines of 30 pixels in a 640 × 480 client area: "a\nb\n\n" has three line feeds.
    struct Case {
        // On the right, x is 640 - 20 - 100 = 520. At the bottom, three line feeds of 30 pixels
        // take 90, and 480 - 5 + 30 - 90 gives 415.
        int position, x, y;
    } cases[] = {{0, 5, 5}, {2, 640 - 20 - 100, 5}, {8, 5, 480 - 5 + 30 - 90}, {10, 520, 415}, {4, 520, 415}};
    for (const Case &c : cases) {
        EXPECT_EQ(text_line_x(c.position, 640, 100), c.x) << c.position;
        EXPECT_EQ(text_block_y(c.position, 480, 30, 3), c.y) << c.position;
    }
}

TEST(OsdText, AtlasRateDigits)
{
    struct Case {
        double value;
        bool bitRate;
        // The digit count is fixed: two whole digits for frames and four for kilobits. Larger
        // values lose their leading digits, so 120 shows as 20.00 and 12000 as 2000.00.
        const char *glyphs;
    } cases[] = {
        {25, false, "25.00"},     {7.5, false, "07.50"},     {120, false, "20.00"},
        {2048.5, true, "2048.50"}, {512, true, "0512.00"}, {12000, true, "2000.00"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bitRate ? kbps_glyphs(c.value) : fps_glyphs(c.value), c.glyphs) << c.value;
}

TEST(WaveOut, VolumeWord)
{
    struct Case {
        int volume;
        // 50 gives 32767.5, cut to 0x7FFF; 1 gives 655.35, cut to 0x028F. Each half of the word
        // repeats that value.
        std::uint32_t word;
    } cases[] = {{100, 0xFFFFFFFFu}, {50, 0x7FFF7FFFu}, {0, 0}, {1, 0x028F028Fu}};
    for (const Case &c : cases)
        EXPECT_EQ(wave_volume_word(c.volume), c.word) << c.volume;
}

TEST(WaveOut, PoolDropsWhenAllBuffersAreWithTheDevice)
{
    WaveBufferPool pool;
    std::vector<int> taken;
    for (int i = 0; i < WaveBufferPool::kBuffers; ++i)
        taken.push_back(pool.Take());
    EXPECT_EQ(pool.Take(), -1); // all ten with the device: the frame is dropped
    pool.Return(taken[3]);
    pool.Return(taken[3]); // a buffer returned twice is listed once
    EXPECT_EQ(pool.FreeCount(), 1u);
    // The list holds just this one index, so the next taker must get it.
    EXPECT_EQ(pool.Take(), taken[3]);
    // All ten are out again here, so one return for each index fills the pool.
    for (int index : taken)
        pool.Return(index);
    EXPECT_TRUE(pool.AllFree());
}

TEST(WaveOut, LongFramesAreSplitOverBuffers)
{
    using Chunks = std::vector<std::size_t>;
    EXPECT_EQ(WaveBufferPool::Chunks(0), Chunks{});
    EXPECT_EQ(WaveBufferPool::Chunks(3200), Chunks{3200});
    // A frame of exactly one buffer must not leave an empty second chunk.
    EXPECT_EQ(WaveBufferPool::Chunks(10000), Chunks{10000});
    EXPECT_EQ(WaveBufferPool::Chunks(25000), (Chunks{10000, 10000, 5000}));
}

} // namespace
