// The ISP's picture stages on the virtual sensor's frames, in the order a sensor frame
// goes through them: scene, exposure, white balance, noise reduction, sharpening and wide
// dynamic range. Each works on NV12 in place; luma stays within 16..235.
#include "picture_stages.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace mpp::internal {
namespace {

// Turns a synthetic test pattern into the picture that the ISP settings ask for, and smooths
// pictures for the VPSS. isp_frame_for reduces the attributes to an IspFrame in which neutral
// values mean that a stage is skipped. render_sensor_frame then draws the scene and runs the
// remaining stages one after another over the same buffer, so each sees the result of the one
// before. vpss_noise_reduction stands apart: it works on a copy and can blend in an earlier
// output.
constexpr double kSnap = 0.02; // an exposure this close to the need is the need

uint8_t clip_luma(int v) { return static_cast<uint8_t>(std::clamp(v, 16, 235)); }
uint8_t clip_chroma(int v) { return static_cast<uint8_t>(std::clamp(v, 16, 240)); }

void apply_luma_table(Picture &p, const std::array<uint8_t, 256> &table)
{
    uint8_t *y = p.y();
    for (size_t i = 0, n = static_cast<size_t>(p.width) * p.height; i < n; ++i) y[i] = table[y[i]];
}

// The state must not be zero: shifts and XORs of zero give zero again, for good.
uint32_t next_random(uint32_t &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void draw_noise(Picture &p, const SceneNoise &n)
{
    static std::atomic<uint32_t> frames{0};
    // The atomic counter gives concurrent captures different seeds, so each call draws a new
    // arrangement of squares.
    uint32_t state = 0x9E3779B9u ^ (frames.fetch_add(1) * 2654435761u);
    if (state == 0) state = 1;
    // Scales to pixels and rounds down to even, so that squares start on whole chroma pairs: 3333
    // of a 1920 wide picture gives 639, then 638.
    const int x0 = static_cast<int>(int64_t(n.left) * p.width / 10000) & ~1;
    const int x1 = static_cast<int>(int64_t(n.right) * p.width / 10000) & ~1;
    const int y0 = static_cast<int>(int64_t(n.top) * p.height / 10000) & ~1;
    const int y1 = static_cast<int>(int64_t(n.bottom) * p.height / 10000) & ~1;
    for (int by = y0; by < y1; by += 8)
        for (int bx = x0; bx < x1; bx += 8) {
            const uint8_t value = next_random(state) & 1 ? 235 : 16;
            const int w = std::min(8, x1 - bx), h = std::min(8, y1 - by);
            for (int y = by; y < by + h; ++y) memset(p.y() + static_cast<size_t>(y) * p.width + bx, value, w);
            // One chroma row serves two luma rows but is as many bytes wide, hence the same bx and
            // w. 128 is neutral, which leaves the squares without colour.
            for (int y = by / 2; y < (by + h) / 2; ++y) memset(p.uv() + static_cast<size_t>(y) * p.width + bx, 128, w);
        }
}

// Horizontal [1 2 1] sums of every luma line (0..1020).
void horizontal_sums(const Picture &p, std::vector<uint16_t> &out)
{
    const int w = p.width, h = p.height;
    out.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const uint8_t *s = p.y() + static_cast<size_t>(y) * w;
        uint16_t *d = out.data() + static_cast<size_t>(y) * w;
        // The missing left neighbour is replaced by the edge pixel itself, so the weights still
        // add up to 4. The last column does the same; the width must be at least 2.
        d[0] = static_cast<uint16_t>(3 * s[0] + s[1]);
        for (int x = 1; x < w - 1; ++x) d[x] = static_cast<uint16_t>(s[x - 1] + 2 * s[x] + s[x + 1]);
        d[w - 1] = static_cast<uint16_t>(s[w - 2] + 3 * s[w - 1]);
    }
}

// Calls out(x, y, blur16) with the [1 2 1] x [1 2 1] sum (16 x the blurred luma) of
// every pixel; the picture may be changed row by row behind the call.
template <typename Out>
void for_each_blur(const Picture &p, std::vector<uint16_t> &sums, Out out)
{
    // All sums are taken before the first call of out, which is why out may overwrite the luma it
    // is working on.
    horizontal_sums(p, sums);
    const int w = p.width, h = p.height;
    for (int y = 0; y < h; ++y) {
        // The first and last row stand in for their missing neighbours, which keeps the total
        // weight at 16 everywhere.
        const uint16_t *up = sums.data() + static_cast<size_t>(std::max(0, y - 1)) * w;
        const uint16_t *mid = sums.data() + static_cast<size_t>(y) * w;
        const uint16_t *down = sums.data() + static_cast<size_t>(std::min(h - 1, y + 1)) * w;
        for (int x = 0; x < w; ++x) out(x, y, up[x] + 2 * mid[x] + down[x]);
    }
}

// A 3-tap edge-preserving smoothing of n samples: centre c[k] with neighbours l[k] and
// r[k], each taking part only when within `limit` of the centre.
void sigma_taps(uint8_t *out, const uint8_t *l, const uint8_t *c, const uint8_t *r, int n, int limit)
{
    for (int k = 0; k < n; ++k) {
        const int centre = c[k], left = l[k], right = r[k];
        // A neighbour beyond the limit is replaced by the centre, so edges do not smear. With
        // limit 8, centre 100, left 104 and right 180, the result is (200 + 104 + 100 + 2) >> 2 =
        // 101.
        const int a = std::abs(left - centre) <= limit ? left : centre;
        const int b = std::abs(right - centre) <= limit ? right : centre;
        out[k] = static_cast<uint8_t>((2 * centre + a + b + 2) >> 2);
    }
}

// Along each row, from a copy of the row; the first and last column stay.
void sigma_rows(Picture &p, int limit, std::vector<uint8_t> &line)
{
    const int w = p.width;
    line.resize(w);
    for (int y = 0; y < p.height; ++y) {
        uint8_t *row = p.y() + static_cast<size_t>(y) * w;
        memcpy(line.data(), row, w);
        // The output starts at column 1 and the three inputs at columns 0, 1 and 2 of the copy, so
        // w - 2 samples cover the inner columns.
        sigma_taps(row + 1, line.data(), line.data() + 1, line.data() + 2, w - 2, limit);
    }
}

// Along each column, row by row (cache-friendly): the row above comes from a copy taken
// before it was changed; the first and last row stay.
void sigma_columns(Picture &p, int limit, std::vector<uint8_t> &above, std::vector<uint8_t> &centre)
{
    const int w = p.width, h = p.height;
    if (h < 3) return;
    above.assign(p.y(), p.y() + w);
    centre.resize(w);
    for (int y = 1; y < h - 1; ++y) {
        uint8_t *row = p.y() + static_cast<size_t>(y) * w;
        memcpy(centre.data(), row, w);
        // The row below is read straight from the picture, because going downwards it has not been
        // changed yet.
        sigma_taps(row, above.data(), centre.data(), row + w, w, limit);
        // The untouched copy of this row becomes the row above for the next pass; the other buffer
        // is overwritten there.
        above.swap(centre);
    }
}

} // namespace

