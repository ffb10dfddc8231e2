// Text rasteriser of the on-screen display: renders TrueType glyphs with FreeType in five
// pixel sizes into glyph caches, composes the title text, date and time items from cached
// glyphs into coverage canvases, converts them to ARGB1555 bitmaps and places the items
// in the corners of a picture.
//
// Every call takes the rasteriser lock (a recursive one): FreeType faces are not
// thread-safe and the digit, weekday and half-day caches are shared by all streams.
// A caller that composes several items in a row holds ftb_lock() across them, so that
// no other thread re-renders a cache its glyph references point into.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

inline constexpr int kFtbSizeCount = 5;
inline constexpr int kFtbCacheGlyphs = 32;    // glyph records of one cache per size
inline constexpr int kFtbItemGlyphs = 64;     // glyph references of one item
inline constexpr int kFtbGlyphPixels = 2304;  // 48 x 48
inline constexpr int kFtbDigitSpace = 12;     // the space in the digit cache "0123456789:/ "
inline constexpr uint32_t kFtbArgb1555 = 3;   // the only pixel format of the draw request

struct FtbConfig {
    char font_path[128];
    int render_mode;  // FreeType's normal, light, mono, LCD, vertical LCD: 0..4
    int max_chars;    // longest text
    int sizes[kFtbSizeCount];
};

struct FtbGlyph {
    uint32_t code;
    int left, top, width, rows, pitch;
    uint8_t bitmap[kFtbGlyphPixels]; // width x rows coverage bytes
};

using FtbGlyphCache = FtbGlyph[kFtbCacheGlyphs];

struct FtbRequest {
    uint32_t text_colour;        // 0x00RRGGBB
    uint32_t background_colour;  // 0x00RRGGBB
    int size;                    // slot 0..4
    uint32_t pixel_format;       // kFtbArgb1555
    int language;                // 0, 7, 8 or -1 (no weekday, no half-day suffix)
    long seconds, microseconds;  // seconds 0: now
};

enum FtbKind { kFtbText = 0, kFtbDate = 1, kFtbTime = 2 };

struct OsdItem {
    int shown;
    int glyph_count;
    int x, y, width, height;
    const FtbGlyph *glyphs[kFtbItemGlyphs];
    std::vector<uint8_t> canvas;   // width x height coverage
    std::vector<uint16_t> bitmap;  // width x height ARGB1555
};

struct OsdPicture {
    OsdItem items[3]; // kFtbText, kFtbDate, kFtbTime
};

// The rasteriser lock, for a caller composing several items in a row.
std::unique_lock<std::recursive_mutex> ftb_lock();

// 0 (also when already initialised), -3 on a missing config, max_chars 0 or a FreeType failure.
int ftb_init(const FtbConfig *config);
// 0, or -1 when releasing a face or library failed.
int ftb_exit();
bool ftb_initialised();
// The pixel size of slot `size` (0 when not initialised or out of range).
int ftb_pixel_size(int size);
// Renders the first min(limit, length, 32) characters of `text` with slot `slot` into
// successive records of `cache`; a character that cannot be rendered keeps its record.
void ftb_render_glyphs(FtbGlyphCache &cache, int limit, const uint32_t *text, int length, int slot);
// Clears the text item; its glyph count becomes min(length, maximum characters).
int ftb_draw_text(int length, const FtbRequest &request, OsdItem &item);
// Date glyphs: style 0 month/day/year, 1 day/month/year, 2 year/month/day; -2 otherwise.
int ftb_draw_date(int style, const FtbRequest &request, OsdItem &item);
// Time glyphs: mode 1 twenty-four-hour, 0 twelve-hour with the half-day suffix; -2 otherwise.
int ftb_draw_time(int mode, const FtbRequest &request, OsdItem &item);
// Measures the item, draws its glyphs and converts the canvas to ARGB1555.
int ftb_draw_picture(int kind, OsdItem &item, const FtbRequest &request);
// Places the shown items: date and time in corner `datetime_corner`, the text in
// `text_corner` (0 top left, 1 top right, 2 bottom left, 3 bottom right).
void ftb_layout(int width, int height, OsdPicture &picture, int size, int datetime_corner, int text_corner);

// One canvas pixel in ARGB1555: coverage below 60 shows the background colour (alpha bit
// clear), 60 and above the text colour scaled by coverage (alpha bit set).
uint16_t ftb_argb1555(uint8_t coverage, uint32_t text_colour, uint32_t background_colour);
