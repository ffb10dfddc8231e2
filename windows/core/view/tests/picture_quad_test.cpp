#include "picture_quad.h"

#include <gtest/gtest.h>

namespace {

// Where the picture's top-left texel lands on a 640 × 360 client area, and the texture
// rectangle, for each rotation.
TEST(PictureQuad, RotationTurnsTheCornersClockwise)
{
    ZoomWindow zoom(ZoomEdge::MoveBack);
    zoom.Reset(1920, 1080);
    struct Case {
        int rotation;
        float topLeftX, topLeftY; // client position of the vertex with texture (u0, v0)
    } cases[] = {{0, -0.5f, -0.5f}, {1, 639.5f, -0.5f}, {2, 639.5f, 359.5f}, {3, -0.5f, 359.5f}, {7, -0.5f, -0.5f}};
    for (const Case &c : cases) {
        auto quad = picture_quad(zoom, c.rotation, 640, 360);
        EXPECT_EQ(quad[0].u, 0.0f) << c.rotation;
        EXPECT_EQ(quad[0].v, 0.0f) << c.rotation;
        EXPECT_EQ(quad[2].u, 1.0f) << c.rotation;
        EXPECT_EQ(quad[2].v, 1.0f) << c.rotation;
        EXPECT_EQ(quad[0].x, c.topLeftX) << c.rotation;
        EXPECT_EQ(quad[0].y, c.topLeftY) << c.rotation;
    }
}

TEST(PictureQuad, ZoomWindowTurnsWithThePicture)
{
    ZoomWindow zoom(ZoomEdge::MoveBack);
    zoom.Reset(1920, 1080);
    zoom.Zoom(200, 1);          // (480, 270, 1440, 810)
    zoom.Move(0, 0, 1, 0, 0);   // the top-left quarter: (0, 0, 960, 540)
    struct Case {
        int rotation;
        float u0, v0, u1, v1;
    } cases[] = {
        {0, 0.0f, 0.0f, 0.5f, 0.5f},
        {1, 0.0f, 0.5f, 0.5f, 1.0f}, // the shown top-left is the turned picture's bottom-left
        {2, 0.5f, 0.5f, 1.0f, 1.0f},
        {3, 0.5f, 0.0f, 1.0f, 0.5f},
    };
    for (const Case &c : cases) {
        auto quad = picture_quad(zoom, c.rotation, 640, 360);
        EXPECT_FLOAT_EQ(quad[0].u, c.u0) << c.rotation;
        EXPECT_FLOAT_EQ(quad[0].v, c.v0) << c.rotation;
        EXPECT_FLOAT_EQ(quad[2].u, c.u1) << c.rotation;
        EXPECT_FLOAT_EQ(quad[2].v, c.v1) << c.rotation;
    }
}

} // namespace
