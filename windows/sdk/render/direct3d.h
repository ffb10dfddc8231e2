// The first renderer of the chain: Direct3D 9. Each picture goes into an offscreen surface
// (YV12 when the device converts it, else 32-bit), is stretched into a render-target
// texture and drawn as one quad over the client area of a back buffer as large as the
// virtual screen; zoom is the quad's texture coordinates, rotation the order of its
// corners. Outlines are cleared strips. d3d9.dll is loaded at run time, so the library
// loads where it is missing and the chain goes on to the next renderer.
#pragma once

#include "osd_text.h"
#include "render/zooming_renderer.h"
#include "zoom_window.h"

#include <d3d9.h>

#include <array>
#include <cstdint>

// True when a Direct3D call succeeded; a failure is logged as the step's message followed
// by ", Error = " and the code's name.
bool d3d_checked(HRESULT result, const char *step);

template <typename T>
void d3d_release(T *&object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

struct QuadVertex {
    float x, y, z, rhw;
    std::uint32_t diffuse;
    float u, v;
};
static_assert(sizeof(QuadVertex) == 28);

class CDirect3D : public CZoomingDraw {
public:
    CDirect3D();
    ~CDirect3D() override = default; // the owner calls Exit first

    int Init(HWND hwnd, int width, int height) override;
    void Exit() override;
    void DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context) override;
    void SetMDSetting(SDK_MDSetting setting) override { mdSetting_ = setting; }
    void GetSurface(void **out) override { *out = pool_; }
    void SetDragPoint(int mode, int x, int y) override;
    void StartOSD() override { osdShown_ = 1; }
    void StopOSD() override { osdShown_ = 0; }
    void SetOSD(SDK_OSDInfo osd) override { osd_ = osd; }
    void Repaint() override;
    void SetRotate(int quarterTurns) override { rotation_ = quarterTurns; }

    // The quad of a client area cw × ch for the zoom window and rotation (pure arithmetic).
    static std::array<QuadVertex, 4> BuildQuad(const ZoomWindow &zoom, int rotation, int cw, int ch);

    // False before Init: the picture goes through a 32-bit surface even where the device
    // converts YV12 (the render benchmark measures both copies).
    bool planarFormats = true;

private:
    bool CreateD3D();
    bool SetupPresentationParameters();
    bool CreateDevice();
    bool FindFormat();
    bool CreatePool();
    bool CreateScene();
    bool Reset();
    bool ResetIfNeeded();
    void ReleaseResources();
    void CopyToSurface(const SDK_FrameInfo *picture);
    bool ImportPicture();
    void RenderScene(const DrawContext *context);
    void Outline(int a, int b, int c, int d, D3DCOLOR colour);
    void Overlays(const DrawContext *context, int cw, int ch);

    // The text overlay (direct3d_text.cpp): a font texture per style, drawn as quads.
    void UpdateTextStyle(const DrawContext *context);
    bool CreateTextureText();
    void ReleaseText();
    bool TextReady();
    void DrawOsdText(const SDK_FrameInfo *picture, int cw, int ch);
    void DrawSharpnessText(const DrawContext *context, int cw, int ch);
    void DrawText(const char *text, int cw, int ch);
    float Advance(unsigned char c) const;

    int width_ = 0, height_ = 0;
    SDK_OSDInfo osd_{};
    int osdShown_ = 0;
    int format_ = 0;
    SDK_MDSetting mdSetting_{};
    int dragActive_ = 0;
    RECT drag_{};
    int rotation_ = 0;

    HMODULE library_ = nullptr;
    IDirect3D9 *d3d_ = nullptr;
    IDirect3DDevice9 *device_ = nullptr;
    D3DPRESENT_PARAMETERS present_{};
    IDirect3DSurface9 *pool_ = nullptr;
    IDirect3DTexture9 *scene_ = nullptr;
    IDirect3DVertexBuffer9 *quadBuffer_ = nullptr;
    D3DCAPS9 caps_{};
    std::array<QuadVertex, 4> quad_{};
    const SDK_FrameInfo *picture_ = nullptr; // the frame being drawn, for the codec name

    TextStyle style_;
    int textDirty_ = 1;
    IDirect3DTexture9 *fontTexture_ = nullptr;
    IDirect3DVertexBuffer9 *textBuffer_ = nullptr;
    IDirect3DStateBlock9 *savedBlock_ = nullptr;
    IDirect3DStateBlock9 *drawingBlock_ = nullptr;
    float glyphs_[95][4] = {}; // tx1, ty1, tx2, ty2 of the characters 32..126
    int spacing_ = 0;

};
