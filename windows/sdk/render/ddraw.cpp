/*
 * Draws pictures into one window through DirectDraw 7. Init builds the device and surfaces for the
 * monitor the window is on; DrawFrame then packs the picture into the offscreen surface, adds
 * markings from the overlay surface and stretches the zoomed part onto the screen. Region strips,
 * text and the application's drawing share that overlay surface, and stripsDrawn_, atlasDirty_ and
 * overlayPending_ record which of them must be painted again. A move to another device, an hour's
 * running or a failed final blit leads to a new Init.
 */
#include "render/ddraw.h"

#include "decoder.h"
#include "sdk_log.h"

#include <cstring>

namespace {

// The interface identifier of IDirectDraw7, for DirectDrawCreateEx.
const GUID kIidDirectDraw7 = {0x15e65ec0, 0x3b9c, 0x11d2, {0xb9, 0x2f, 0x00, 0x60, 0x97, 0x97, 0xea, 0x5b}};
constexpr DWORD kTransparent = 0x808000;
constexpr std::uint32_t kRebuildMs = 3600000;

using EnumerateEx = HRESULT(WINAPI *)(LPDDENUMCALLBACKEXA, LPVOID, DWORD);
using CreateEx = HRESULT(WINAPI *)(GUID *, LPVOID *, REFIID, IUnknown *);

template <typename T>
void release(T *&object)
{
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

template <typename Function>
Function ddraw_function(HMODULE library, const char *name)
{
    return library != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(library, name)))
                              : nullptr;
}

bool is_zero(const GUID &guid)
{
    static const GUID zero{};
    return std::memcmp(&guid, &zero, sizeof guid) == 0;
}

} // namespace

CDDraw::CDDraw() : CZoomingDraw(ZoomEdge::Cut)
{
    osd_.fontHeight = 16;
    osd_.textColour = 255;
    osd_.backColour = kTransparent;
    std::strcpy(osd_.fontFace, "Arial");
    library_ = LoadLibraryA("ddraw.dll");
    if (auto enumerate = ddraw_function<EnumerateEx>(library_, "DirectDrawEnumerateExA"))
        enumerate(&CDDraw::Enumerated, this, DDENUM_ATTACHEDSECONDARYDEVICES);
}

CDDraw::~CDDraw()
{
    // The interfaces are released first, since their code lives in the library freed below.
    Exit();
    {
        std::lock_guard<std::mutex> hold(devicesLock_);
        devices_.clear();
    }
    if (library_ != nullptr)
        FreeLibrary(library_);
}

BOOL WINAPI CDDraw::Enumerated(GUID *guid, LPSTR description, LPSTR driver, LPVOID context, HMONITOR monitor)
{
    if (guid == nullptr)
        return TRUE; // the primary display's entry without a GUID is not listed
    auto *self = static_cast<CDDraw *>(context);
    Device device{};
    device.guid = *guid;
    std::snprintf(device.description, sizeof device.description, "%s", description != nullptr ? description : "");
    std::snprintf(device.driver, sizeof device.driver, "%s", driver != nullptr ? driver : "");
    device.monitor = monitor;
    std::lock_guard<std::mutex> hold(self->devicesLock_);
    self->devices_.push_back(device);
    return TRUE;
}

// Gives the client area in the coordinates of the device's primary surface, which start at the
// corner of its own monitor. On a second monitor whose left edge is at 1920, a 640x480 client area
// at screen position 2020,100 becomes 100,100 to 740,580. The primary monitor starts at 0,0 and
// needs no shift.
RECT CDDraw::WindowRect() const
{
    RECT rect{};
    GetClientRect(hwnd_, &rect);
    POINT corner{0, 0};
    ClientToScreen(hwnd_, &corner);
    OffsetRect(&rect, corner.x, corner.y);
    HMONITOR monitor = MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoA(monitor, &info) && !(info.dwFlags & MONITORINFOF_PRIMARY))
        OffsetRect(&rect, -info.rcMonitor.left, -info.rcMonitor.top);
    return rect;
}

