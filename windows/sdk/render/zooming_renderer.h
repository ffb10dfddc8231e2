// What the Direct3D and DirectDraw renderers share: the zoom window behind the zoom slots
// (each renderer with its own edge rule) and the frame-rate and bit-rate statistics that
// their on-screen text shows.
#pragma once

#include "draw.h"
#include "zoom_window.h"

#include <cstdint>

class CZoomingDraw : public CIDraw {
public:
    explicit CZoomingDraw(ZoomEdge edge) : zoom_(edge) {}

    void Zoom(int level, int absolute) override { zoom_.Zoom(level, absolute); }
    void ZoomMove(int x, int y, int absolute) override;
    void ZoomStatus(int *percent, int *x, int *y) override { zoom_.Status(percent, x, y); }
    void ZoomDrag(double l, double t, double r, double b) override { zoom_.Drag(l, t, r, b); }
    void ZoomOriginal() override { zoom_.Original(); }
    void ZoomGetPos(double *l, double *t, double *r, double *b) override { zoom_.GetPos(l, t, r, b); }
    void ZoomSetRegion(float size, float left, float top) override { zoom_.SetRegion(size, left, top); }
    void ZoomGetRegion(float *size, float *left, float *top) override { zoom_.GetRegion(size, left, top); }

protected:
    // One more picture and its payload: the rates over windows of a second.
    void CountStatistics(const DrawContext *context);
    void StartStatistics(); // at Init, once

    HWND hwnd_ = nullptr;
    ZoomWindow zoom_;
    double fps_ = 0, kbps_ = 0;

private:
    std::uint32_t frames_ = 0, frameWindow_ = 0, byteWindow_ = 0;
    std::uint64_t bytes_ = 0;
};
