/*
 * Turns characters, dates and times into positioned ARGB1555 bitmaps. ftb_init() opens one
 * FreeType face per size and renders the digits in advance; the date and time calls then fill an
 * item with pointers to cached glyphs. ftb_draw_picture() measures the item, copies the glyph
 * coverage onto a canvas and converts it to colour, which gives ftb_layout() the widths and
 * heights it places. Caches and faces live in one shared state under a recursive lock. Items hold
 * pointers into the caches, not copies, so a cache must not change between composing and drawing.
 */
#include "ftb_raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kDefaultSizes[kFtbSizeCount] = {10, 16, 20, 24, 36};
constexpr int kDigitCount = 13;
constexpr int kDigitColon = 10, kDigitSlash = 11;
// Matches no weekday, half-day or accepted language number, so the first request for a named text
// is sure to render it.
constexpr int kNoPair = -1;

// Weekday names (Sunday first) and half-day suffixes (morning first) by language 0..9.
const char32_t *const kWeekdays[10][7] = {
    {U"Sunday", U"Monday", U"Tuesday", U"Wednesday", U"Thursday", U"Friday", U"Saturday"},
    {}, {}, {}, {}, {}, {},
    {U"星期日", U"星期一", U"星期二", U"星期三", U"星期四", U"星期五", U"星期六"},
    {U"星期日", U"星期一", U"星期二", U"星期三", U"星期四", U"星期五", U"星期六"},
    {},
};
// The empty rows hold null pointers, which text_length() counts as zero characters; such a
// language adds only the separating space.
const char32_t *const kHalfDays[10][2] = {
    {U"AM", U"PM"}, {}, {}, {}, {}, {}, {}, {U"上午", U"下午"}, {U"上午", U"下午"}, {},
};

// Having a library and face per size means the pixel size is set once at start and need not be
// switched between renders.
struct Slot {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FT_Render_Mode mode = FT_RENDER_MODE_NORMAL;
};

// A cached text of its own (weekday name or half-day suffix) in all five sizes, with the
// (value, language) pair it holds.
struct NamedCache {
    FtbGlyphCache glyphs[kFtbSizeCount];
    int length = 0;
    int value = kNoPair, language = kNoPair;
};

// The mutex has to be recursive: ftb_draw_date() and ftb_draw_time() hold it while refresh_named()
// calls ftb_render_glyphs(), which locks it again.
struct FtbState {
    std::recursive_mutex mutex;
    bool initialised = false;
    int sizes[kFtbSizeCount] = {};
    char font_path[128] = {};
    int max_chars = 0;
    Slot slots[kFtbSizeCount];
    FtbGlyphCache digits[kFtbSizeCount];
    NamedCache weekday, half_day;
};

FtbState &state() {
    static FtbState s;
    return s;
}

int text_length(const char32_t *text) {
    int n = 0;
    while (text && text[n] != 0 && n < kFtbCacheGlyphs) ++n;
    return n;
}

// Renders `count` characters with one slot; the caller holds the lock.
void render_into(const Slot &slot, FtbGlyphCache &cache, const uint32_t *text, int count) {
    for (int i = 0; i < count; ++i) {
        // A failed character is skipped but its index is still used up, so later glyphs stay at
        // the position of their character.
        if (FT_Load_Char(slot.face, text[i], 0) != 0) continue;
        FT_GlyphSlot g = slot.face->glyph;
        // A glyph loaded as an embedded bitmap is ready to use; only outlines have to be rendered.
        if (g->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(g, slot.mode) != 0) continue;
        const FT_Bitmap &b = g->bitmap;
        const int width = int(b.width), rows = int(b.rows);
        // Keeps the copy below inside the fixed bitmap array: 48 x 48 = 2304 just fits, 50 x 47 =
        // 2350 is skipped.
        if (width * rows > kFtbGlyphPixels) continue;
        FtbGlyph &out = cache[i];
        out.code = text[i];
        out.left = g->bitmap_left;
        out.top = g->bitmap_top;
        out.width = width;
        out.rows = rows;
        // This is the pitch of the source bitmap. Readers of the packed copy must step by width
        // instead.
        out.pitch = b.pitch;
        // Stored packed, width bytes per row, whatever the face's pitch.
        for (int y = 0; y < rows; ++y) {
            // With a negative pitch the buffer starts at the bottom row. For 10 rows and pitch -8,
            // the top row is therefore read at offset 72.
            const unsigned char *row = b.buffer + (b.pitch >= 0 ? y * b.pitch : (rows - 1 - y) * -b.pitch);
            // Monochrome rows pack eight pixels per byte, highest bit first: pixel 10 is bit 5 of
            // byte 1. Expanding them to 0 or 255 lets later steps treat every mode as coverage.
            if (b.pixel_mode == FT_PIXEL_MODE_MONO)
                for (int x = 0; x < width; ++x) out.bitmap[y * width + x] = (row[x >> 3] >> (7 - (x & 7)) & 1) ? 255 : 0;
            else
                std::memcpy(out.bitmap + y * width, row, size_t(width));
        }
    }
}