// A window across two monitors counts for the one holding the larger part of it. A zero GUID means
// that no listed device has that monitor; Setup then asks for the default display device.
GUID CDDraw::DeviceOfWindow()
{
    RECT rect{};
    GetClientRect(hwnd_, &rect);
    POINT corner{0, 0};
    ClientToScreen(hwnd_, &corner);
    OffsetRect(&rect, corner.x, corner.y);
    HMONITOR monitor = MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST);
    std::lock_guard<std::mutex> hold(devicesLock_);
    for (const Device &device : devices_)
        if (device.monitor == monitor)
            return device.guid;
    return GUID{};
}

// A zero GUID is not taken as a move, so a window on an unlisted monitor keeps its present device
// instead of being set up again at each frame.
bool CDDraw::MovedToAnotherDevice()
{
    GUID now = DeviceOfWindow();
    return !is_zero(now) && std::memcmp(&now, &deviceGuid_, sizeof now) != 0;
}

int CDDraw::Init(HWND hwnd, int width, int height)
{
    Exit();
    hwnd_ = hwnd;
    width_ = width;
    // Video of 1080 lines is coded as 1088, the next multiple of 16 (68 x 16), so the last 8 rows
    // are padding and are not shown.
    height_ = height == 1088 ? 1080 : height;
    stripsDrawn_ = 0;
    atlasDirty_ = 1;
    if (width_ <= 0 || height_ <= 0 || !DisplayDepthSupported() || !Setup()) {
        Exit();
        return 0;
    }
    StartStatistics();
    zoom_.Reset(width_, height_);
    lastSetup_ = GetTickCount();
    return 1;
}

// The display's depth decides the surfaces' pixel format. A palette screen (8 bits) is
// refused before any DirectDraw object exists: setting up a primary surface there and
// dropping it again disturbs what GDI shows in the window (the placeholder caption).
bool CDDraw::DisplayDepthSupported()
{
    HDC dc = GetDC(hwnd_);
    const int depth = dc != nullptr ? GetDeviceCaps(dc, BITSPIXEL) : 0;
    if (dc != nullptr)
        ReleaseDC(hwnd_, dc);
    if (depth > 8)
        return true; // the surfaces' own format is checked once they exist
    sdk_log(2, "CDDraw::Init: %d-bit display not supported", depth);
    return false;
}

// Each failure just returns false and leaves the objects made so far to Init, which releases them
// through Exit.
bool CDDraw::Setup()
{
    auto create = ddraw_function<CreateEx>(library_, "DirectDrawCreateEx");
    if (create == nullptr)
        return false;
    deviceGuid_ = DeviceOfWindow();
    if (FAILED(create(is_zero(deviceGuid_) ? nullptr : &deviceGuid_, reinterpret_cast<void **>(&dd_), kIidDirectDraw7,
                      nullptr))) {
        OutputDebugStringA("CDDraw::DirectDrawCreateEx Fail\n");
        return false;
    }
    dd_->SetCooperativeLevel(hwnd_, DDSCL_NORMAL);
    DDSURFACEDESC2 desc{};
    desc.dwSize = sizeof desc;
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    if (FAILED(dd_->CreateSurface(&desc, &primary_, nullptr))) {
        OutputDebugStringA("CDDraw::m_lpDD->CreateSurface Fail\n");
        return false;
    }
    DDSURFACEDESC2 primaryDesc{};
    primaryDesc.dwSize = sizeof primaryDesc;
    if (FAILED(primary_->GetSurfaceDesc(&primaryDesc))) {
        OutputDebugStringA("CDDraw::m_lpDDSPrimary->GetSurfaceDesc Fail\n");
        return false;
    }
    // The clipper follows the window's visible area, so the final blit does not paint over windows
    // lying on top of it.
    if (FAILED(dd_->CreateClipper(0, &clipper_, nullptr)) || FAILED(clipper_->SetHWnd(0, hwnd_)) ||
        FAILED(primary_->SetClipper(clipper_)))
        return false;
    DWORD codes = 0;
    dd_->GetFourCCCodes(&codes, nullptr);
    std::vector<DWORD> fourcc(codes + 1);
    dd_->GetFourCCCodes(&codes, fourcc.data());
    if (codes == 0) {
        char line[96];
        std::snprintf(line, sizeof line, "CDDraw::FOURCC not Support !!! GetFourCCCodes %lu\n",
                      static_cast<unsigned long>(codes));
        OutputDebugStringA(line);
        return false;
    }
    // No pixel format is given, so both surfaces take the display's, which is read back below.
    // Both have the picture's size, so a position means the same on each; scaling to the window is
    // left to FinalBlit.
    for (IDirectDrawSurface7 **surface : {&offscreen_, &overlay_}) {
        DDSURFACEDESC2 plain{};
        plain.dwSize = sizeof plain;
        plain.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH;
        plain.dwWidth = static_cast<DWORD>(width_);
        plain.dwHeight = static_cast<DWORD>(height_);
        plain.ddsCaps.dwCaps = DDSCAPS_OFFSCREENPLAIN | (surface == &overlay_ ? DDSCAPS_VIDEOMEMORY : 0);
        if (FAILED(dd_->CreateSurface(&plain, surface, nullptr))) {
            OutputDebugStringA(surface == &overlay_ ? "CDDraw::m_lpDD->CreateSurface: m_lpDDSOff_OSD Fail\n"
                                                    : "CDDraw::m_lpDD->CreateSurface Fail\n");
            return false;
        }
    }
    DDSURFACEDESC2 offDesc{};
    offDesc.dwSize = sizeof offDesc;
    if (FAILED(offscreen_->GetSurfaceDesc(&offDesc)))
        return false;
    // The picture is packed into the surface's own format; depths other than 16 and 32
    // bits are left to the GDI renderer to refuse.
    format_.bitsPerPixel = static_cast<int>(offDesc.ddpfPixelFormat.dwRGBBitCount);
    format_.redMask = offDesc.ddpfPixelFormat.dwRBitMask;
    format_.greenMask = offDesc.ddpfPixelFormat.dwGBitMask;
    format_.blueMask = offDesc.ddpfPixelFormat.dwBBitMask;
    if (!surface_format_supported(format_)) {
        sdk_log(2, "CDDraw::Init: %d-bit surfaces not supported", format_.bitsPerPixel);
        return false;
    }
    return true;
}

