// The quad a zooming renderer draws the picture with: texture coordinates from the zoom
// window (turned with the picture) and the client corners in an order that turns it a
// quarter clockwise per rotation step.
#pragma once

#include "zoom_window.h"

#include <array>

struct QuadCorner {
    float x, y; // client pixels, moved by half a pixel onto pixel centres
    float u, v; // texture coordinates 0..1
};

std::array<QuadCorner, 4> picture_quad(const ZoomWindow &zoom, int quarterTurns, int clientWidth, int clientHeight);
