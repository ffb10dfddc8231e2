/*
 * Shows decoded pictures through the first renderer that starts, and draws captions directly with
 * GDI. CDraw::Init tries Direct3D, DirectDraw and then CGDI, and keeps the first success. CGDI has
 * the decoder convert each picture into its own pixel buffer and stretches that over the window.
 * Both Exit methods leave null pointers, so they can be called again. Captions need no renderer,
 * only a window.
 */
#include "draw.h"

#include "decoder.h"
#include "render/ddraw.h"
#include "render/direct3d.h"
#include "sdk_log.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

int CGDI::Init(HWND hwnd, int width, int height)
{
    Exit();
    hwnd_ = hwnd;
    width_ = width;
    // Video coded in 16-row blocks stores 1080 rows as 1088, and the last 8 are padding that
    // should not be shown. The pixel buffer below is still sized from the uncut height.
    height_ = height == 1088 ? 1080 : height;
    HDC dc = GetDC(hwnd_);
    depth_ = GetDeviceCaps(dc, BITSPIXEL);
    int planes = GetDeviceCaps(dc, PLANES);
    ReleaseDC(hwnd_, dc);
    // Refused before anything is allocated; a 24-bit display fails here too.
    if (depth_ != 16 && depth_ != 32) {
        sdk_log(2, "Unsupported VGA adapter color format!");
        return 0;
    }
    // The 40-byte header plus 240 colour entries of 4 bytes make exactly 1000. Zeroing covers the
    // header fields not set below.
    header_ = new (std::nothrow) unsigned char[1000]();
    // Widened before multiplying, so the product is not computed in int.
    picture_ = new (std::nothrow) unsigned char[static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4];
    if (header_ == nullptr || picture_ == nullptr) {
        // Frees whichever of the two allocations succeeded; deleting the null one does nothing.
        Exit();
        return 0;
    }
    auto *info = reinterpret_cast<BITMAPINFOHEADER *>(header_);
    info->biSize = 40;
    info->biWidth = width_;
    info->biHeight = -height_; // top-down rows
    info->biPlanes = static_cast<WORD>(planes);
    info->biBitCount = 32;
    info->biCompression = BI_RGB;
    info->biClrUsed = 240;
    info->biClrImportant = 240;
    return 1;
}

void CGDI::Exit()
{
    delete[] header_;
    delete[] picture_;
    header_ = nullptr;
    picture_ = nullptr;
}

void CGDI::DrawFrame(const SDK_FrameInfo *, const DrawContext *)
{
    if (picture_ == nullptr || decoder == nullptr)
        return;
    RECT client;
    GetClientRect(hwnd_, &client);
    HDC dc = GetDC(hwnd_);
    decoder->Convert(picture_, kConvertBgra, kConvertDisplay);
    SetStretchBltMode(dc, HALFTONE);
    // The picture fills the whole client area, so its proportions follow the window's.
    StretchDIBits(dc, 0, 0, client.right, client.bottom, 0, 0, width_, height_, picture_,
                  reinterpret_cast<BITMAPINFO *>(header_), DIB_PAL_COLORS, SRCCOPY);
    ReleaseDC(hwnd_, dc);
}

int CDraw::Init(HWND window, int width, int height, int)
{
    hwnd = window;
    Exit();
    using Make = CIDraw *(*)();
    // Functions rather than objects, so a renderer is created only when the ones before it have
    // failed.
    const Make chain[] = {
        [] () -> CIDraw * { return new (std::nothrow) CDirect3D; },
        [] () -> CIDraw * { return new (std::nothrow) CDDraw; },
        [] () -> CIDraw * { return new (std::nothrow) CGDI; },
    };
    for (Make make : chain) {
        renderer = make();
        if (renderer == nullptr)
            continue;
        if (renderer->Init(hwnd, width, height) != 0) {
            // Rotation and the mdSetting value are kept in CDraw, so a newly made renderer
            // receives them here.
            renderer->SetRotate(rotation);
            renderer->SetMDSetting(mdSetting);
            return 1;
        }
        // Destroys the failed renderer before the next is tried; when all fail, renderer ends up
        // null.
        Exit();
    }
    sdk_log(2, "CDraw::Init Fail");
    return 0;
}

void CDraw::Exit()
{
    if (renderer == nullptr)
        return;
    renderer->Exit();
    delete renderer;
    renderer = nullptr;
}

// The caption's font: bold, stroke precision, draft quality, fixed pitch, Swiss family.
template <typename LogFont>
static LogFont caption_font(int height)
{
    // A template because LOGFONTA and LOGFONTW share these field names but are separate types.
    LogFont face{};
    face.lfHeight = height;
    face.lfWeight = 700;
    face.lfCharSet = DEFAULT_CHARSET;
    face.lfOutPrecision = OUT_STROKE_PRECIS;
    face.lfClipPrecision = CLIP_STROKE_PRECIS;
    face.lfQuality = DRAFT_QUALITY;
    face.lfPitchAndFamily = FIXED_PITCH | FF_SWISS;
    return face;
}

template <typename Char>
void CDraw::Caption(const Char *text, HWND window)
{
    hwnd = window;
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    if (dc == nullptr)
        return;
    HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
    HGDIOBJ oldBrush = SelectObject(dc, black);
    // The black fill happens first, so a null or empty text just blanks the window.
    Rectangle(dc, 0, 0, client.right, client.bottom);
    if (text != nullptr && text[0] != 0) {
        // A 14-point font for a 350-pixel-wide window, scaled with the width.
        double size = std::fabs(GetDeviceCaps(dc, LOGPIXELSY) * (client.right / 350.0) * 140 / 72);
        // 140 is 14 points in tenths. At 96 dpi a 350-pixel width gives 186.7, so a height of -19,
        // and 700 pixels gives -37. The minus sign asks for character height rather than cell
        // height.
        int height = -static_cast<int>(size / 10 + 0.5);
        HFONT font;
        // Chosen at compile time, so each character type uses only its matching GDI structure and
        // calls.
        if constexpr (sizeof(Char) == 1) {
            LOGFONTA face = caption_font<LOGFONTA>(height);
            std::strcpy(face.lfFaceName, "Arial");
            font = CreateFontIndirectA(&face);
        } else {
            LOGFONTW face = caption_font<LOGFONTW>(height); // no face name: the system's choice
            font = CreateFontIndirectW(&face);
        }
        HGDIOBJ oldFont = SelectObject(dc, font);
        SelectObject(dc, GetStockObject(NULL_BRUSH));
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkMode(dc, TRANSPARENT);
        if constexpr (sizeof(Char) == 1)
            DrawTextA(dc, text, -1, &client, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        else
            DrawTextW(dc, text, -1, &client, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        // A GDI object must not be deleted while selected, so the old font goes back first; the
        // brush below follows the same rule.
        SelectObject(dc, oldFont);
        DeleteObject(font);
    }
    SelectObject(dc, oldBrush);
    DeleteObject(black);
    ReleaseDC(window, dc);
    // Drawn from the live worker's thread: where GDI output waits in a window buffer until
    // the window's own thread next looks at its messages (Wine keeps one per window), an
    // empty message makes that thread show it now instead of at the next input.
    PostMessageW(window, WM_NULL, 0, 0);
}

// The argument's character type selects the ANSI or wide form of Caption.
void CDraw::DrawString(const char *text, HWND window) { Caption(text, window); }
void CDraw::DrawStringW(const wchar_t *text, HWND window) { Caption(text, window); }
