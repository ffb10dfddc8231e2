#include "motion_window.h"

#include "camera_log.h"

#include <algorithm>
#include <iterator>

namespace {

// SAD threshold by sensitivity / 5: sensitivity 0 needs a SAD above 100, 100 one above 5.
constexpr int kSensitivityThreshold[] = {100, 93, 86, 79, 72, 65, 59, 52, 45, 38, 31,
                                         28,  25, 22, 19, 16, 13, 11, 9,  7,  5};
static_assert(std::size(kSensitivityThreshold) == 21);

// The percentage of a window's blocks that must move: a sender's number outside 0..100
// would make the goal unrepresentable.
constexpr int32_t kThresholdMax = 100;

// A grid edge as a macroblock index: rounded pixels, then whole macroblocks. The edge is
// taken into the grid first, so the pixel count always fits an int.
int to_macroblock(int32_t edge, float divisor, int blocks)
{
    const float grid_edge = static_cast<float>(std::clamp(edge, 0, kMotionGrid));
    const int pixels = static_cast<int>(grid_edge / divisor + 0.5f);
    return std::clamp(pixels / kMotionMacroblock, 0, blocks);
}

} // namespace

int motion_sad_threshold(int sensitivity)
{
    return kSensitivityThreshold[std::clamp(sensitivity, 0, 100) / 5];
}

MotionChannel motion_channel(int width, int height, int windows)
{
    MotionChannel channel;
    channel.width = width;
    channel.height = height;
    channel.x_divisor = width > 0 ? static_cast<float>(kMotionGrid) / static_cast<float>(width) : 1.0f;
    channel.y_divisor = height > 0 ? static_cast<float>(kMotionGrid) / static_cast<float>(height) : 1.0f;
    channel.windows.resize(static_cast<std::size_t>(std::max(0, windows)));
    return channel;
}

void Motion_Update_Window(MotionChannel &channel, int index, const MotionUpdate &p)
{
    MotionWindow &w = channel.windows[static_cast<std::size_t>(index)];
    const int columns = channel.width / kMotionMacroblock, rows = channel.height / kMotionMacroblock;
    w.enabled = p.enabled;
    w.left = to_macroblock(p.left, channel.x_divisor, columns);
    w.right = std::max(w.left, to_macroblock(p.right, channel.x_divisor, columns)); // inverted: no area
    w.top = to_macroblock(p.top, channel.y_divisor, rows);
    w.bottom = std::max(w.top, to_macroblock(p.bottom, channel.y_divisor, rows));
    w.interval = p.interval < 1 ? 1 : p.interval;
    w.sad_threshold = motion_sad_threshold(p.sensitivity);
    w.threshold = static_cast<float>(std::clamp(p.threshold, 0, kThresholdMax));
    const float area = static_cast<float>((w.right - w.left) * (w.bottom - w.top));
    w.goal = static_cast<int32_t>(area * w.threshold / 100.0f + 1.0f);
    VLOG(1,
         "%d_%d W_offset %f H_offset %f Enable %d, Sensitive %d, Threshold %f, Left %d, Right %d, Top %d, Bottom %d "
         "Interval %d Goal blocks %d\n",
         p.channel, index, static_cast<double>(channel.x_divisor), static_cast<double>(channel.y_divisor), w.enabled,
         p.sensitivity, static_cast<double>(w.threshold), w.left, w.right, w.top, w.bottom, w.interval, w.goal);
}

MotionResult Motion_Evaluate_Window(MotionWindow &w, const MotionSadMap &map)
{
    // The map of another size than the window was set for: only the common part counts.
    const int right = std::min(w.right, map.columns), bottom = std::min(w.bottom, map.rows);
    const int area = (w.right - w.left) * (w.bottom - w.top);
    if (area <= 0) {
        w.level = 0;
        return kMotionBelowGoal;
    }
    int count = 0;
    for (int row = w.top; row < bottom; ++row) {
        const uint8_t *line = map.values + static_cast<std::size_t>(row) * map.stride;
        for (int column = w.left; column < right; ++column)
            count += line[column] > w.sad_threshold;
    }
    w.level = count * 100 / area;
    if (count < w.goal)
        return kMotionBelowGoal;
    return w.state == 1 ? kMotionStaysOn : kMotionTurnsOn;
}

MotionChange motion_window_apply(MotionWindow &w, MotionResult result, int64_t now)
{
    switch (result) {
    case kMotionTurnsOn:
        if (w.reported && now - w.last_report < w.interval)
            return MotionChange::InGap;
        w.state = 1;
        w.reported = true;
        w.last_report = now;
        return MotionChange::On;
    case kMotionStaysOn:
        return MotionChange::None;
    case kMotionBelowGoal:
        break;
    }
    if (w.state != 1)
        return MotionChange::None;
    w.state = 0;
    return MotionChange::Off;
}