// dd_ is the first object made and the last released, so a null dd_ means that nothing is held,
// and DrawFrame and Repaint then do nothing.
void CDDraw::Exit()
{
    if (dd_ == nullptr)
        return;
    release(primary_);
    release(offscreen_);
    release(overlay_);
    release(clipper_);
    release(dd_);
}

// Only the handle is kept here; its contents are copied by the next DrawFrame, so the DC must stay
// valid until then. One enabling call gives one copy, and changed contents need another call.
void CDDraw::DrawDC(HDC dc, int enable)
{
    overlayDc_ = dc;
    overlayEnabled_ = enable;
    if (enable)
        overlayPending_ = 1;
    else
        stripsDrawn_ = 0, atlasDirty_ = 1; // the overlay overwrote strips and atlas
}

bool CDDraw::Lock(IDirectDrawSurface7 *surface, DDSURFACEDESC2 &desc)
{
    std::memset(&desc, 0, sizeof desc);
    desc.dwSize = sizeof desc;
    // The first try avoids the system-wide lock; if that flag is rejected, the second goes without
    // it. A lost surface is restored and locked once more, but its old pixels are gone. After
    // success the caller must Unlock.
    HRESULT result = surface->Lock(nullptr, &desc, DDLOCK_WAIT | DDLOCK_NOSYSLOCK, nullptr);
    if (result == DDERR_INVALIDPARAMS) {
        result = surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
    } else if (result == DDERR_SURFACELOST) {
        surface->Restore();
        result = surface->Lock(nullptr, &desc, DDLOCK_WAIT, nullptr);
    }
    return SUCCEEDED(result);
}