void release_slot(Slot &slot, bool &failed) {
    // The face goes first, because closing the library also destroys its faces and would leave
    // this pointer dangling. Resetting the slot makes a repeated release harmless.
    if (slot.face && FT_Done_Face(slot.face) != 0) failed = true;
    if (slot.library && FT_Done_FreeType(slot.library) != 0) failed = true;
    slot = Slot{};
}

int release_all(FtbState &s) {
    bool failed = false;
    // A failure does not stop the loop, so the remaining slots are still released.
    for (Slot &slot : s.slots) release_slot(slot, failed);
    return failed ? -1 : 0;
}

// Renders `text` into `cache` in all five sizes when (value, language) changed.
void refresh_named(NamedCache &cache, int value, int language, const char32_t *text) {
    // Skips five renders while the day or half-day stays the same. When the pair changes, the
    // records are overwritten in place, so items that already point to them show the new text.
    if (cache.value == value && cache.language == language) return;
    cache.length = text_length(text);
    std::vector<uint32_t> codes(text, text + cache.length);
    for (int slot = 0; slot < kFtbSizeCount; ++slot)
        ftb_render_glyphs(cache.glyphs[slot], kFtbCacheGlyphs, codes.data(), cache.length, slot);
    cache.value = value;
    cache.language = language;
}

// Appends the space and the named cache's glyphs, up to 33 glyphs in all.
void append_named(OsdItem &item, const FtbState &s, const NamedCache &cache, int size) {
    // A date has 10 glyphs before this, so the space leaves 22 for the name; a time has 8, which
    // leaves 24.
    constexpr int kLimit = 33;
    if (item.glyph_count < kLimit) item.glyphs[item.glyph_count++] = &s.digits[size][kFtbDigitSpace];
    for (int i = 0; i < cache.length && item.glyph_count < kLimit; ++i) item.glyphs[item.glyph_count++] = &cache.glyphs[size][i];
}

void clear_item(OsdItem &item) {
    // Only the composed content is dropped; the shown flag, position and measured size stay as
    // they were.
    item.glyph_count = 0;
    item.canvas.clear();
    item.bitmap.clear();
}

bool local_time(const FtbRequest &request, tm &out) {
    time_t t = request.seconds != 0 ? time_t(request.seconds) : time(nullptr);
    // localtime_r need not read the time zone setting itself, so tzset() makes a changed TZ take
    // effect.
    tzset();
    return localtime_r(&t, &out) != nullptr;
}

bool valid_size(const FtbState &s, int size) { return s.initialised && size >= 0 && size < kFtbSizeCount; }

} // namespace

std::unique_lock<std::recursive_mutex> ftb_lock() { return std::unique_lock(state().mutex); }

