// Electronic PTZ steps: single moves, the edges, going to a target with and without
// zooming, and the windows that would otherwise leave the frame or never arrive.
#include "view_area_eptz.h"
#include "videod_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace {

// Drives ViewArea_Eptz_Step directly, without encoder threads or a daemon, and compares the crop
// window it leaves with tables of expected ones. A Fixture loads one case into a ViewArea and puts
// the picture size into an EncoderProfile; each step works on these two and the window is read
// back from the same area. The pending command and the window live in the area between steps, so
// go() can repeat steps until the go-to-target command is gone. The tables run from single moves
// through whole paths to extreme 32-bit values.
struct Window {
    int x, y, width, height;
    bool operator==(const Window &) const = default;
};

// Found by gtest through the namespace of Window, so a failed comparison prints positions and
// sizes instead of raw bytes.
std::ostream &operator<<(std::ostream &out, const Window &w)
{
    return out << "(" << w.x << ", " << w.y << ", " << w.width << "x" << w.height << ")";
}

struct Speeds {
    // Rows that give only pan and tilt, such as {100, 0}, keep zoom speed 1.
    int pan = 0, tilt = 0, zoom = 1;
};

// Each case builds its own Fixture, so no window, command or moving flag carries over from the row
// before.
struct Fixture {
    std::unique_ptr<ViewArea> area = std::make_unique<ViewArea>();
    std::unique_ptr<EncoderProfile> profile = std::make_unique<EncoderProfile>();

    Fixture(Window start, int command, Speeds speeds, Window target = {}, int picture_width = 1920,
            int picture_height = 1080)
    {
        area->crop_x = start.x;
        area->crop_y = start.y;
        area->crop_width = start.width;
        area->crop_height = start.height;
        area->pending_eptz = command;
        area->pan_speed = speeds.pan;
        area->tilt_speed = speeds.tilt;
        area->zoom_speed = speeds.zoom;
        area->target_x = target.x;
        area->target_y = target.y;
        area->target_width = target.width;
        area->target_height = target.height;
        // The picture size is the frame that the window has to stay in: 1920x1080 unless a test
        // passes another.
        profile->context.width = static_cast<uint32_t>(picture_width);
        profile->context.height = static_cast<uint32_t>(picture_height);
    }
    Window window() const { return {area->crop_x, area->crop_y, area->crop_width, area->crop_height}; }
    Window step()
    {
        ViewArea_Eptz_Step(area.get(), profile.get());
        return window();
    }
};

TEST(Eptz, SingleMovesStopAtTheEdgesAndKeepMoving)
{
    // The 16-pixel rounding shows only where the edge cuts a step short. From x 1500 with width
    // 400, 1920 - 1900 leaves 20 pixels, which become 16, so x ends at 1516; with room to spare,
    // the full 100 pixels are taken from 100 to 200.
    struct Case {
        const char *what;
        Window start;
        int command;
        Speeds speeds;
        Window after;
    } cases[] = {
        {"right: the last 20 pixels rounded down to 16", {1500, 0, 400, 300}, kEptzRight, {100, 0}, {1516, 0, 400, 300}},
        {"right: a whole step", {100, 0, 400, 300}, kEptzRight, {100, 0}, {200, 0, 400, 300}},
        {"left: not below 0", {50, 0, 400, 300}, kEptzLeft, {100, 0}, {0, 0, 400, 300}},
        {"up with tilt speed 0: no move", {0, 200, 400, 300}, kEptzUp, {100, 0}, {0, 200, 400, 300}},
        {"down: to the bottom in 16-pixel units", {0, 700, 400, 360}, kEptzDown, {0, 100}, {0, 716, 400, 360}},
        {"up then left", {300, 300, 400, 300}, kEptzUpLeft, {10, 20}, {290, 280, 400, 300}},
        {"down then right", {300, 300, 400, 300}, kEptzDownRight, {10, 20}, {310, 320, 400, 300}},
        {"a negative pan speed counts as 0", {0, 0, 400, 300}, kEptzLeft, {-100, 0}, {0, 0, 400, 300}},
        {"a negative tilt speed counts as 0", {0, 700, 400, 360}, kEptzDown, {0, -50}, {0, 700, 400, 360}},
    };
    for (const Case &c : cases) {
        Fixture f(c.start, c.command, c.speeds);
        EXPECT_EQ(f.step(), c.after) << c.what;
        EXPECT_EQ(f.area->moving.load(), 1) << c.what << ": moving also where the window stands";
        // A single move stays pending after its step, so the next step moves the window again
        // until another command replaces it.
        EXPECT_EQ(f.area->pending_eptz.load(), c.command) << c.what;
    }
}

