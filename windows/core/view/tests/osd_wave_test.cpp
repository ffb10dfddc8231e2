#include "view/osd_text.h"
#include "view/wave_buffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(OsdText, PlacementByPosition)
{
    struct Case {
        int position;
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
    SDK_OSDInfo osd{};
    osd.showText = osd.showText2 = osd.showCodec = osd.showResolution = osd.showFps = osd.showKbps = 1;
    std::memset(osd.text, 'a', 255);  // the longest texts the record holds
    std::memset(osd.text2, 'b', 255);
    std::vector<std::string> lines = osd_formatted_lines(osd, 1, 1920, 1080, 7.5, 2048.5);
    const std::vector<std::string> expected = {std::string(255, 'b'), std::string(255, 'a'), "H.264",
                                               "1920x1080", "07.50 fps", "2048.50 kbps"};
    EXPECT_EQ(lines, expected);

    osd.showText2 = osd.showFps = osd.showKbps = 0;
    std::strcpy(osd.text, "gate");
    EXPECT_EQ(osd_formatted_lines(osd, 0, 640, 360, 0, 0), (std::vector<std::string>{"gate", "MJPEG", "640x360"}));
    EXPECT_EQ(osd_static_lines(osd, 4, 640, 360)[1], "MPEG4");
}

TEST(OsdText, AtlasRateDigits)
{
    struct Case {
        double value;
        bool bitRate;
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
    EXPECT_EQ(pool.Take(), taken[3]);
    for (int index : taken)
        pool.Return(index);
    EXPECT_TRUE(pool.AllFree());
}

TEST(WaveOut, LongFramesAreSplitOverBuffers)
{
    using Chunks = std::vector<std::size_t>;
    EXPECT_EQ(WaveBufferPool::Chunks(0), Chunks{});
    EXPECT_EQ(WaveBufferPool::Chunks(3200), Chunks{3200});
    EXPECT_EQ(WaveBufferPool::Chunks(10000), Chunks{10000});
    EXPECT_EQ(WaveBufferPool::Chunks(25000), (Chunks{10000, 10000, 5000}));
}

} // namespace
