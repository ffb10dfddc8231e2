/*
 * Compares each grey analysis picture with the one before it to find motion, and measures
 * sharpness as a mean of neighbour differences. ProcessFrame takes a picture in, ProcessMotion
 * runs MeasureRect over the stored regions and the rectangle being edited, and results leave
 * through the return value, the draw context and a callback. Both measurements turn the shown
 * rectangle back with rotate_back before cutting it to whole pixels. lock_ guards the region list
 * alone, so ProcessFrame, which also changes the picture pointer and the previous copy, must not
 * run on two threads at once.
 */
#include "analysis.h"

#include "callback_table.h"
#include "sdk_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The edges swap roles as well as values, so an ordered rectangle stays ordered. One turn takes
// (0.1, 0.2, 0.3, 0.4) to (0.2, 1 - 0.3, 0.4, 1 - 0.1) = (0.2, 0.7, 0.4, 0.9).
FractionRect rotate_back(FractionRect s, int quarterTurns)
{
    switch (quarterTurns) {
    case 0:
        return s;
    case 1:
        return {s.top, 1 - s.right, s.bottom, 1 - s.left};
    case 2:
        return {1 - s.right, 1 - s.bottom, 1 - s.left, 1 - s.top};
    case 3:
        return {1 - s.bottom, s.left, 1 - s.top, s.right};
    default:
        return {};
    }
}

int motion_pixel_threshold(int sensitivity)
{
    int s = std::clamp(sensitivity, 0, 10);
    // Two slopes: sensitivity 4 gives 100 - 60 = 40, 5 gives 45 - 20 = 25, and 10 ends at 5. The
    // result stays above 0, because at 0 even unchanged pixels would pass the >= test in
    // MeasureRect.
    return s < 5 ? 100 - 15 * s : 45 - 4 * s;
}

namespace {

FractionRect clamped(FractionRect r)
{
    auto unit = [](double f) { return std::clamp(f, 0.0, 1.0); };
    return {unit(r.left), unit(r.top), unit(r.right), unit(r.bottom)};
}

// x1 and y1 are exclusive: a right edge of 1.0 on 320 columns gives x1 = 320, and the last column
// read is 319.
struct PixelRect {
    int x0, y0, x1, y1;
};

// Fractions (clamped) to whole pixels of a width × height picture, truncated.
PixelRect to_pixels(FractionRect r, int width, int height)
{
    r = clamped(r);
    return {static_cast<int>(r.left * width), static_cast<int>(r.top * height), static_cast<int>(r.right * width),
            static_cast<int>(r.bottom * height)};
}

bool all_zero(const double (&rect)[4]) { return rect[0] == 0 && rect[1] == 0 && rect[2] == 0 && rect[3] == 0; }

} // namespace

double measure_sharpness(const std::uint8_t *picture, int width, int height, FractionRect rect, int quarterTurns)
{
    PixelRect p = to_pixels(rotate_back(clamped(rect), quarterTurns), width, height);
    // Interior pixels only, and never the picture's own border: every neighbour is inside.
    const int xFrom = std::max(p.x0 + 1, 1), xTo = std::min(p.x1, width - 1);
    const int yFrom = std::max(p.y0 + 1, 1), yTo = std::min(p.y1, height - 1);
    // Also keeps the division below away from zero. Fractions 0.5 to 0.505 of 320 columns give 160
    // to 161; the interior then starts at 161 and ends before 161, so nothing is left.
    if (xFrom >= xTo || yFrom >= yTo)
        return 0;
    std::uint64_t sum = 0;
    for (int y = yFrom; y < yTo; ++y) {
        const std::uint8_t *above = picture + static_cast<std::ptrdiff_t>(y - 1) * width;
        const std::uint8_t *row = above + width;
        const std::uint8_t *below = row + width;
        for (int x = xFrom; x < xTo; ++x) {
            // The four pairs of opposite neighbours are horizontal, vertical and both diagonals;
            // taking the largest lets an edge count in whichever direction it runs.
            int m = std::abs(row[x - 1] - row[x + 1]);
            m = std::max(m, std::abs(above[x] - below[x]));
            m = std::max(m, std::abs(above[x - 1] - below[x + 1]));
            m = std::max(m, std::abs(above[x + 1] - below[x - 1]));
            sum += static_cast<std::uint64_t>(m);
        }
    }
    const double count = static_cast<double>(xTo - xFrom) * static_cast<double>(yTo - yFrom);
    return static_cast<double>(sum) / count;
}

bool CMotionDetection::AddRegion(int sensitivity, int threshold, double left, double top, double right, double bottom)
{
    // Written as a negated range check so that NaN, which fails every comparison, is refused too.
    for (double f : {left, top, right, bottom})
        if (!(f >= 0 && f < 1))
            return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (regions_.size() >= kMaxRegions)
        return false;
    MotionRegion region;
    // Corners may come in either order; MeasureRect needs left <= right and top <= bottom, or it
    // finds no pixels.
    region.left = std::min(left, right);
    region.right = std::max(left, right);
    region.top = std::min(top, bottom);
    region.bottom = std::max(top, bottom);
    region.sensitivity = sensitivity;
    region.threshold = threshold;
    regions_.push_back(region);
    return true;
}