void stage_scene(Picture &p, uint32_t frame_number, const Scene &scene)
{
    draw_test_pattern(p, scene.still ? 0 : frame_number);
    // The noise has its own frame counter, so it keeps changing even when the pattern stands
    // still.
    if (scene.noise) draw_noise(p, *scene.noise);
}

double scene_metering(const Picture &p, const uint8_t weights[AE_ZONE_ROW][AE_ZONE_COLUMN])
{
    double sum[AE_ZONE_ROW][AE_ZONE_COLUMN] = {};
    int count[AE_ZONE_ROW][AE_ZONE_COLUMN] = {};
    // Every fourth pixel of every fourth row is enough for zone means and costs a sixteenth of a
    // full scan.
    for (int y = 0; y < p.height; y += 4) {
        const int row = y * AE_ZONE_ROW / p.height;
        const uint8_t *line = p.y() + static_cast<size_t>(y) * p.width;
        for (int x = 0; x < p.width; x += 4) {
            const int col = x * AE_ZONE_COLUMN / p.width;
            // Measured from black level 16, so a black zone counts as 0.
            sum[row][col] += std::max(0, line[x] - 16);
            ++count[row][col];
        }
    }
    double uniform = 0, weighted = 0, weight_sum = 0;
    for (int r = 0; r < AE_ZONE_ROW; ++r)
        for (int c = 0; c < AE_ZONE_COLUMN; ++c) {
            // A zone that received no sample, as in a very small picture, counts as black instead
            // of dividing by zero.
            const double mean = count[r][c] ? sum[r][c] / count[r][c] : 0;
            uniform += mean;
            weighted += mean * weights[r][c];
            weight_sum += weights[r][c];
        }
    uniform /= AE_ZONE_ROW * AE_ZONE_COLUMN;
    // All-zero weights or a black picture give no usable ratio, so the neutral 1.0 is returned.
    if (weight_sum <= 0 || weighted <= 0 || uniform <= 0) return 1.0;
    // Below 1.0 when the heavily weighted zones are brighter than the average: a uniform mean of
    // 60 against a weighted mean of 120 gives 0.5.
    return uniform / (weighted / weight_sum);
}

