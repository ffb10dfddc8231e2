// The text rasteriser with a real TrueType font: sizes, date and time glyphs, pixel
// conversion and the placement of the items.
#include "ftb_raster.h"
#include "zosd_overlay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Follows the rasteriser through its stages: ftb_init takes a font and five pixel sizes, the date,
// time and text calls choose an item's glyphs, ftb_draw_picture turns them into a bitmap, and
// ftb_layout places the finished items. The Raster fixture wraps each of its tests in ftb_init and
// ftb_exit, while RasterSizes makes those calls itself. The pixel, layout and size-index tests
// need no font. Here the first readable of two fonts is chosen, or null when neither is there,
// which the tests using a font turn into a failure.
const char *font_file() {
    for (const char *f : {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
        if (access(f, R_OK) == 0) return f;
    return nullptr;
}

// Taking the array by reference makes the compiler insist on exactly five sizes. The fallback
// string keeps a null pointer away from the %s conversion.
FtbConfig config_with(const int (&sizes)[5]) {
    FtbConfig c{};
    std::snprintf(c.font_path, sizeof c.font_path, "%s", font_file() ? font_file() : "");
    c.max_chars = 32;
    std::copy(sizes, sizes + 5, c.sizes);
    return c;
}

class Raster : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(font_file(), nullptr) << "no font: install fonts-wqy-microhei or fonts-dejavu-core";
        // Expected dates and times are written in UTC; the machine's own zone could shift the hour
        // or even the day.
        setenv("TZ", "UTC", 1);
        const FtbConfig c = config_with({13, 15, 20, 28, 36});
        ASSERT_EQ(ftb_init(&c), 0);
    }
    void TearDown() override { ftb_exit(); }
};

// The characters an item's glyph references stand for.
std::u32string codes(const OsdItem &item) {
    std::u32string s;
    for (int i = 0; i < item.glyph_count; ++i) s += char32_t(item.glyphs[i]->code);
    return s;
}

// 1362441600 is midnight UTC at the start of 5 March 2013, so adding hours, minutes and seconds
// gives the time of day directly.
constexpr long kTuesday5March2013 = 1362441600 + 9 * 3600 + 8 * 60 + 7; // 09:08:07 UTC

// One bad size discards the four good ones as well: 60 in the last slot or 9 in the first gives
// 10, 16, 20, 24, 36, while 13 to 36 is taken as given.
TEST(RasterSizes, OutOfRangeSizeReplacesAllFive) {
    ASSERT_NE(font_file(), nullptr);
    struct Case {
        int sizes[5];
        int expected[5];
    } cases[] = {
        {{13, 15, 20, 28, 36}, {13, 15, 20, 28, 36}},
        {{13, 15, 20, 28, 60}, {10, 16, 20, 24, 36}},
        {{9, 15, 20, 28, 36}, {10, 16, 20, 24, 36}},
    };
    for (const Case &c : cases) {
        const FtbConfig config = config_with(c.sizes);
        ASSERT_EQ(ftb_init(&config), 0);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(ftb_pixel_size(i), c.expected[i]) << "slot " << i << " of sizes ending " << c.sizes[4];
        // Ends each case's initialisation so that the next set of sizes starts from nothing.
        ftb_exit();
    }
    FtbConfig missing = config_with({13, 15, 20, 28, 36});
    std::snprintf(missing.font_path, sizeof missing.font_path, "/nonexistent/OSD.TTF");
    // A failed ftb_init leaves the rasteriser uninitialised, so no ftb_exit follows.
    EXPECT_EQ(ftb_init(&missing), -3);
    EXPECT_FALSE(ftb_initialised());
    EXPECT_EQ(ftb_init(nullptr), -3);
}