TEST(Eptz, StopEndsTheMoveAndOtherNumbersDoNothing)
{
    for (int command : {int{kEptzStop}, 10, 13}) {
        Fixture f({300, 300, 400, 300}, command, {100, 100});
        // Set beforehand so that the two outcomes differ: stop must clear the flag, while 10 and
        // 13 must leave it at 1.
        f.area->moving = 1;
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(f.step(), (Window{300, 300, 400, 300})) << command;
        EXPECT_EQ(f.area->moving.load(), command == kEptzStop ? 0 : 1) << command;
    }
}

// Steps GoTarget until it stops (at most `limit` steps); the windows it passed through.
std::vector<Window> go(Fixture &f, int limit = 100)
{
    std::vector<Window> path;
    // The command is tested before the step, so the step that resets it still adds its window and
    // the arrival window stands twice at the end of a path. The limit turns a move that never
    // arrives into a failed check in the caller instead of an endless loop.
    for (int i = 0; i < limit && f.area->pending_eptz.load() == kEptzGoTarget; ++i)
        path.push_back(f.step());
    return path;
}

TEST(Eptz, GoTargetZoomsThenMovesAndStopsOneStepAfterArriving)
{
    // In the first row x goes 30, 60, 90 and then only 10 further to 100, while y is done after 30
    // and 40. In the zoom row the width falls by 384 a step, 1920 to 1536 to 1152, and then by
    // just the 192 left to 960; only after that does x go from 576 to 500, within the pan speed of
    // 200.
    struct Case {
        const char *what;
        Window start;
        Speeds speeds;
        Window target;
        std::vector<Window> path; // the last entry is the step that stops
    } cases[] = {
        {"equal sizes: pan and tilt by at most their speeds",
         {0, 0, 960, 540},
         {30, 30, 1},
         {100, 40, 960, 540},
         {{30, 30, 960, 540}, {60, 40, 960, 540}, {90, 40, 960, 540}, {100, 40, 960, 540}, {100, 40, 960, 540}}},
        {"zoom in around the centre, then move",
         {0, 0, 1920, 1080},
         {200, 200, 1},
         {500, 300, 960, 540},
         {{192, 108, 1536, 864},
          {384, 216, 1152, 648},
          {576, 324, 960, 540},
          {500, 300, 960, 540},
          {500, 300, 960, 540}}},
        {"zoom back out to the whole frame",
         {576, 324, 960, 540},
         {0, 0, 1},
         {0, 0, 1920, 1080},
         {{384, 216, 1344, 756}, {192, 108, 1728, 972}, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}}},
    };
    for (const Case &c : cases) {
        Fixture f(c.start, kEptzGoTarget, c.speeds, c.target);
        EXPECT_EQ(go(f), c.path) << c.what;
        EXPECT_EQ(f.area->pending_eptz.load(), kEptzStop) << c.what;
        EXPECT_EQ(f.area->moving.load(), 0) << c.what;
    }
}