int ftb_init(const FtbConfig *config) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    // The configuration is checked before the initialised flag, so a null one gives -3 even while
    // the rasteriser is running.
    if (config == nullptr || config->max_chars == 0) return -3;
    // A second call ignores its configuration. Changing the font or sizes requires ftb_exit()
    // first.
    if (s.initialised) return 0;
    s.weekday = NamedCache{};
    s.half_day = NamedCache{};
    // The sizes are accepted or replaced as a set: {12, 16, 20, 24, 60} falls back to all five
    // defaults because of the 60.
    const bool sizes_ok = std::all_of(config->sizes, config->sizes + kFtbSizeCount, [](int v) { return v >= 10 && v <= 48; });
    std::copy_n(sizes_ok ? config->sizes : kDefaultSizes, kFtbSizeCount, s.sizes);
    std::snprintf(s.font_path, sizeof s.font_path, "%s", config->font_path);
    s.max_chars = config->max_chars;
    const int mode = config->render_mode >= 0 && config->render_mode <= 4 ? config->render_mode : 0;
    for (int i = 0; i < kFtbSizeCount; ++i) {
        Slot &slot = s.slots[i];
        bool ignored = false;
        if (FT_Init_FreeType(&slot.library) != 0) {
            // Nulling the handle keeps release_all() from closing a library that was not created,
            // while the slots opened earlier are still freed.
            slot.library = nullptr;
            release_all(s);
            return -3;
        }
        if (FT_New_Face(slot.library, s.font_path, 0, &slot.face) != 0) {
            slot.face = nullptr;
            release_all(s);
            return -3;
        }
        if (FT_Set_Pixel_Sizes(slot.face, FT_UInt(s.sizes[i]), FT_UInt(s.sizes[i])) != 0 ||
            FT_Select_Charmap(slot.face, FT_ENCODING_UNICODE) != 0) {
            release_slot(slot, ignored);
            release_all(s);
            return -3;
        }
        slot.mode = FT_Render_Mode(mode);
        // The order is fixed: a digit's value is its index, and colon, slash and space must stay
        // at 10, 11 and 12.
        const uint32_t digits[kDigitCount] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', ':', '/', ' '};
        // A character that fails to render then has width 0 and is drawn as a gap.
        std::memset(s.digits[i], 0, sizeof s.digits[i]);
        // Calls render_into() directly, since ftb_render_glyphs() refuses to work until the
        // initialised flag is set below.
        render_into(slot, s.digits[i], digits, kDigitCount);
    }
    s.initialised = true;
    return 0;
}

int ftb_exit() {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    const int result = release_all(s);
    s.initialised = false;
    // Forgetting the cached pairs forces a new render after the next start, which may use another
    // font or other sizes.
    s.weekday = NamedCache{};
    s.half_day = NamedCache{};
    return result;
}

bool ftb_initialised() {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    return s.initialised;
}

int ftb_pixel_size(int size) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    return valid_size(s, size) ? s.sizes[size] : 0;
}

void ftb_render_glyphs(FtbGlyphCache &cache, int limit, const uint32_t *text, int length, int slot_index) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_size(s, slot_index) || text == nullptr) return;
    render_into(s.slots[slot_index], cache, text, std::min({limit, length, kFtbCacheGlyphs}));
}

int ftb_draw_text(int length, const FtbRequest &, OsdItem &item) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    clear_item(item);
    // Only the count is set here; the glyph pointers must be filled in by the caller before
    // ftb_draw_picture() reads them. A length of 80 with a maximum of 100 is still cut to 64.
    item.glyph_count = std::clamp(std::min(length, s.max_chars), 0, kFtbItemGlyphs);
    return 0;
}

int ftb_draw_date(int style, const FtbRequest &request, OsdItem &item) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    // A bad style returns before the item is touched, whereas the -1 failures below leave it
    // empty.
    if (style < 0 || style > 2) return -2;
    clear_item(item);
    if (!valid_size(s, request.size)) return -1;
    tm now{};
    if (!local_time(request, now)) return -1;
    const FtbGlyph *d = s.digits[request.size];
    const int year = now.tm_year + 1900, month = now.tm_mon + 1, day = now.tm_mday;
    // Each digit indexes the cache directly: 2024 picks records 2, 0, 2 and 4.
    const FtbGlyph *y4[4] = {&d[year / 1000 % 10], &d[year / 100 % 10], &d[year / 10 % 10], &d[year % 10]};
    const FtbGlyph *m2[2] = {&d[month / 10], &d[month % 10]};
    const FtbGlyph *d2[2] = {&d[day / 10], &d[day % 10]};
    const FtbGlyph *slash = &d[kDigitSlash];
    using Row = std::array<const FtbGlyph *, 10>;
    const Row order = style == 2   ? Row{y4[0], y4[1], y4[2], y4[3], slash, m2[0], m2[1], slash, d2[0], d2[1]}
                      : style == 0 ? Row{m2[0], m2[1], slash, d2[0], d2[1], slash, y4[0], y4[1], y4[2], y4[3]}
                                   : Row{d2[0], d2[1], slash, m2[0], m2[1], slash, y4[0], y4[1], y4[2], y4[3]};
    std::copy(order.begin(), order.end(), item.glyphs);
    item.glyph_count = 10;
    // The range check also guards the table index. A language of -1 leaves the date at its ten
    // glyphs.
    if (request.language >= 0 && request.language <= 9) {
        refresh_named(s.weekday, now.tm_wday, request.language, kWeekdays[request.language][now.tm_wday]);
        append_named(item, s, s.weekday, request.size);
    }
    return 0;
}

