/*
 * Exercises the zoom arithmetic on a 1920 × 1080 picture and compares the shown window as a box of
 * left, top, right and bottom, the last two exclusive. Most tests set the picture size first,
 * apply one or two operations and read the box back; a refused operation must leave the box as it
 * was. The last test reverses that order and calls the operations before any size is known. Both
 * edge modes are run where they should agree and where they should differ.
 */
#include "zoom_window.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Box = std::array<int, 4>;

Box box(const ZoomWindow &zoom) { return {zoom.X0(), zoom.Y0(), zoom.X1(), zoom.Y1()}; }

// Returned by value, so each case starts from an untouched window that shows the whole picture.
ZoomWindow full_hd(ZoomEdge edge)
{
    ZoomWindow zoom(edge);
    zoom.Reset(1920, 1080);
    return zoom;
}

TEST(ZoomWindow, AbsoluteThenRelativeZoomKeepsTheCentre)
{
    // The window stays clear of the edges here, so both modes must give the same boxes.
    for (ZoomEdge edge : {ZoomEdge::MoveBack, ZoomEdge::Cut}) {
        ZoomWindow zoom = full_hd(edge);
        zoom.Zoom(200, 1);
        EXPECT_EQ(box(zoom), (Box{480, 270, 1440, 810}));
        // A zero second argument makes the level relative: 100 is added to the current 200, and
        // 1920 / 300 × 100 gives a width of 640.
        zoom.Zoom(100, 0);
        EXPECT_EQ(zoom.Level(), 300);
        EXPECT_EQ(box(zoom), (Box{640, 360, 1280, 720}));
        // Starting values that Status can't return here, so an output it left unwritten would
        // show.
        int percent = 0, x = -1, y = -1;
        zoom.Status(&percent, &x, &y);
        EXPECT_EQ(percent, 300);
        EXPECT_EQ(x, 640);
        EXPECT_EQ(y, 360);
    }
}

TEST(ZoomWindow, LevelsAreClampedTo100And1000)
{
    struct Case {
        int level;
        // Level 1000 shows 192 × 108 pixels around the centre (960, 540), hence the left edge at
        // 960 - 96 = 864.
        Box expected;
    } cases[] = {
        {50, {0, 0, 1920, 1080}},
        {100, {0, 0, 1920, 1080}},
        {5000, {864, 486, 1056, 594}},
        {1000, {864, 486, 1056, 594}},
    };
    for (const Case &c : cases) {
        ZoomWindow zoom = full_hd(ZoomEdge::MoveBack);
        zoom.Zoom(c.level, 1);
        EXPECT_EQ(box(zoom), c.expected) << "level " << c.level;
    }
}

// A window at the right edge zoomed out: Direct3D shifts it back, DirectDraw cuts it.
TEST(ZoomWindow, ZoomingOutAtTheEdgeMovesBackOrCuts)
{
    struct Case {
        ZoomEdge edge;
        Box expected;
    } cases[] = {
        {ZoomEdge::MoveBack, {640, 360, 1920, 1080}},
        {ZoomEdge::Cut, {960, 540, 1920, 1080}},
    };
    for (const Case &c : cases) {
        ZoomWindow zoom = full_hd(c.edge);
        zoom.Zoom(300, 1);
        zoom.Move(1280, 720, 1, 0, 0); // bottom right corner
        ASSERT_EQ(box(zoom), (Box{1280, 720, 1920, 1080}));
        // Around (1600, 900) the new window would run from (960, 540) to (2240, 1260). Moving back
        // keeps its size and shifts the origin to (640, 360); cutting keeps the origin and loses
        // what lies outside.
        zoom.Zoom(150, 1); // 1280 × 720 around the corner window's centre
        EXPECT_EQ(box(zoom), c.expected);
    }
}

TEST(ZoomWindow, MovesPastAnEdgeAreRefused)
{
    struct Case {
        const char *name;
        int x, y, absolute, clientWidth, clientHeight;
        // The window is 960 × 540 at (480, 270) before each move. Absolute x may reach 960, so 961
        // is refused. In a 960 × 540 client area one window pixel is two picture pixels: 96 moves
        // the window by 192, to 672.
        Box expected;
    } cases[] = {
        {"absolute inside", 100, 50, 1, 0, 0, {100, 50, 1060, 590}},
        {"absolute negative", -1, 0, 1, 0, 0, {480, 270, 1440, 810}},
        {"absolute past right", 961, 0, 1, 0, 0, {480, 270, 1440, 810}},
        {"absolute past bottom", 0, 541, 1, 0, 0, {480, 270, 1440, 810}},
        {"relative in window pixels", 96, -54, 0, 960, 540, {672, 162, 1632, 702}},
        {"relative past left", -500, 0, 0, 960, 540, {480, 270, 1440, 810}},
        {"relative past bottom", 0, 300, 0, 960, 540, {480, 270, 1440, 810}},
        {"relative in a minimised window", 10, 10, 0, 0, 0, {480, 270, 1440, 810}},
    };
    for (const Case &c : cases) {
        ZoomWindow zoom = full_hd(ZoomEdge::MoveBack);
        zoom.Zoom(200, 1);
        zoom.Move(c.x, c.y, c.absolute, c.clientWidth, c.clientHeight);
        EXPECT_EQ(box(zoom), c.expected) << c.name;
    }
}

