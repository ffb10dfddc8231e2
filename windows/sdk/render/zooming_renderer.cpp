/*
 * Passes the window's client size to the zoom window on each move, and turns counted pictures and
 * payload bytes into a frame rate and a bit rate.
 */
#include "render/zooming_renderer.h"

#include <mmsystem.h>

void CZoomingDraw::ZoomMove(int x, int y, int absolute)
{
    RECT client{};
    GetClientRect(hwnd_, &client);
    zoom_.Move(x, y, absolute, client.right, client.bottom);
}

void CZoomingDraw::StartStatistics()
{
    if (frameWindow_ == 0)
        frameWindow_ = byteWindow_ = GetTickCount();
}

void CZoomingDraw::CountStatistics(const DrawContext *context)
{
    ++frames_;
    std::uint32_t now = timeGetTime();
    // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps past
    // zero.
    if (static_cast<std::uint32_t>(now - frameWindow_) > 1000) {
        fps_ = frames_ * 1000.0 / static_cast<std::uint32_t>(now - frameWindow_);
        frames_ = 0;
        frameWindow_ = now;
    }
    bytes_ += static_cast<std::uint64_t>(context->frameBytes > 0 ? context->frameBytes : 0);
    now = GetTickCount();
    if (static_cast<std::uint32_t>(now - byteWindow_) > 1000) {
        // Kilobits here are 1024 bits: 1,280,000 bytes in 1,250 ms give 8,000.
        kbps_ = static_cast<double>(bytes_) * 1000.0 / static_cast<std::uint32_t>(now - byteWindow_) * 8 / 1024;
        bytes_ = 0;
        byteWindow_ = now;
    }
}
