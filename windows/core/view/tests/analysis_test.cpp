/*
 * Exercises the motion detector and the sharpness measure on synthetic pictures whose correct
 * answers can be worked out by hand. Motion tests feed at least two pictures to one detector,
 * since the first only becomes the reference. Levels of the edited rectangle are observed through
 * a callback that writes to a static variable, as a function pointer cannot carry captures.
 */
#include "analysis.h"
#include "callback_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Picture = std::vector<std::uint8_t>; // exactly 320 × 240: ASan sees any read past it

Picture grey(std::uint8_t value) { return Picture(kAnalysisPictureBytes, value); }

// Changes `value` into the first `count` pixels of the rectangle, row by row.
Picture with_change(Picture picture, int x0, int y0, int x1, int y1, int count, std::uint8_t value)
{
    // Both loops share count, so filling can stop in the middle of a row. The picture is taken by
    // value, which leaves the caller's original intact as the reference.
    for (int y = y0; y < y1 && count > 0; ++y)
        for (int x = x0; x < x1 && count > 0; ++x, --count)
            picture[static_cast<std::size_t>(y) * kAnalysisPictureWidth + x] = value;
    return picture;
}

// The order of the cases matters: the two refused ones must not use up a slot, the next three fill
// the list, and the last has valid fractions and fails on the count alone.
TEST(MotionDetection, RegionsAreCheckedAndOrdered)
{
    CMotionDetection detector;
    struct Case {
        const char *name;
        double l, t, r, b;
        bool accepted;
    } cases[] = {
        {"fraction 1.0", 0.1, 0.1, 1.0, 0.5, false},
        {"negative fraction", -0.1, 0.1, 0.5, 0.5, false},
        {"reversed corners", 0.5, 0.5, 0.25, 0.25, true},
        {"second", 0.0, 0.0, 0.1, 0.1, true},
        {"third", 0.2, 0.2, 0.3, 0.3, true},
        {"fourth", 0.4, 0.4, 0.6, 0.6, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(detector.AddRegion(5, 20, c.l, c.t, c.r, c.b), c.accepted) << c.name;
    std::vector<MotionRegion> regions = detector.Regions();
    ASSERT_EQ(regions.size(), 3u);
    // 0.25 and 0.5 are exact in binary, so exact comparison works; the corners were given reversed
    // and come back ordered.
    EXPECT_EQ(regions[0].left, 0.25);
    EXPECT_EQ(regions[0].top, 0.25);
    EXPECT_EQ(regions[0].right, 0.5);
    EXPECT_EQ(regions[0].bottom, 0.5);
    detector.ClearRegions();
    // The same rectangle was refused as the fourth, so acceptance now shows that clearing freed
    // the slots.
    EXPECT_TRUE(detector.AddRegion(5, 20, 0.4, 0.4, 0.6, 0.6));
}

TEST(MotionDetection, SensitivityTable)
{
    // Steps of 15 down to 40 at sensitivity 4, then a jump to 25 and steps of 4.
    const int expected[] = {100, 85, 70, 55, 40, 25, 21, 17, 13, 9, 5};
    for (int s = 0; s <= 10; ++s)
        EXPECT_EQ(motion_pixel_threshold(s), expected[s]) << "sensitivity " << s;
    EXPECT_EQ(motion_pixel_threshold(-3), 100);
    EXPECT_EQ(motion_pixel_threshold(12), 5);
}

// One region over the whole picture; the second picture differs from the first by `delta`
// in `changedPercent` of its pixels.
struct MotionCase {
    const char *name;
    int sensitivity, threshold, delta, changedPercent;
    int expected;
};

TEST(MotionDetection, ChangedShareAgainstThreshold)
{
    // The first four cases sit on either side of the pixel threshold (5 at sensitivity 10, 100 at
    // 0). The last two use sensitivity 5, whose threshold of 25 a change of 60 clearly passes, so
    // only the percentage decides.
    const MotionCase cases[] = {
        {"sensitivity 10 sees a change of 5", 10, 1, 5, 100, 1},
        {"sensitivity 10 misses a change of 4", 10, 1, 4, 100, 0},
        {"sensitivity 0 misses a change of 99", 0, 1, 99, 100, 0},
        {"sensitivity 0 sees a change of 100", 0, 1, 100, 100, 1},
        {"20 % changed, threshold 20", 5, 20, 60, 20, 1},
        {"20 % changed, threshold 21", 5, 21, 60, 20, 0},
    };
    for (const MotionCase &c : cases) {
        CMotionDetection detector;
        // AddRegion refuses 1.0, so 0.999 is used: 0.999 * 320 = 319.68 and 0.999 * 240 = 239.76
        // truncate to 319 and 239.
        ASSERT_TRUE(detector.AddRegion(c.sensitivity, c.threshold, 0, 0, 0.999, 0.999));
        DrawContext context;
        context.motion.on = 1;
        // Value-initialised, so enable is 0 and the edited-rectangle branch that uses the callback
        // table is skipped.
        SDK_MDSetting setting{};
        Picture first = grey(100);
        EXPECT_EQ(detector.ProcessFrame(nullptr, first.data(), context, setting, 1000), 0) << c.name;
        // The region covers 319 × 239 pixels; change exactly the share asked for.
        const int area = 319 * 239;
        // Rounded up to offset the rounding down in MeasureRect. Of 76241 pixels, 20 percent is
        // 15248.2; 15249 changed pixels measure as 20, while 15248 would measure as 19.
        const int changed = (area * c.changedPercent + 99) / 100;
        Picture second = with_change(first, 0, 0, 319, 239, changed, static_cast<std::uint8_t>(100 + c.delta));
        EXPECT_EQ(detector.ProcessFrame(nullptr, second.data(), context, setting, 1300), c.expected) << c.name;
        EXPECT_EQ(context.motion.regions[0].alarm, c.expected) << c.name;
        // Only a picture with motion sets the time, so a miss leaves the initial 0 and not 1300.
        EXPECT_EQ(detector.LastMotionMs(), c.expected ? 1300u : 0u) << c.name;
    }
}

TEST(MotionDetection, FirstPictureNeverReportsMotion)
{
    CMotionDetection detector;
    ASSERT_TRUE(detector.AddRegion(10, 1, 0, 0, 0.5, 0.5));
    DrawContext context;
    context.motion.on = 1;
    SDK_MDSetting setting{};
    Picture black = grey(0), white = grey(255);
    EXPECT_EQ(detector.ProcessFrame(nullptr, white.data(), context, setting, 0), 0);
    EXPECT_EQ(detector.ProcessFrame(nullptr, black.data(), context, setting, 300), 1);
    // The same black picture twice gives no difference, which shows that the reference moves on
    // with each picture instead of staying at the first.
    EXPECT_EQ(detector.ProcessFrame(nullptr, black.data(), context, setting, 600), 0); // compared with the last
    context.motion.on = 0;
    // White after black would change every pixel, so the 0 comes from the switch alone.
    EXPECT_EQ(detector.ProcessFrame(nullptr, white.data(), context, setting, 900), 0); // detection off
}

TEST(MotionDetection, RotationTurnsTheShownRectangleBack)
{
    struct Case {
        int quarterTurns;
        FractionRect expected;
    } cases[] = {
        {0, {0.1, 0.2, 0.3, 0.4}}, {1, {0.2, 0.7, 0.4, 0.9}}, {2, {0.7, 0.6, 0.9, 0.8}},
        {3, {0.6, 0.1, 0.8, 0.3}}, {4, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        FractionRect r = rotate_back({0.1, 0.2, 0.3, 0.4}, c.quarterTurns);
        // A tolerance is needed because results such as 1 - 0.3 may be off in the last binary
        // digits.
        EXPECT_NEAR(r.left, c.expected.left, 1e-12) << c.quarterTurns;
        EXPECT_NEAR(r.top, c.expected.top, 1e-12) << c.quarterTurns;
        EXPECT_NEAR(r.right, c.expected.right, 1e-12) << c.quarterTurns;
        EXPECT_NEAR(r.bottom, c.expected.bottom, 1e-12) << c.quarterTurns;
    }

    // Measured: a change in the decoded picture's (0.2, 0.7, 0.4, 0.9) is seen through the
    // shown (0.1, 0.2, 0.3, 0.4) at 90 degrees, and not at 0 degrees.
    static int reported = -1;
    CallbackTable callbacks;
    // The unary plus turns the captureless lambda into a plain function pointer, which
    // reinterpret_cast can then convert to void *.
    callbacks.Set(SDK_CB_MD_LEVEL, reinterpret_cast<void *>(+[](int percent, void *) { reported = percent; }),
                  nullptr);
    for (int turns : {1, 0}) {
        // A new detector for each turn, so that the first picture is again only a reference.
        CMotionDetection detector;
        DrawContext context;
        context.rotation = turns;
        SDK_MDSetting setting{};
        // motion.on stays 0 and no region is added, so the edited rectangle is the only thing
        // measured; current is 0 and selects rect[0].
        setting.enable = 1;
        setting.sensitivity[0] = 10;
        const double shown[4] = {0.1, 0.2, 0.3, 0.4};
        std::copy(shown, shown + 4, setting.rect[0]);
        Picture first = grey(0);
        detector.ProcessFrame(&callbacks, first.data(), context, setting, 0);
        // The corners are 0.2 * 320 = 64, 0.7 * 240 = 168, 0.4 * 320 = 128 and 0.9 * 240 = 216.
        // Without rotation the shown rectangle ends near row 96, far above the change, hence the
        // 0.
        Picture second = with_change(first, 64, 168, 128, 216, 64 * 48, 255);
        detector.ProcessFrame(&callbacks, second.data(), context, setting, 300);
        EXPECT_EQ(reported, turns == 1 ? 100 : 0) << turns;
    }
}

// The editing overlay's fractions come from the application unchecked: every fraction is
// clamped into the picture before it is measured, and the level goes to the callback.
TEST(MotionDetection, EditedRectangleIsClampedAndReported)
{
    static int reported = -1;
    CallbackTable callbacks;
    callbacks.Set(SDK_CB_MD_LEVEL,
                  reinterpret_cast<void *>(+[](int percent, void *) { reported = percent; }), nullptr);
    CMotionDetection detector;
    DrawContext context;
    SDK_MDSetting setting{};
    setting.enable = 1;
    setting.current = 1;
    setting.sensitivity[1] = 10;
    // Clamping turns this into (0, 0, 1, 1), the whole picture.
    double wild[4] = {-0.5, -2.0, 1.5, 3.0};
    std::copy(wild, wild + 4, setting.rect[1]);
    Picture first = grey(0), second = grey(0);
    second = with_change(second, 0, 0, 320, 120, 320 * 120, 200); // the top half
    detector.ProcessFrame(&callbacks, first.data(), context, setting, 0);
    // The first picture returns before anything is measured, so the callback has not run yet.
    EXPECT_EQ(reported, -1);
    detector.ProcessFrame(&callbacks, second.data(), context, setting, 300);
    // 120 of 240 rows changed: 38400 * 100 / 76800 = 50.
    EXPECT_EQ(reported, 50);

    // A measured percentage is never negative, so -1 surviving proves that the callback was not
    // called.
    reported = -1;
    for (int current : {-1, 3}) { // outside 0..2: nothing measured
        setting.current = current;
        detector.ProcessFrame(&callbacks, first.data(), context, setting, 600);
        EXPECT_EQ(reported, -1) << current;
    }
}

TEST(MotionDetection, SensitivitySettingClampsAndDerives)
{
    struct Case {
        int given, sensitivity, level;
        // The expected values follow from the clamped setting: 12 becomes 10, giving 100 - 90 = 10
        // and 0.12 - 0.10 = 0.02; 5 gives 55 and 0.07.
        double share;
    } cases[] = {{12, 10, 10, 0.02}, {-4, 0, 100, 0.12}, {5, 5, 55, 0.07}};
    for (const Case &c : cases) {
        CMotionDetection detector;
        detector.SetSensitivity(c.given);
        EXPECT_EQ(detector.Sensitivity(), c.sensitivity) << c.given;
        EXPECT_EQ(detector.DifferenceLevel(), c.level) << c.given;
        EXPECT_NEAR(detector.ChangedShare(), c.share, 1e-12) << c.given;
    }
}

TEST(Sharpness, UniformIsZeroEdgesCountAndTheBufferIsNeverLeft)
{
    Picture flat = grey(77);
    EXPECT_EQ(measure_sharpness(flat.data(), kAnalysisPictureWidth, kAnalysisPictureHeight, {1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3}, 0), 0);

    // Vertical stripes two pixels wide: every interior pixel sees a difference of 200.
    Picture stripes(kAnalysisPictureBytes);
    // Columns repeat 0, 0, 200, 200. The left and right neighbours are two columns apart and so
    // always lie in different stripes, also on each stripe's edge.
    for (int y = 0; y < kAnalysisPictureHeight; ++y)
        for (int x = 0; x < kAnalysisPictureWidth; ++x)
            stripes[static_cast<std::size_t>(y) * kAnalysisPictureWidth + x] = (x / 2) % 2 ? 200 : 0;
    // The first three cases reach the border, where the interior limits must keep x + 1 and y + 1
    // inside the buffer. A mean of equal values is exactly 200, so no tolerance is needed.
    struct Case {
        const char *name;
        FractionRect rect;
        int quarterTurns;
    } cases[] = {
        {"whole picture up to 1.0", {0, 0, 1.0, 1.0}, 0},
        {"up to 1.0 rotated", {0, 0, 1.0, 1.0}, 3},
        {"past the picture", {-1, -1, 2, 2}, 0},
        {"a third", {1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(measure_sharpness(stripes.data(), kAnalysisPictureWidth, kAnalysisPictureHeight, c.rect, c.quarterTurns), 200)
            << c.name;

    // A rectangle without interior pixels has no sharpness to give.
    EXPECT_EQ(measure_sharpness(stripes.data(), kAnalysisPictureWidth, kAnalysisPictureHeight, {0.5, 0.5, 0.505, 0.9}, 0), 0);
    // The buffer measured sets the scale, not the decoded picture's size.
    Picture small(64 * 48, 0);
    // The width passed in is also the row stride, so it has to match the 64 × 48 buffer; using 320
    // here would read past its end.
    EXPECT_EQ(measure_sharpness(small.data(), 64, 48, {0, 0, 1, 1}, 0), 0);
}

} // namespace