TEST(Eptz, GoTargetStaysInTheFrameAndAlwaysArrives)
{
    // A target outside the frame ends at the nearest position that fits: x 3000 becomes 1920 - 640
    // = 1280 and y 2000 becomes 1080 - 360 = 720.
    struct Case {
        const char *what;
        Window start;
        Speeds speeds;
        Window target;
        Window end;
    } cases[] = {
        {"the right edge kept while growing to the frame would leave it", {0, 0, 1900, 1080}, {0, 0, 1},
         {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
        {"a target beyond the frame is taken into it", {0, 0, 640, 360}, {400, 400, 1},
         {3000, 2000, 640, 360}, {1280, 720, 640, 360}},
        {"a target larger than the frame", {0, 0, 640, 360}, {0, 0, 1}, {0, 0, 4000, 3000}, {0, 0, 1920, 1080}},
        {"zoom speed 0 counts as 1", {0, 0, 1920, 1080}, {1000, 1000, 0}, {0, 0, 960, 540}, {0, 0, 960, 540}},
        {"a zoom step that comes out 0 is 16 pixels", {0, 0, 1920, 1080}, {1000, 1000, 1000}, {0, 0, 1900, 1060},
         {0, 0, 1900, 1060}},
        {"growing near both edges grows where it fits", {100, 0, 1500, 1080}, {0, 0, 1}, {0, 0, 1920, 1080},
         {0, 0, 1920, 1080}},
    };
    for (const Case &c : cases) {
        Fixture f(c.start, kEptzGoTarget, c.speeds, c.target);
        const std::vector<Window> path = go(f);
        // Stops the test here, since back() on an empty vector is undefined.
        ASSERT_FALSE(path.empty()) << c.what;
        EXPECT_EQ(path.back(), c.end) << c.what;
        // A path cut off at the step limit also has a last window, so only the reset command
        // proves the arrival.
        EXPECT_EQ(f.area->pending_eptz.load(), kEptzStop) << c.what << ": it arrived";
        // Checks the windows on the way too, as a right end position could hide a step that left
        // the frame.
        for (const Window &w : path)
            EXPECT_TRUE(w.x >= 0 && w.y >= 0 && w.x + w.width <= 1920 && w.y + w.height <= 1080)
                << c.what << ": " << w << " leaves the frame";
    }
}

// Speeds come from any client of the video command socket and the window from the
// configuration: whatever their 32-bit values, a step lands inside the frame.
TEST(Eptz, HugeSpeedsAndWindowsOutsideTheFrameStayInsideIt)
{
    constexpr int kMax = INT32_MAX, kMin = INT32_MIN;
    // A window outside the frame is first brought into it and then moved. Starting near the
    // largest int, x becomes 1920 - 400 = 1520 and then 1420 after 100 to the left, while y stays
    // at 1080 - 300 = 780 because the tilt speed is 0. A negative size counts as 0, so that window
    // starts from x 1920 and ends at 1820.
    struct Case {
        const char *what;
        Window start;
        int command;
        Speeds speeds;
        Window after;
    } cases[] = {
        {"right at the largest speed: to the edge in 16-pixel units", {1500, 0, 400, 300}, kEptzRight, {kMax, 0},
         {1516, 0, 400, 300}},
        {"down at the largest speed", {0, 700, 400, 360}, kEptzDown, {0, kMax}, {0, 716, 400, 360}},
        {"down and right at the largest speeds", {0, 0, 400, 300}, kEptzDownRight, {kMax, kMax},
         {1520, 768, 400, 300}},
        {"left and up at the largest speeds", {1000, 500, 400, 300}, kEptzUpLeft, {kMax, kMax}, {0, 0, 400, 300}},
        {"go to a target at the largest speeds", {0, 0, 400, 300}, kEptzGoTarget, {kMax, kMax, kMax},
         {1000, 500, 400, 300}},
        {"a window beyond the far edges, moved left", {kMax - 15, kMax - 15, 400, 300}, kEptzUpLeft, {100, 0},
         {1420, 780, 400, 300}},
        {"a window before the near edges, moved right", {kMin, kMin, 400, 300}, kEptzDownRight, {100, 0},
         {100, 0, 400, 300}},
        {"a window larger than the frame", {0, 0, kMax, kMax}, kEptzDownRight, {100, 100}, {0, 0, 1920, 1080}},
        {"a window of negative size", {kMax, 0, kMin, kMin}, kEptzUpLeft, {100, 100}, {1820, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // The same target goes into every case, but only the go-to-target row uses it; its size
        // equals the start size, so one step arrives without zooming.
        Fixture f(c.start, c.command, c.speeds, {1000, 500, 400, 300});
        EXPECT_EQ(f.step(), c.after) << c.what;
    }
}

TEST(Eptz, ACommandStoredWhileArrivingIsNotOverwritten)
{
    // The window already stands on its target, where a go-to-target step would set the command to
    // kEptzStop.
    Fixture f({100, 40, 960, 540}, kEptzGoTarget, {30, 30, 1}, {100, 40, 960, 540});
    f.area->pending_eptz = kEptzLeft; // the command language replaces the command
    f.step();
    EXPECT_EQ(f.area->pending_eptz.load(), kEptzLeft);
}

} // namespace
