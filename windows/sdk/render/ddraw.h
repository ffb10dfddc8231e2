// The second renderer of the chain: DirectDraw 7 in the normal cooperative level. Each
// picture is packed into an offscreen surface of the display's own format, the motion
// regions and the application's overlay are blitted onto it from a second surface, and
// the zoom window is stretched onto the window's part of the clipped primary surface.
// ddraw.dll is loaded at run time. Displays of other than 16 or 32 bits are refused.
#pragma once

#include "pixel_format.h"
#include "render/zooming_renderer.h"
#include "zoom_window.h"

#include <ddraw.h>

#include <cstdint>
#include <mutex>
#include <vector>

class CDDraw : public CZoomingDraw {
public:
    CDDraw();
    ~CDDraw() override;

    int Init(HWND hwnd, int width, int height) override;
    void Exit() override;
    void DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context) override;
    void GetSurface(void **out) override { *out = offscreen_; }
    void StartOSD() override { osdShown_ = 1; }
    void StopOSD() override { osdShown_ = 0; }
    void SetOSD(SDK_OSDInfo osd) override
    {
        osd_ = osd;
        atlasDirty_ = 1;
    }
    void DrawDC(HDC dc, int enable) override;
    void Repaint() override;

private:
    struct Device {
        GUID guid;
        char description[256];
        char driver[256];
        HMONITOR monitor;
    };
    static BOOL WINAPI Enumerated(GUID *guid, LPSTR description, LPSTR driver, LPVOID context, HMONITOR monitor);

    bool DisplayDepthSupported();
    bool Setup();
    RECT WindowRect() const;
    GUID DeviceOfWindow();
    bool MovedToAnotherDevice();
    bool Lock(IDirectDrawSurface7 *surface, DDSURFACEDESC2 &desc);
    void SetOverlayColourKey();
    void CopyPicture(const SDK_FrameInfo *picture);
    void DrawRegions(const DrawContext *context);
    void DrawOverlay();
    void FinalBlit();
    // The text atlas (ddraw_text.cpp): lines and digit glyphs drawn once with GDI into the
    // overlay surface, then colour-keyed blits onto the picture every frame.
    void RebuildAtlas(const SDK_FrameInfo *picture);
    void ComposeText();

    int width_ = 0, height_ = 0;
    SDK_OSDInfo osd_{};
    int osdShown_ = 0;
    int overlayEnabled_ = 0, overlayPending_ = 0, stripsDrawn_ = 0;
    HDC overlayDc_ = nullptr;
    std::uint32_t lastSetup_ = 0;
    GUID deviceGuid_{};
    SurfaceFormat format_;

    HMODULE library_ = nullptr;
    IDirectDraw7 *dd_ = nullptr;
    IDirectDrawSurface7 *primary_ = nullptr;
    IDirectDrawSurface7 *offscreen_ = nullptr;
    IDirectDrawSurface7 *overlay_ = nullptr; // text atlas, region strips or the application's overlay
    IDirectDrawClipper *clipper_ = nullptr;

    int atlasDirty_ = 1;
    int lineHeight_ = 0;
    RECT glyphRects_[11] = {};
    int glyphWidths_[11] = {};
    int digitWidth_ = 0, dotWidth_ = 0;
    RECT fpsRect_{}, kbpsRect_{};

    std::mutex devicesLock_;
    std::vector<Device> devices_;
};
