// The virtual sensor's scene: a black band at the top with a white orientation marker
// near the top-left corner, scrolling colour bars with a bouncing white block, and a
// black band at the bottom with the frame counter in large digits. On request the sensor
// adds grain, as a real one does, so that the encoder spends its bit rate on it.
#include "internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mpp::internal {
namespace {

struct Yuv {
    uint8_t y, u, v;
};

// BT.601 limited-range colours of the bars.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
constexpr Yuv kBlack{16, 128, 128};
constexpr Yuv kWhite{235, 128, 128};

// 3x5 digits, one row per byte (bit 2 = left column).
constexpr uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

void fill_rect(Picture &p, int x0, int y0, int w, int h, Yuv c) {
    x0 = std::max(0, x0) & ~1;
    y0 = std::max(0, y0) & ~1;
    const int x1 = std::min(p.width, x0 + w) & ~1;
    const int y1 = std::min(p.height, y0 + h) & ~1;
    if (x1 <= x0 || y1 <= y0) return;
    for (int y = y0; y < y1; ++y) memset(p.y() + static_cast<size_t>(y) * p.width + x0, c.y, x1 - x0);
    for (int y = y0 / 2; y < y1 / 2; ++y) {
        uint8_t *row = p.uv() + static_cast<size_t>(y) * p.width;
        for (int x = x0; x < x1; x += 2) {
            row[x] = c.u;
            row[x + 1] = c.v;
        }
    }
}

void fill_rows(Picture &p, int y0, int y1, Yuv c) { fill_rect(p, 0, y0, p.width, y1 - y0, c); }

// Grain amplitude in luma steps from MPP_SENSOR_GRAIN (0, the default: a clean picture).
int grain_amplitude() {
    static const int amplitude = [] {
        const char *text = std::getenv("MPP_SENSOR_GRAIN");
        return text ? std::clamp(atoi(text), 0, 64) : 0;
    }();
    return amplitude;
}

// Adds noise from a fixed table, each row starting at a place that changes with the row
// and the frame: cheap enough for 1080p30, and no two frames alike.
void add_grain(Picture &p, uint32_t frame_number, int amplitude) {
    constexpr size_t kTableSize = 1 << 16;
    static const std::vector<int8_t> table = [amplitude] {
        std::vector<int8_t> t(kTableSize + 8192);
        uint32_t state = 0x2545F491u;
        for (int8_t &value : t) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            value = static_cast<int8_t>(static_cast<int>(state % (2u * amplitude + 1)) - amplitude);
        }
        return t;
    }();
    const int width = std::min(p.width, 8192);
    for (int y = 0; y < p.height; ++y) {
        const uint32_t start = ((frame_number * 2654435761u) ^ (static_cast<uint32_t>(y) * 40503u)) % kTableSize;
        const int8_t *noise = table.data() + start;
        uint8_t *row = p.y() + static_cast<size_t>(y) * p.width;
        for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>(std::clamp(row[x] + noise[x], 16, 235));
    }
}

} // namespace

void draw_test_pattern(Picture &p, uint32_t frame_number) {
    const int w = p.width, h = p.height;
    const int top = (h / 4) & ~1, bottom = (h * 5 / 6) & ~1;

    fill_rows(p, 0, top, kBlack);
    const int marker = (h / 8) & ~1;
    fill_rect(p, w / 16, h / 16, marker, marker, kWhite);

    // Bars: build one luma line and one chroma line, then copy them down the band.
    const int shift = static_cast<int>((frame_number * 4u) % static_cast<uint32_t>(w));
    uint8_t *first_y = p.y() + static_cast<size_t>(top) * w;
    uint8_t *first_uv = p.uv() + static_cast<size_t>(top / 2) * w;
    for (int x = 0; x < w; x += 2) {
        const Yuv c = kBars[((x + shift) % w) * 8 / w];
        first_y[x] = first_y[x + 1] = c.y;
        first_uv[x] = c.u;
        first_uv[x + 1] = c.v;
    }
    for (int y = top + 1; y < bottom; ++y) memcpy(p.y() + static_cast<size_t>(y) * w, first_y, w);
    for (int y = top / 2 + 1; y < bottom / 2; ++y) memcpy(p.uv() + static_cast<size_t>(y) * w, first_uv, w);

    // The block bounces inside the bar band; the bands above and below stay free for the
    // marker and the counter, so mirror and flip can be seen from the marker alone.
    const int block = (h / 8) & ~1;
    const int span_x = std::max(1, w - block), span_y = std::max(1, bottom - top - block);
    const int tx = static_cast<int>((frame_number * 7u) % (2u * span_x));
    const int ty = static_cast<int>((frame_number * 5u) % (2u * span_y));
    fill_rect(p, tx < span_x ? tx : 2 * span_x - tx, top + (ty < span_y ? ty : 2 * span_y - ty), block, block, kWhite);

    fill_rows(p, bottom, h, kBlack);
    const int scale = std::max(2, (h - bottom) / 8) & ~1;
    char digits[16];
    const int n = snprintf(digits, sizeof digits, "%u", frame_number);
    for (int i = 0; i < n; ++i) {
        const uint8_t *glyph = kDigits[digits[i] - '0'];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (glyph[row] & (4 >> col))
                    fill_rect(p, w / 2 + (i * 4 + col) * scale, bottom + scale + row * scale, scale, scale, kWhite);
    }

    if (const int amplitude = grain_amplitude()) add_grain(p, frame_number, amplitude);
}

} // namespace mpp::internal
