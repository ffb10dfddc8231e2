/*
 * Keeps the shown part of a picture as a rectangle in picture pixels with exclusive right and
 * bottom edges. Each operation works out a candidate rectangle and stores it through Set. Zoom
 * fits its candidate to the picture according to the edge mode, while Move, Drag and SetRegion
 * drop one that leaves it and keep the old window. Until Reset supplies a size, Zoom and Move only
 * store their arguments, and Reset replays them.
 */
#include "zoom_window.h"

#include <algorithm>

void ZoomWindow::Set(int x0, int y0, int x1, int y1)
{
    x0_ = x0;
    y0_ = y0;
    x1_ = x1;
    y1_ = y1;
}

void ZoomWindow::Reset(int width, int height)
{
    width_ = width;
    height_ = height;
    Original();
    if (!pending_)
        return;
    // Cleared before the replay: if the size is still zero, Zoom and Move store their values again
    // and set the flag anew.
    pending_ = false;
    if (pendingLevel_ != 0)
        Zoom(pendingLevel_, 1);
    // Has to follow the zoom, because a window as large as the picture has no room for another
    // origin.
    if (pendingX_ != 0 || pendingY_ != 0)
        Move(pendingX_, pendingY_, 1, 0, 0);
}

int ZoomWindow::Level() const
{
    // An empty window, as before the first Reset, would otherwise divide by zero.
    if (x1_ <= x0_)
        return kMinLevel;
    return static_cast<int>(static_cast<double>(width_) / (x1_ - x0_) * 100);
}

void ZoomWindow::Zoom(int level, int absolute)
{
    if (!Sized()) {
        pendingLevel_ = level;
        pending_ = true;
        return;
    }
    // Level is worked out from the current width, so a relative step builds on what is shown: 640
    // of 1920 pixels reads as 300.
    if (absolute == 0)
        level += Level();
    // Clamped after the addition, so a large negative step ends at the whole picture. The lower
    // bound also keeps the new size within the picture.
    level = std::clamp(level, kMinLevel, kMaxLevel);
    // The new size in single precision, as the level is kept.
    const float scale = static_cast<float>(level);
    int nw = static_cast<int>(static_cast<float>(static_cast<float>(width_) / scale * 100.0f));
    int nh = static_cast<int>(static_cast<float>(static_cast<float>(height_) / scale * 100.0f));
    // Keep the centre (floor of the half, as an arithmetic shift).
    int nx = ((x1_ - x0_ - nw) >> 1) + x0_;
    int ny = ((y1_ - y0_ - nh) >> 1) + y0_;
    // The left and top edges are treated alike in both modes: the window is shifted inside at its
    // full size.
    nx = std::max(nx, 0);
    ny = std::max(ny, 0);
    if (edge_ == ZoomEdge::MoveBack) {
        if (nx + nw > width_)
            nx = width_ - nw;
        if (ny + nh > height_)
            ny = height_ - nh;
    } else {
        // Cutting changes the level that is read back. Zooming to 150 from the bottom right corner
        // of a 1920-wide picture leaves 960 of 1280 columns, which Level reports as 200.
        if (nx + nw > width_)
            nw = width_ - nx;
        if (ny + nh > height_)
            nh = height_ - ny;
    }
    Set(nx, ny, nx + nw, ny + nh);
}

void ZoomWindow::Move(int x, int y, int absolute, int clientWidth, int clientHeight)
{
    if (!Sized()) {
        pendingX_ = x;
        pendingY_ = y;
        pending_ = true;
        return;
    }
    const int w = x1_ - x0_, h = y1_ - y0_;
    if (absolute != 0) {
        // Refused as a whole, not moved as far as it would go. Reaching the edge exactly is
        // allowed: a 960-wide window in 1920 may start at 960.
        if (x < 0 || y < 0 || x + w > width_ || y + h > height_)
            return;
        Set(x, y, x + w, y + h);
        return;
    }
    if (clientWidth <= 0 || clientHeight <= 0)
        return; // a minimised window has no size to scale by
    // Each axis has its own scale, since the client area need not share the picture's aspect. In a
    // 960-wide area, 96 window pixels become 192 picture pixels.
    const int dx = static_cast<int>(static_cast<double>(width_) / clientWidth * x);
    const int dy = static_cast<int>(static_cast<double>(height_) / clientHeight * y);
    if (x0_ + dx < 0 || y0_ + dy < 0 || x1_ + dx > width_ || y1_ + dy > height_)
        return;
    Set(x0_ + dx, y0_ + dy, x1_ + dx, y1_ + dy);
}