// Day and month differ, so a swapped order shows: style 0 gives 03/05, style 1 gives 05/03, and
// style 2 puts the year first. Language -1 leaves the weekday out.
TEST_F(Raster, DateStylesWithAndWithoutWeekday) {
    struct Case {
        int style, language;
        std::u32string expected;
    } cases[] = {
        {2, -1, U"2013/03/05"},         {0, -1, U"03/05/2013"}, {1, -1, U"05/03/2013"},
        {2, 0, U"2013/03/05 Tuesday"},  {3, -1, U""},
    };
    for (const Case &c : cases) {
        FtbRequest r{0xFFFFFF, 0, 2, kFtbArgb1555, c.language, kTuesday5March2013, 0};
        OsdItem item{};
        const int result = ftb_draw_date(c.style, r, item);
        // An empty expectation marks a style that must be refused with -2; the item's contents are
        // not checked then.
        if (c.expected.empty()) {
            EXPECT_EQ(result, -2) << "unknown style " << c.style;
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(codes(item) == c.expected) << "style " << c.style << " language " << c.language;
    }
}

// In mode 0 only hours above 12 are reduced and change suffix: 13:05 becomes 01:05 PM, while 12:05
// and 00:30 keep their digits and AM. Mode 1 shows 24 hours with no suffix even when a language is
// set, and language -1 drops the suffix in mode 0.
TEST_F(Raster, TwelveHourTimeKeepsNoonMorningAndMidnightZero) {
    struct Case {
        int hour, minute, second, mode, language;
        std::u32string expected;
    } cases[] = {
        {0, 30, 15, 0, 0, U"00:30:15 AM"},  {12, 5, 0, 0, 0, U"12:05:00 AM"}, {13, 5, 0, 0, 0, U"01:05:00 PM"},
        {13, 5, 0, 1, 0, U"13:05:00"},      {13, 5, 0, 0, -1, U"01:05:00"},   {13, 5, 0, 0, 8, U"01:05:00 下午"},
    };
    for (const Case &c : cases) {
        const long t = 1362441600 + c.hour * 3600 + c.minute * 60 + c.second;
        FtbRequest r{0xFFFFFF, 0, 2, kFtbArgb1555, c.language, t, 0};
        OsdItem item{};
        ASSERT_EQ(ftb_draw_time(c.mode, r, item), 0);
        EXPECT_TRUE(codes(item) == c.expected) << c.hour << ":" << c.minute << " mode " << c.mode << " language " << c.language;
    }
    FtbRequest r{0xFFFFFF, 0, 2, kFtbArgb1555, 0, kTuesday5March2013, 0};
    OsdItem item{};
    EXPECT_EQ(ftb_draw_time(2, r, item), -2);
}

TEST_F(Raster, LanguageChangeRendersTheOtherWeekdayAndSuffix) {
    FtbRequest r{0xFFFFFF, 0, 3, kFtbArgb1555, 0, kTuesday5March2013, 0};
    OsdItem date{}, time{};
    ASSERT_EQ(ftb_draw_date(2, r, date), 0);
    ASSERT_EQ(ftb_draw_time(0, r, time), 0);
    r.language = 8;
    // The same items are drawn again, so the new glyphs must replace the old ones, not follow
    // them.
    ASSERT_EQ(ftb_draw_date(2, r, date), 0);
    ASSERT_EQ(ftb_draw_time(0, r, time), 0);
    EXPECT_TRUE(codes(date) == U"2013/03/05 星期二");
    EXPECT_TRUE(codes(time) == U"09:08:07 上午");
}

// At coverage 60 white text gives 60 per channel, 60 >> 3 = 7 in each 5-bit field, and with the
// alpha bit 0x8000 | 0x1CE7 = 0x9CE7. At 59 the background is used without the alpha bit, so red
// becomes 0x7C00, not 0xFC00.
TEST(RasterPixels, CoverageBelowSixtyIsBackgroundAboveScalesTheTextColour) {
    struct Case {
        uint8_t coverage;
        uint32_t text, background;
        uint16_t expected;
    } cases[] = {
        {59, 0xFFFFFF, 0x000000, 0x0000}, {59, 0xFFFFFF, 0xFF0000, 0x7C00},
        {60, 0xFFFFFF, 0x000000, 0x9CE7}, {255, 0xFFFFFF, 0x000000, 0xFFFF}, {255, 0xFF0000, 0x000000, 0xFC00},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ftb_argb1555(c.coverage, c.text, c.background), c.expected) << "coverage " << int(c.coverage);
}

TEST_F(Raster, EmptyTitleIsTwoSizeIndicesWideAndDigitsAreFixedWidth) {
    FtbRequest r{0xFFFFFF, 0x000000, 4, kFtbArgb1555, -1, kTuesday5March2013, 0};
    OsdItem text{};
    ASSERT_EQ(ftb_draw_text(0, r, text), 0);
    ASSERT_EQ(ftb_draw_picture(kFtbText, text, r), 0);
    // Slot 4 holds 36 pixels, so an empty title is 2 * 4 = 8 wide, and its height is 4 + 36 + 3 =
    // 43, rounded down to the even 42.
    EXPECT_EQ(text.width, 8);
    EXPECT_EQ(text.height, (4 + 36 + 3) & ~1);
    // Two times that differ only in their digits are equally wide.
    OsdItem a{}, b{};
    // 11:11:11 consists of ones, often the narrowest digit, and is set against 20:48:58. Equal
    // widths mean a running clock keeps its bitmap size.
    r.seconds = 1362441600 + 11 * 3600 + 11 * 60 + 11;
    ASSERT_EQ(ftb_draw_time(1, r, a), 0);
    ASSERT_EQ(ftb_draw_picture(kFtbTime, a, r), 0);
    r.seconds = 1362441600 + 20 * 3600 + 48 * 60 + 58;
    ASSERT_EQ(ftb_draw_time(1, r, b), 0);
    ASSERT_EQ(ftb_draw_picture(kFtbTime, b, r), 0);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.width % 2, 0);
    // Text pixels carry the alpha bit, the box around them the background.
    int text_pixels = 0;
    for (uint16_t p : a.bitmap) text_pixels += (p & 0x8000) != 0;
    // A loose lower bound, since the exact number of covered pixels depends on the font found.
    EXPECT_GT(text_pixels, 50);
    EXPECT_EQ(a.bitmap[0], 0x0000) << "top left corner is background";
}