int ftb_draw_time(int mode, const FtbRequest &request, OsdItem &item) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    if (mode != 0 && mode != 1) return -2;
    clear_item(item);
    if (!valid_size(s, request.size)) return -1;
    tm now{};
    if (!local_time(request, now)) return -1;
    int hour = now.tm_hour, half = 0;
    if (mode == 0 && hour > 12) {
        // 15:04:05 becomes hour 3 with half 1 and is drawn as 03:04:05, followed by the second
        // suffix.
        hour -= 12;
        half = 1; // noon keeps 12 with the morning suffix, midnight shows 00
    }
    const FtbGlyph *d = s.digits[request.size];
    const FtbGlyph *glyphs[8] = {&d[hour / 10],           &d[hour % 10],        &d[kDigitColon], &d[now.tm_min / 10],
                                 &d[now.tm_min % 10],      &d[kDigitColon],      &d[now.tm_sec / 10 % 10], &d[now.tm_sec % 10]};
    std::copy_n(glyphs, 8, item.glyphs);
    // ftb_draw_picture() relies on these eight glyphs coming first, as it gives exactly that many
    // a fixed advance.
    item.glyph_count = 8;
    if (mode == 0 && request.language >= 0 && request.language <= 9) {
        refresh_named(s.half_day, half, request.language, kHalfDays[request.language][half]);
        append_named(item, s, s.half_day, request.size);
    }
    return 0;
}

uint16_t ftb_argb1555(uint8_t c, uint32_t text, uint32_t background) {
    // Keeps the top five bits of each channel: background 0xFF8000 gives 31, 16 and 0, packed as
    // 0x7E00.
    if (c < 60) return uint16_t((background >> 19 & 31) << 10 | (background >> 11 & 31) << 5 | (background >> 3 & 31));
    // Dividing by 2040 (255 x 8) applies the coverage and reduces to five bits at once. A channel
    // of 255 gives 31 at coverage 255 and 16 at 128, so the result cannot spill into the next
    // channel.
    auto scale = [c](uint32_t channel) { return uint16_t((channel & 255) * c / 2040); };
    return uint16_t(0x8000 | scale(text >> 16) << 10 | scale(text >> 8) << 5 | scale(text));
}

