// The drawing front end of one window (CDraw) and the renderer interface (CIDraw). CDraw
// tries the renderers in order, Direct3D 9, DirectDraw 7, GDI, and keeps the first that
// sets itself up; it also paints the placeholder captions while no picture is shown.
#pragma once

#include "draw_context.h"
#include "VexaSDK.h"

#include <windows.h>

#include <cstdint>

class CTransDecoder;

class CIDraw {
public:
    virtual ~CIDraw() = default;
    virtual int Init(HWND hwnd, int width, int height) = 0;
    virtual void Exit() = 0;
    virtual void DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context) = 0;
    virtual void SetMDSetting(SDK_MDSetting) {}
    virtual void GetSurface(void **) {}
    virtual void Zoom(int, int) {}
    virtual void ZoomMove(int, int, int) {}
    virtual void ZoomStatus(int *, int *, int *) {}
    virtual void ZoomDrag(double, double, double, double) {}
    virtual void ZoomOriginal() {}
    virtual void ZoomGetPos(double *, double *, double *, double *) {}
    virtual void ZoomSetRegion(float, float, float) {}
    virtual void ZoomGetRegion(float *, float *, float *) {}
    virtual void SetDragPoint(int, int, int) {}
    virtual void StartOSD() {}
    virtual void StopOSD() {}
    virtual void SetOSD(SDK_OSDInfo) {}
    virtual void DrawDC(HDC, int) {}
    virtual void Repaint() {}
    virtual void SetRotate(int) {}

    CTransDecoder *decoder = nullptr; // the live worker's video decoder; not owned
};

// Stretches the converted picture over the client area with StretchDIBits.
class CGDI : public CIDraw {
public:
    ~CGDI() override { Exit(); }
    int Init(HWND hwnd, int width, int height) override;
    void Exit() override;
    void DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context) override;

private:
    HWND hwnd_ = nullptr;
    int width_ = 0, height_ = 0;
    int depth_ = 0;
    unsigned char *header_ = nullptr; // BITMAPINFO at the start of a zeroed 1000-byte block
    unsigned char *picture_ = nullptr;
};

class CDraw {
public:
    ~CDraw() { Exit(); }
    int Init(HWND hwnd, int width, int height, int clientMode);
    void Exit();
    void SetOSD(SDK_OSDInfo osd)
    {
        if (renderer != nullptr)
            renderer->SetOSD(osd);
    }
    // The placeholder caption: black client area, the text white and centred.
    void DrawString(const char *text, HWND hwnd);
    void DrawStringW(const wchar_t *text, HWND hwnd);

    CIDraw *renderer = nullptr;
    HWND hwnd = nullptr;
    SDK_MDSetting mdSetting{};
    std::int32_t rotation = 0;

private:
    template <typename Char>
    void Caption(const Char *text, HWND window);
};