void CMotionDetection::ClearRegions()
{
    std::lock_guard<std::mutex> hold(lock_);
    regions_.clear();
}

std::vector<MotionRegion> CMotionDetection::Regions()
{
    std::lock_guard<std::mutex> hold(lock_);
    return regions_;
}

void CMotionDetection::SetSensitivity(int sensitivity)
{
    sensitivity_ = std::clamp(sensitivity, 0, 10);
    differenceLevel_ = 100 - 9 * sensitivity_;
    changedShare_ = 0.12 - 0.01 * sensitivity_;
}

int CMotionDetection::MeasureRect(int threshold, FractionRect shown, int quarterTurns, int *changed) const
{
    PixelRect p = to_pixels(rotate_back(clamped(shown), quarterTurns), kAnalysisPictureWidth, kAnalysisPictureHeight);
    const int area = (p.y1 - p.y0) * (p.x1 - p.x0);
    if (changed != nullptr)
        *changed = 0;
    // An unknown rotation or a rectangle thinner than a pixel ends here, which also avoids
    // dividing by zero. current_ is null until the first ProcessFrame.
    if (area <= 0 || current_ == nullptr)
        return 0;
    int count = 0;
    for (int y = p.y0; y < p.y1; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * kAnalysisPictureWidth;
        for (int x = p.x0; x < p.x1; ++x)
            if (std::abs(current_[row + x] - previous_[row + x]) >= threshold)
                ++count;
    }
    if (changed != nullptr)
        *changed = count;
    // Rounds down, so 19.99 percent is reported as 19 and misses a threshold of 20. The product is
    // at most 76800 * 100, well within an int.
    return count * 100 / area;
}

int CMotionDetection::ProcessMotion(const DrawContext &context, const SDK_MDSetting &setting)
{
    int result = 0;
    if (context.motion.on != 0) {
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t i = 0; i < regions_.size(); ++i) {
            MotionRegion &region = regions_[i];
            // An all-zero rectangle counts as unset; without the skip its 0 percent would trigger
            // at a threshold of 0.
            if (region.left == 0 && region.top == 0 && region.right == 0 && region.bottom == 0)
                continue;
            int changed = 0;
            int percent = MeasureRect(motion_pixel_threshold(region.sensitivity),
                                      {region.left, region.top, region.right, region.bottom}, context.rotation,
                                      &changed);
            region.triggered = percent >= region.threshold ? 1 : 0;
            sdk_log(1, "CMotionDetection::ProcessMotion(): B%d Pix=%d %d%% Th=%d%%", static_cast<int>(i), changed,
                    percent, region.threshold);
            if (region.triggered)
                result = 1;
        }
    }
    // Independent of motion.on, so the level is reported while editing even with detection
    // switched off. The percentage does not affect the returned result.
    if (setting.enable != 0 && setting.current >= 0 && setting.current <= 2) {
        const double(&rect)[4] = setting.rect[setting.current];
        if (!all_zero(rect)) {
            int percent = MeasureRect(motion_pixel_threshold(setting.sensitivity[setting.current]),
                                      {rect[0], rect[1], rect[2], rect[3]}, context.rotation);
            // lock_ is already released here, so a handler that calls AddRegion or Regions does
            // not deadlock on the non-recursive mutex.
            if (callbacks_ != nullptr)
                callbacks_->Invoke<SDK_MDLevelCallback>(SDK_CB_MD_LEVEL, percent);
        }
    }
    return result;
}

int CMotionDetection::ProcessFrame(CallbackTable *callbacks, const std::uint8_t *picture, DrawContext &context,
                                   const SDK_MDSetting &setting, std::uint32_t nowMs)
{
    callbacks_ = callbacks;
    result_ = 0;
    lastMeasure_ = nowMs;
    // Borrowed, not copied: MeasureRect reads the caller's buffer through this pointer.
    current_ = picture;
    if (first_) {
        std::memcpy(previous_.data(), picture, kAnalysisPictureBytes);
        first_ = false;
        return 0;
    }
    result_ = ProcessMotion(context, setting);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Cleared first so that slots beyond the current region count do not keep results of
        // regions since removed.
        for (auto &slot : context.motion.regions)
            slot = AlgorithmEntry::Region{};
        for (std::size_t i = 0; i < regions_.size() && i < 3; ++i) {
            const MotionRegion &region = regions_[i];
            context.motion.regions[i].alarm = region.triggered;
            context.motion.regions[i].rect[0] = region.left;
            context.motion.regions[i].rect[1] = region.top;
            context.motion.regions[i].rect[2] = region.right;
            context.motion.regions[i].rect[3] = region.bottom;
        }
    }
    if (result_ == 1)
        lastMotion_ = nowMs;
    // Must follow ProcessMotion: copied any earlier, the picture would be compared with itself and
    // every difference would be 0.
    std::memcpy(previous_.data(), picture, kAnalysisPictureBytes);
    return result_;
}