void stage_exposure(Picture &p, double ratio)
{
    std::array<uint8_t, 256> luma;
    // Scales the distance from black: at ratio 2, luma 100 becomes 16 + 168 = 184, while 200 would
    // reach 384 and is clipped to 235.
    for (int i = 0; i < 256; ++i) luma[i] = clip_luma(static_cast<int>(std::lround(16 + (i - 16) * ratio)));
    apply_luma_table(p, luma);
    std::array<uint8_t, 256> chroma;
    // Chroma scales around its neutral 128 by the same ratio, so colours strengthen or fade with
    // the brightness: at ratio 2, 148 becomes 168.
    for (int i = 0; i < 256; ++i) chroma[i] = clip_chroma(static_cast<int>(std::lround(128 + (i - 128) * ratio)));
    uint8_t *uv = p.uv();
    for (size_t i = 0, n = static_cast<size_t>(p.width) * p.height / 2; i < n; ++i) uv[i] = chroma[uv[i]];
}

void stage_white_balance(Picture &p, const double gain[3])
{
    // BT.601 limited range: YUV -> RGB, scale the channels, RGB -> YUV, as one matrix on
    // (Y - 16, U - 128, V - 128).
    static constexpr double kToRgb[3][3] = {{1.164, 0, 1.596}, {1.164, -0.392, -0.813}, {1.164, 2.017, 0}};
    static constexpr double kToYuv[3][3] = {{0.257, 0.504, 0.098}, {-0.148, -0.291, 0.439}, {0.439, -0.368, -0.071}};
    int m[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += kToYuv[i][k] * gain[k] * kToRgb[k][j];
            // Fixed point with 12 fraction bits; the pixel loop adds 2048 to round and shifts
            // right by 12 to return to whole values.
            m[i][j] = static_cast<int>(std::lround(v * 4096));
        }
    const int w = p.width, h = p.height;
    for (int cy = 0; cy < h / 2; ++cy) {
        uint8_t *uv = p.uv() + static_cast<size_t>(cy) * w;
        uint8_t *y0 = p.y() + static_cast<size_t>(2 * cy) * w, *y1 = y0 + w;
        for (int x = 0; x < w; x += 2) {
            const int u = uv[x] - 128, v = uv[x + 1] - 128;
            // The four pixels of a 2x2 block share one chroma pair, so its contribution to luma is
            // computed once.
            const int luma_add = m[0][1] * u + m[0][2] * v;
            // Must be taken before the four pixels are overwritten, since the new chroma is
            // derived from the old luma.
            const int mean = (y0[x] + y0[x + 1] + y1[x] + y1[x + 1]) / 4 - 16;
            for (uint8_t *px : {y0 + x, y0 + x + 1, y1 + x, y1 + x + 1})
                *px = clip_luma(16 + ((m[0][0] * (*px - 16) + luma_add + 2048) >> 12));
            uv[x] = clip_chroma(128 + ((m[1][0] * mean + m[1][1] * u + m[1][2] * v + 2048) >> 12));
            uv[x + 1] = clip_chroma(128 + ((m[2][0] * mean + m[2][1] * u + m[2][2] * v + 2048) >> 12));
        }
    }
}