// The overlay surface's value of 0x808000 in its own format, found by drawing it with GDI
// and reading it back, becomes the surface's source colour key.
void CDDraw::SetOverlayColourKey()
{
    HDC dc = nullptr;
    if (FAILED(overlay_->GetDC(&dc)))
        return;
    COLORREF old = GetPixel(dc, 0, 0);
    SetPixel(dc, 0, 0, kTransparent);
    overlay_->ReleaseDC(dc);
    DDSURFACEDESC2 desc;
    if (!Lock(overlay_, desc))
        return;
    // Only the bytes of one pixel are read and the rest of key stays 0. In a 5-6-5 format, green
    // 128 becomes 32 and blue 128 becomes 16, so the key is 32 * 32 + 16 = 0x0410.
    std::uint32_t key = 0;
    std::memcpy(&key, desc.lpSurface, static_cast<std::size_t>(format_.bitsPerPixel / 8));
    overlay_->Unlock(nullptr);
    if (SUCCEEDED(overlay_->GetDC(&dc))) {
        SetPixel(dc, 0, 0, old);
        overlay_->ReleaseDC(dc);
    }
    DDCOLORKEY colourKey{key, key};
    overlay_->SetColorKey(DDCKEY_SRCBLT, &colourKey);
}

void CDDraw::CopyPicture(const SDK_FrameInfo *picture)
{
    auto *buffer = const_cast<std::uint8_t *>(picture->pBuf);
    if (decoder == nullptr || buffer == nullptr)
        return;
    DDSURFACEDESC2 desc;
    if (!Lock(offscreen_, desc))
        return; // the previous picture stays
    // The converted picture overwrites picture->pBuf itself, with 4 bytes per pixel and no gaps
    // between rows. The surface's rows are lPitch bytes apart, which may be more than the pixels
    // fill, so rows are copied singly.
    decoder->Convert(buffer, kConvertBgra, kConvertDisplay);
    auto *target = static_cast<std::uint8_t *>(desc.lpSurface);
    for (int y = 0; y < height_; ++y)
        pack_row(buffer + static_cast<std::size_t>(y) * width_ * 4, target + static_cast<std::size_t>(y) * desc.lPitch,
                 static_cast<std::size_t>(width_), format_);
    offscreen_->Unlock(nullptr);
}

void CDDraw::DrawRegions(const DrawContext *context)
{
    bool any = false;
    for (const auto &region : context->motion.regions)
        for (double v : region.rect)
            any = any || v != 0;
    if (!any)
        return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Picture pixels per window pixel, or 1 for an empty client area. A 1920x1080 picture in a
    // 960x540 window gives 2 and 2, so c below becomes 5.
    const double sx = client.right > 0 ? static_cast<double>(width_) / client.right : 1;
    const double sy = client.bottom > 0 ? static_cast<double>(height_) / client.bottom : 1;
    // Lines wide enough to stay visible once the picture is shrunk onto the window.
    const int c = sx <= 1 ? 2 : sy <= 1.3 ? 3 : sx > 1.3 && sx <= 1.6 ? 4 : 5;
    const int W = width_, H = height_;
    // The strips are painted once and reused until Init or DrawDC clears the flag. A 9-pixel pen
    // reaches 4 pixels to each side, so red fills rows H-10 to H-2 and yellow H-16 to H-8. Yellow
    // must come second, as the two overlap: the pieces cut out below, at most 5 rows from H-6 or
    // H-12, then have one colour each. The columns at the right edge follow the same scheme.
    if (!stripsDrawn_) {
        overlay_->Restore();
        HDC dc = nullptr;
        if (FAILED(overlay_->GetDC(&dc)))
            return;
        HPEN red = CreatePen(PS_SOLID, 9, RGB(255, 0, 0)), yellow = CreatePen(PS_SOLID, 9, RGB(255, 255, 0));
        HGDIOBJ old = SelectObject(dc, red);
        MoveToEx(dc, 0, H - 6, nullptr);
        LineTo(dc, W, H - 6);
        MoveToEx(dc, W - 6, 0, nullptr);
        LineTo(dc, W - 6, H - 12);
        SelectObject(dc, yellow);
        MoveToEx(dc, 0, H - 12, nullptr);
        LineTo(dc, W, H - 12);
        MoveToEx(dc, W - 12, 0, nullptr);
        LineTo(dc, W - 12, H - 12);
        SelectObject(dc, old);
        DeleteObject(red);
        DeleteObject(yellow);
        overlay_->ReleaseDC(dc);
        stripsDrawn_ = 1;
    }
    for (const auto &region : context->motion.regions) {
        // Regions are given as fractions of the picture: with W at 1280, 0.25 to 0.5 becomes x 320
        // to 640.
        const int x0 = static_cast<int>(W * region.rect[0]), y0 = static_cast<int>(H * region.rect[1]);
        const int x1 = static_cast<int>(W * region.rect[2]), y1 = static_cast<int>(H * region.rect[3]);
        if (x1 <= x0 || y1 <= y0)
            continue;
        const int o = region.alarm ? 6 : 12;
        RECT horizontal{0, H - o, x1 - x0, H - o + c}, vertical{W - o, 0, W - o + c, y1 - y0};
        offscreen_->BltFast(x0, y0, overlay_, &horizontal, DDBLTFAST_SRCCOLORKEY);
        // The bottom and right lines start c pixels inside the edge, because BltFast does not clip
        // and fails when it would leave the surface.
        offscreen_->BltFast(x0, y1 - c, overlay_, &horizontal, DDBLTFAST_SRCCOLORKEY);
        offscreen_->BltFast(x0, y0, overlay_, &vertical, DDBLTFAST_SRCCOLORKEY);
        offscreen_->BltFast(x1 - c, y0, overlay_, &vertical, DDBLTFAST_SRCCOLORKEY);
    }
}