// The margin of 4 separates items from the frame edge and from each other. The date starts at 4
// and is 200 wide, so the time starts at 4 + 200 + 4 = 208.
TEST(RasterLayout, TitleAndRowShareTheBottomLeftCorner) {
    OsdPicture p{};
    p.items[kFtbText] = {1, 5, 0, 0, 100, 40, {}, {}, {}};
    p.items[kFtbDate] = {1, 10, 0, 0, 200, 40, {}, {}, {}};
    p.items[kFtbTime] = {1, 8, 0, 0, 150, 40, {}, {}, {}};
    ftb_layout(1280, 720, p, 4, 2, 2);
    EXPECT_EQ(p.items[kFtbText].x, 4);
    EXPECT_EQ(p.items[kFtbText].y, 720 - 40 - 4);
    EXPECT_EQ(p.items[kFtbDate].x, 4);
    EXPECT_EQ(p.items[kFtbTime].x, 200 + 8);
    EXPECT_EQ(p.items[kFtbDate].y, 720 - 40 - 40 - 8) << "row directly above the title";
    EXPECT_EQ(p.items[kFtbTime].y, 720 - 40 - 40 - 8);

    // Lays out the same picture again, so positions must come from the item sizes and not from the
    // earlier coordinates. From the right edge, the time ends 4 pixels short and the date ends 4
    // pixels before the time.
    ftb_layout(1280, 720, p, 4, 1, 1); // top right: the title goes below the row
    EXPECT_EQ(p.items[kFtbTime].x, 1280 - 150 - 4);
    EXPECT_EQ(p.items[kFtbDate].x, 1280 - 150 - 200 - 8);
    EXPECT_EQ(p.items[kFtbText].y, 40 + 8);
    EXPECT_EQ(p.items[kFtbText].x, 1280 - 100 - 4);
}

TEST(OsdSizes, GlyphSizeIndexFollowsTheStreamWidth) {
    struct Case {
        int width, small, large;
    } cases[] = {{179, 0, 0}, {180, 0, 1}, {359, 0, 1}, {360, 1, 2}, {639, 1, 2}, {640, 2, 3}, {1079, 2, 3}, {1080, 3, 4}};
    for (const Case &c : cases) {
        EXPECT_EQ(ZOSD_GlyphSizeIndex(c.width, 0), c.small) << c.width;
        EXPECT_EQ(ZOSD_GlyphSizeIndex(c.width, 1), c.large) << c.width;
    }
    for (int code : {0, 7, 8}) EXPECT_EQ(ZOSD_LanguageIndex(code), code);
    // Other codes map to -1, the language value with which the date and time calls omit weekday
    // and suffix.
    for (int code : {-1, 1, 6, 9, 100}) EXPECT_EQ(ZOSD_LanguageIndex(code), -1);
}

} // namespace