int ftb_draw_picture(int kind, OsdItem &item, const FtbRequest &request) {
    FtbState &s = state();
    std::lock_guard lock(s.mutex);
    if (!valid_size(s, request.size) || kind < kFtbText || kind > kFtbTime) return -1;
    // The slot number also serves as the spacing in pixels, so larger sizes get wider gaps.
    const int a = request.size, px = s.sizes[a];
    const bool fixed_digits = kind != kFtbText;
    // The widest digit-cache glyph becomes the common advance, so a running clock does not shift
    // as its digits change.
    int b = 0;
    if (fixed_digits)
        for (int i = 0; i < kDigitCount; ++i) b = std::max(b, s.digits[a][i].width);
    const int count = std::clamp(item.glyph_count, 0, kFtbItemGlyphs);
    int width = 2 * a;
    if (count > 0) {
        int sum = 0;
        for (int i = 0; i < count; ++i) {
            const int w = item.glyphs[i] ? item.glyphs[i]->width : 0;
            sum += fixed_digits ? a + std::max(b, w) : (w != 0 ? w : px) + a;
        }
        // Adds the side margins and rounds up to an even width: a sum of 61 in slot 2 needs 65 and
        // becomes 66.
        width = (sum + 2 * a + 1) & ~1;
    }
    // The height is made even too: slot 2 at 20 pixels gives 25, cut to 24.
    const int height = (a + px + 3) & ~1;
    item.width = width;
    item.height = height;
    item.canvas.assign(size_t(width) * height, 0);

    // Only the leading date or time glyphs use the common advance; a weekday or suffix after them
    // advances by its own widths.
    const int fixed_count = kind == kFtbDate ? 10 : kind == kFtbTime ? 8 : 0;
    const int g = a <= 1 ? 4 : 3;
    int pen = 0;
    for (int i = 0; i < count; ++i) {
        const FtbGlyph *glyph = item.glyphs[i];
        if (glyph == nullptr) continue;
        // A blank moves the pen by 0.6 of the pixel size, 12 for size 20, instead of the normal
        // gap.
        if (glyph->code == ' ' || glyph->width == 0)
            pen = int(pen + 0.6 * px);
        else
            pen += a;
        // The glyph's top is its height above the baseline, which lies a + g pixels above the
        // lower edge. With height 24, slot 2 and top 14, drawing starts at row 5.
        const int left = pen, top = height - glyph->top - a - g;
        for (int y = 0; y < glyph->rows; ++y) {
            const int cy = top + y;
            // Rows and columns outside the canvas are clipped, because the measured size does not
            // guarantee that a glyph fits.
            if (cy < 0 || cy >= height) continue;
            for (int x = 0; x < glyph->width; ++x) {
                const int cx = left + x;
                if (cx < 0 || cx >= width) continue;
                item.canvas[size_t(cy) * width + cx] = glyph->bitmap[y * glyph->width + x];
            }
        }
        pen += i < fixed_count ? b : glyph->width;
    }
    item.bitmap.resize(item.canvas.size());
    for (size_t i = 0; i < item.canvas.size(); ++i)
        item.bitmap[i] = ftb_argb1555(item.canvas[i], request.text_colour, request.background_colour);
    return 0;
}

void ftb_layout(int W, int H, OsdPicture &picture, int, int D, int T) {
    OsdItem &text = picture.items[kFtbText], &date = picture.items[kFtbDate], &time = picture.items[kFtbTime];
    // Even corners are on the left, and the margin is 4 pixels: a 100-wide item in a 640-wide
    // picture goes to x 4 or 536.
    auto corner_x = [W](int corner, int w) { return corner == 0 || corner == 2 ? 4 : W - w - 4; };
    auto corner_y = [H](int corner, int h) { return corner <= 1 ? 4 : H - h - 4; };
    const bool top = D <= 1, left = D == 0 || D == 2;
    if (date.shown && time.shown) {
        // Date and time share a row, date first, 4 pixels apart. On the right of a 640-wide
        // picture, a date of 100 and a time of 80 start at 452 and 556.
        if (left) {
            date.x = 4;
            time.x = date.width + 8;
        } else {
            time.x = W - time.width - 4;
            date.x = W - time.width - date.width - 8;
        }
        date.y = corner_y(D, date.height);
        time.y = corner_y(D, time.height);
    } else if (date.shown || time.shown) {
        OsdItem &one = date.shown ? date : time;
        one.x = corner_x(D, one.width);
        one.y = corner_y(D, one.height);
    }
    if (text.shown) {
        text.x = corner_x(T, text.width);
        text.y = corner_y(T, text.height);
        // In a shared corner the text is placed nearer the middle at the top, but keeps the edge
        // at the bottom, where date and time move up. With height 480 and rows of 24, the text is
        // at 452 and the others at 424.
        if (T == D && (date.shown || time.shown)) {
            if (top) {
                text.y = (date.shown ? date.height : time.height) + 8;
            } else {
                text.y = H - text.height - 4;
                for (OsdItem *row : {&date, &time})
                    if (row->shown) row->y = H - text.height - row->height - 8;
            }
        }
    }
    for (OsdItem &item : picture.items)
        if (item.shown) {
            // An item larger than the picture would get a negative position, so it is moved to the
            // left or top edge.
            item.x = std::max(item.x, 0);
            item.y = std::max(item.y, 0);
        }
}