void CDDraw::DrawOverlay()
{
    if (overlayPending_) {
        HDC dc = nullptr;
        if (overlayDc_ == nullptr || FAILED(overlay_->GetDC(&dc)))
            return;
        RECT client{};
        GetClientRect(hwnd_, &client);
        StretchBlt(dc, 0, 0, width_, height_, overlayDc_, 0, 0, client.right, client.bottom, SRCCOPY);
        overlay_->ReleaseDC(dc);
        overlayPending_ = 0;
        // Comes after ReleaseDC, because the surface cannot be locked while its DC is held.
        SetOverlayColourKey();
    }
    RECT whole{0, 0, width_, height_};
    offscreen_->BltFast(0, 0, overlay_, &whole, DDBLTFAST_SRCCOLORKEY);
}

void CDDraw::FinalBlit()
{
    RECT source{zoom_.X0(), zoom_.Y0(), zoom_.X1(), zoom_.Y1()};
    DDBLTFX effects{};
    effects.dwSize = sizeof effects;
    effects.dwDDFX = DDBLTFX_NOTEARING;
    for (;;) {
        RECT destination = WindowRect();
        HRESULT result = primary_->Blt(&destination, offscreen_, &source, DDBLT_ASYNC, &effects);
        if (result == DDERR_WASSTILLDRAWING)
            continue;
        if (SUCCEEDED(result) || result == DDERR_GENERIC)
            return;
        if (result == DDERR_SURFACELOST && (FAILED(primary_->Restore()) || FAILED(offscreen_->Restore())))
            return;
        // Reached after other errors and also once lost surfaces are restored, since their pixels
        // are gone. The window gets its picture with the next frame.
        Init(hwnd_, width_, height_);
        OutputDebugStringA("DrawFrame: Re-Init DDraw 2 ! !\n");
        return;
    }
}

void CDDraw::DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context)
{
    if (dd_ == nullptr)
        return;
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100
    // it is 0x200, or 512 ms. The limit of 3600000 ms is one hour.
    if (MovedToAnotherDevice() || static_cast<std::uint32_t>(GetTickCount() - lastSetup_) > kRebuildMs) {
        if (Init(hwnd_, width_, height_) == 0) {
            Sleep(500);
            return;
        }
    }
    CopyPicture(picture);
    // The application's overlay shuts out regions and text, because all three use the one overlay
    // surface.
    if (context->motion.on && context->motion.drawRegions && !overlayEnabled_)
        DrawRegions(context);
    if (overlayEnabled_)
        DrawOverlay();
    if (osdShown_ && !overlayEnabled_) {
        CountStatistics(context);
        if (atlasDirty_)
            RebuildAtlas(picture);
        if (!atlasDirty_)
            ComposeText();
    }
    FinalBlit();
}

void CDDraw::Repaint()
{
    if (dd_ == nullptr)
        return;
    if (MovedToAnotherDevice() && Init(hwnd_, width_, height_) == 0) {
        Sleep(500);
        return;
    }
    // No new picture is copied; the offscreen surface is blitted again with the present zoom and
    // window position.
    FinalBlit();
}
