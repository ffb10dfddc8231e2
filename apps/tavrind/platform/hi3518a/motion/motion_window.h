// Motion windows: rectangles of an image source's detection picture, kept in 16-pixel
// macroblocks, and their evaluation against the detection unit's SAD map. Pure
// arithmetic: the motion thread owns the tables and supplies the time.
#pragma once

#include "motion_command.h"

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr int kMotionMacroblock = 16;
inline constexpr int kMotionGrid = 10000;

struct MotionWindow {
    int32_t state = 0;       // 0 off, 1 on
    int32_t enabled = 0;
    int32_t sad_threshold = 0; // a macroblock moves when its SAD is above this
    float threshold = 0;     // percent of the window's macroblocks that must move
    int32_t goal = 0;        // macroblocks that must move
    int32_t left = 0, right = 0, top = 0, bottom = 0; // macroblocks, right and bottom excluded
    int32_t interval = 1;    // seconds between two "on" reports
    bool reported = false;   // an "on" report was sent
    int64_t last_report = 0; // monotonic seconds of that report
    int32_t level = 0;       // percent of moving macroblocks at the last evaluation
};

struct MotionChannel {
    int32_t width = 0, height = 0;     // the detection picture
    float x_divisor = 0, y_divisor = 0; // 10000 / width, 10000 / height
    std::vector<MotionWindow> windows;  // the image source's motion-window maximum
};

// One SAD map of the detection unit: one byte per macroblock, rows `stride` bytes apart.
struct MotionSadMap {
    const uint8_t *values;
    int columns, rows;
    std::size_t stride;
};

enum MotionResult { kMotionBelowGoal = 0, kMotionTurnsOn = 1, kMotionStaysOn = 2 };
enum class MotionChange { None, On, Off, InGap };

// SAD threshold of a sensitivity (clamped to 0..100).
int motion_sad_threshold(int sensitivity);
// A channel for a detection picture of width x height with `windows` windows, all off.
MotionChannel motion_channel(int width, int height, int windows);
// Takes a window's new settings (Motion_update): edges turned into macroblocks and
// clamped to the picture, the SAD threshold and the goal.
void Motion_Update_Window(MotionChannel &channel, int window, const MotionUpdate &update);
// Counts the moving macroblocks of the window, stores its level and tells whether it
// reaches the goal (kMotionTurnsOn while off, kMotionStaysOn while on).
MotionResult Motion_Evaluate_Window(MotionWindow &window, const MotionSadMap &map);
// Applies an evaluation at monotonic second `now`: the state change to report. An "on"
// inside the interval since the last "on" report leaves the window off (InGap).
MotionChange motion_window_apply(MotionWindow &window, MotionResult result, int64_t now);