void stage_noise_reduction(Picture &p, int threshold)
{
    // Kept per thread so that frames of the same size need no new allocation. line serves both
    // passes, as row copy and then as centre row.
    thread_local std::vector<uint8_t> line, above;
    // Halved and raised by one, so even threshold 1 gives a limit of 1; threshold 10 gives 6.
    const int limit = threshold / 2 + 1;
    sigma_rows(p, limit, line);
    sigma_columns(p, limit, above, line);
}

void stage_sharpen(Picture &p, int strength)
{
    thread_local std::vector<uint16_t> sums;
    // out = y + k (y - blur), k = strength / 64: edges gain contrast, flat areas stay.
    for_each_blur(p, sums, [&](int x, int y, int blur16) {
        uint8_t &px = p.y()[static_cast<size_t>(y) * p.width + x];
        // With strength 64, a pixel of 120 over a blurred 100 gains 64 * (1920 - 1600) / 1024 = 20
        // and becomes 140.
        px = clip_luma(px + (strength * (16 * px - blur16)) / (64 * 16));
    });
}

void stage_wdr(Picture &p, int strength)
{
    // Dark tones rise along x^(1 / (1 + s / 255)); black stays black, white white.
    std::array<uint8_t, 256> curve;
    // Strength 0 gives exponent 1, a straight line; 255 gives 0.5, a square root, which lifts luma
    // 71 to 126.
    const double exponent = 1.0 / (1.0 + strength / 255.0);
    for (int i = 0; i < 256; ++i) {
        const double x = std::clamp((i - 16) / 219.0, 0.0, 1.0);
        curve[i] = clip_luma(static_cast<int>(std::lround(16 + 219 * std::pow(x, exponent))));
    }
    apply_luma_table(p, curve);
}