TEST(ZoomWindow, DragKeepsTheAspectAndTakesCornersInEitherOrder)
{
    struct Case {
        const char *name;
        double left, top, right, bottom;
        // The wide selection is 960 × 405 pixels, too wide for 16:9, so it becomes 405 × 16 / 9 =
        // 720 wide around its centre at x 960. The tall one is 240 × 810 and becomes 240 × 135
        // around y 540.
        Box expected;
    } cases[] = {
        {"wide selection narrowed", 0.25, 0.125, 0.75, 0.5, {600, 135, 1320, 540}},
        {"same corners swapped", 0.75, 0.5, 0.25, 0.125, {600, 135, 1320, 540}},
        {"tall selection flattened", 0.375, 0.125, 0.5, 0.875, {720, 473, 960, 608}},
        {"corrected window past the right edge: unchanged", 0.5, 0.0, 1.2, 0.5, {0, 0, 1920, 1080}},
        {"zero width: unchanged", 0.3, 0.1, 0.3, 0.5, {0, 0, 1920, 1080}},
        {"zero height: unchanged", 0.1, 0.4, 0.5, 0.4, {0, 0, 1920, 1080}},
    };
    for (const Case &c : cases) {
        ZoomWindow zoom = full_hd(ZoomEdge::Cut);
        zoom.Drag(c.left, c.top, c.right, c.bottom);
        EXPECT_EQ(box(zoom), c.expected) << c.name;
    }
    // Fractions such as 0.1 have no exact binary form, so this checks that swapped corners still
    // round to the same pixels.
    ZoomWindow forward = full_hd(ZoomEdge::MoveBack), backward = full_hd(ZoomEdge::MoveBack);
    forward.Drag(0.25, 0.1, 0.75, 0.5);
    backward.Drag(0.75, 0.5, 0.25, 0.1);
    EXPECT_EQ(box(forward), box(backward));
    // Two refused drags would also compare equal; this proves that the window did change.
    EXPECT_NE(box(forward), (Box{0, 0, 1920, 1080}));
}

TEST(ZoomWindow, RegionAndPositionReadBack)
{
    ZoomWindow zoom = full_hd(ZoomEdge::MoveBack);
    zoom.Zoom(400, 1);
    // Must undo the zoom to 400, so that the region reads back as the whole picture.
    zoom.Original();
    float size = 0, left = -1, top = -1;
    zoom.GetRegion(&size, &left, &top);
    EXPECT_EQ(size, 1.0f);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(top, 0.0f);

    zoom.SetRegion(0.5f, 0.25f, 0.25f);
    EXPECT_EQ(box(zoom), (Box{480, 270, 1440, 810}));
    double l, t, r, b;
    zoom.GetPos(&l, &t, &r, &b);
    EXPECT_DOUBLE_EQ(l, 0.25);
    EXPECT_DOUBLE_EQ(t, 0.25);
    EXPECT_DOUBLE_EQ(r, 0.75);
    EXPECT_DOUBLE_EQ(b, 0.75);

    // A region leaving the picture (or empty) is refused: the blit needs it inside.
    for (auto region : {std::array<float, 3>{0.5f, 0.6f, 0.0f}, {0.5f, -0.1f, 0.0f}, {0.0f, 0.1f, 0.1f}}) {
        // The three regions pass the right edge (0.6 + 0.5), start left of the picture, and have
        // no size. Each must leave the window set above in place.
        zoom.SetRegion(region[0], region[1], region[2]);
        EXPECT_EQ(box(zoom), (Box{480, 270, 1440, 810}));
    }
}

TEST(ZoomWindow, ValuesBeforeThePictureSizeApplyAtReset)
{
    ZoomWindow zoom(ZoomEdge::MoveBack);
    float size = 0, left = -1, top = -1;
    zoom.GetRegion(&size, &left, &top);
    EXPECT_EQ(size, 1.0f);
    // No size is known yet, so both calls are only stored. Reset has to replay the zoom first: at
    // full size the window has no room to move to (100, 20).
    zoom.Zoom(200, 1);
    zoom.Move(100, 20, 1, 0, 0);
    zoom.Reset(1920, 1080);
    EXPECT_EQ(box(zoom), (Box{100, 20, 1060, 560}));
    zoom.Reset(1920, 1080); // the pending values are used once
    EXPECT_EQ(box(zoom), (Box{0, 0, 1920, 1080}));
}

} // namespace