void ZoomWindow::Status(int *percent, int *x, int *y) const
{
    *percent = Level();
    *x = x0_;
    *y = y0_;
}

void ZoomWindow::Drag(double left, double top, double right, double bottom)
{
    const double l = std::min(left, right), r = std::max(left, right);
    const double t = std::min(top, bottom), b = std::max(top, bottom);
    // Fractions are cut to whole pixels; position and size are cut separately.
    const int px = static_cast<int>(width_ * l), py = static_cast<int>(height_ * t);
    const int pw = static_cast<int>(width_ * (r - l)), ph = static_cast<int>(height_ * (b - t));
    if (pw <= 0 || ph <= 0 || !Sized())
        return; // an empty selection has no aspect to keep
    const double aspect = static_cast<double>(width_) / height_;
    const int cx = px + pw / 2, cy = py + ph / 2;
    int nx, ny, nw, nh;
    // The side that is too long for the aspect is shortened around the selection's centre, and the
    // other side keeps its place. At 16:9, 960 × 405 becomes 720 × 405.
    if (static_cast<double>(pw) / ph > aspect) {
        nw = static_cast<int>(ph * aspect);
        nx = cx - nw / 2;
        ny = py;
        nh = ph;
    } else {
        nh = static_cast<int>(pw / aspect);
        ny = cy - nh / 2;
        nx = px;
        nw = pw;
    }
    // Fractions outside 0..1 can push the result over an edge; the old window then stays.
    if (nx < 0 || ny < 0 || nx + nw > width_ || ny + nh > height_)
        return;
    Set(nx, ny, nx + nw, ny + nh);
}

void ZoomWindow::Original() { Set(0, 0, width_, height_); }

void ZoomWindow::GetPos(double *left, double *top, double *right, double *bottom) const
{
    // Without a size the whole picture is reported, which also avoids dividing by zero.
    if (!Sized()) {
        *left = *top = 0;
        *right = *bottom = 1;
        return;
    }
    *left = static_cast<double>(x0_) / width_;
    *top = static_cast<double>(y0_) / height_;
    *right = static_cast<double>(x1_) / width_;
    *bottom = static_cast<double>(y1_) / height_;
}

void ZoomWindow::SetRegion(float size, float left, float top)
{
    // One share scales both sides, so the window keeps the picture's aspect. Without a size all
    // corners come out 0 and the check below refuses the call.
    const float w = static_cast<float>(width_), h = static_cast<float>(height_);
    const int x0 = static_cast<int>(w * left), y0 = static_cast<int>(h * top);
    const int x1 = x0 + static_cast<int>(w * size), y1 = y0 + static_cast<int>(h * size);
    // The blit and the texture coordinates need a non-empty window inside the picture.
    if (x0 < 0 || y0 < 0 || x1 <= x0 || y1 <= y0 || x1 > width_ || y1 > height_)
        return;
    Set(x0, y0, x1, y1);
}

void ZoomWindow::GetRegion(float *size, float *left, float *top) const
{
    if (!Sized()) {
        *size = 1;
        *left = 0;
        *top = 0;
        return;
    }
    *size = static_cast<float>(x1_ - x0_) / static_cast<float>(width_);
    *left = static_cast<float>(x0_) / static_cast<float>(width_);
    *top = static_cast<float>(y0_) / static_cast<float>(height_);
}