IspFrame isp_frame_for(const ISP_AE_ATTR_S &ae, HI_U32 wb_type, const ISP_MWB_ATTR_S &mwb,
                       const ISP_DENOISE_ATTR_S &nr, const ISP_SHARPEN_ATTR_S &sharpen, const ISP_DRC_ATTR_S &drc,
                       uint64_t applied, uint32_t needed, uint32_t total_gain)
{
    IspFrame f;
    if (applied > 0 && needed > 0) {
        // 1024 is gain 1.0, so 500 lines at gain 1.0 arrive as 512000; against 1000 needed lines
        // the ratio is 0.5.
        f.exposure = static_cast<double>(applied) / 1024.0 / needed;
        if (std::fabs(f.exposure - 1.0) < kSnap) f.exposure = 1.0;
    }
    const uint8_t first = ae.u8Weight[0][0];
    for (const auto &row : ae.u8Weight)
        for (uint8_t w : row) f.meter = f.meter || w != first;
    // Uniform weights would make the metering ratio 1.0 anyway, so the weights are copied only
    // when at least one differs.
    if (f.meter) memcpy(f.weights, ae.u8Weight, sizeof f.weights);

    if (wb_type == OP_TYPE_MANUAL) {
        const double g[3] = {double(mwb.u16Rgain), double(mwb.u16Ggain), double(mwb.u16Bgain)};
        const double top = std::max({g[0], g[1], g[2]});
        // Equal gains would not shift any colour, and all-zero gains cannot be normalised; both
        // leave the stage off.
        if (top > 0 && !(g[0] == g[1] && g[1] == g[2])) {
            f.white_balance = true;
            // Dividing by the largest gain means that no channel is amplified: 512, 256, 384
            // become 1.0, 0.5, 0.75.
            for (int i = 0; i < 3; ++i) f.wb_gain[i] = g[i] / top;
        }
    }
    if (nr.bEnable) {
        // Automatic thresholds go by the total gain: one step per doubling.
        int step = 0;
        // A gain below 2048 stays at step 0; 10240 is halved to 5120, 2560 and 1280, which makes
        // step 3. The bound of 7 limits the table index.
        for (uint32_t g = total_gain; g >= 2048 && step < 7; g /= 2) ++step;
        f.nr_threshold = nr.bManualEnable ? nr.u8ThreshTarget : nr.au8SnrThresh[step];
    }
    // Sharpening without the manual flag leaves the picture as it is.
    if (sharpen.bEnable && sharpen.bManualEnable) f.sharpen = sharpen.u8StrengthTarget;
    // Manual strength is capped at 255, the top of the curve's range, and a manual 0 skips the
    // stage; automatic mode uses a fixed 128.
    if (drc.bDRCEnable) f.wdr = drc.bDRCManualEnable ? static_cast<int>(std::min<HI_U32>(drc.u32StrengthTarget, 255)) : 128;
    return f;
}

void render_sensor_frame(Picture &p, uint32_t frame_number)
{
    // One copy of the settings serves the whole frame, so the stages cannot see a change halfway
    // through.
    const IspFrame f = isp_current_frame();
    stage_scene(p, frame_number, f.scene);
    // Measured before exposure is applied, so the ratio describes the scene and not the corrected
    // picture.
    if (f.meter) isp_note_metering(scene_metering(p, f.weights));
    // The exact comparison works because isp_frame_for snaps near misses to exactly 1.0.
    if (f.exposure != 1.0) stage_exposure(p, f.exposure);
    if (f.white_balance) stage_white_balance(p, f.wb_gain);
    if (f.nr_threshold > 0) stage_noise_reduction(p, f.nr_threshold);
    if (f.sharpen > 0) stage_sharpen(p, f.sharpen);
    if (f.wdr > 0) stage_wdr(p, f.wdr);
}

PictureRef vpss_noise_reduction(const PictureRef &picture, const PictureRef &previous, int sf, int tf)
{
    // The input is left unchanged; only the luma of the copy is altered below.
    auto out = copy_picture(*picture);
    const int spatial = std::clamp(sf, 0, 16), temporal = std::clamp(tf, 0, 16);
    if (spatial > 0) {
        thread_local std::vector<uint16_t> sums;
        for_each_blur(*out, sums, [&](int x, int y, int blur16) {
            uint8_t &px = out->y()[static_cast<size_t>(y) * out->width + x];
            // Moves the pixel spatial/16 of the way to its blur: 100 with a blur of 120 and
            // strength 8 becomes 110. The result lies between the two, so no clipping is needed.
            px = static_cast<uint8_t>(px + ((blur16 - 16 * px) * spatial) / (16 * 16));
        });
    }
    // Up to half of the last picture: noise averages out over frames, still parts stay sharp.
    if (temporal > 0 && previous && previous->width == out->width && previous->height == out->height) {
        uint8_t *y = out->y();
        const uint8_t *prev = previous->y();
        for (size_t i = 0, n = static_cast<size_t>(out->width) * out->height; i < n; ++i)
            y[i] = static_cast<uint8_t>(y[i] + ((prev[i] - y[i]) * temporal) / 32);
    }
    return out;
}

} // namespace mpp::internal
