/*
 * Shows decoded pictures in a window through a Direct3D 9 device. Init runs its creation steps in
 * a fixed order, because each uses what the one before left in d3d_, present_, device_ or format_.
 * For each frame the picture is converted and copied into pool_, stretched into scene_, drawn as a
 * quad with outlines and text on top, and presented. Before each frame and each present the device
 * is checked, and a reset drops and rebuilds everything that hangs on it. Failed steps are logged,
 * and a failed reset or import abandons the frame.
 */
#include "render/direct3d.h"

#include "decoder.h"
#include "picture_quad.h"
#include "sdk_log.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Has to describe QuadVertex byte for byte: 16 bytes of position with rhw, 4 of diffuse colour and
// 8 of texture coordinates, 28 in all. XYZRHW means the positions are already window pixels, so no
// transform is applied.
constexpr DWORD kQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
constexpr D3DFORMAT kYv12 = static_cast<D3DFORMAT>(MAKEFOURCC('Y', 'V', '1', '2'));

struct FormatRow {
    const char *name;
    D3DFORMAT format;
    bool planar;
};
// In order of preference: FindFormat takes the first row the device accepts and keeps its index in
// format_. The planar flag then decides which layout CopyToSurface writes.
constexpr FormatRow kFormats[] = {
    {"YUVJ420", kYv12, true},          {"YUVI420", kYv12, true},           {"YUV12", kYv12, true},
    {"X8R8G8B8", D3DFMT_X8R8G8B8, false}, {"A8R8G8B8", D3DFMT_A8R8G8B8, false},
};

const char *d3d_error_name(HRESULT code)
{
    struct Name {
        HRESULT code;
        const char *name;
    };
    static const Name names[] = {
        {D3DERR_OUTOFVIDEOMEMORY, "D3DERR_OUTOFVIDEOMEMORY"},
        {D3DERR_WASSTILLDRAWING, "D3DERR_WASSTILLDRAWING"},
        {D3DERR_WRONGTEXTUREFORMAT, "D3DERR_WRONGTEXTUREFORMAT"},
        {D3DERR_UNSUPPORTEDCOLOROPERATION, "D3DERR_UNSUPPORTEDCOLOROPERATION"},
        {D3DERR_UNSUPPORTEDCOLORARG, "D3DERR_UNSUPPORTEDCOLORARG"},
        {D3DERR_UNSUPPORTEDALPHAOPERATION, "D3DERR_UNSUPPORTEDALPHAOPERATION"},
        {D3DERR_UNSUPPORTEDALPHAARG, "D3DERR_UNSUPPORTEDALPHAARG"},
        {D3DERR_TOOMANYOPERATIONS, "D3DERR_TOOMANYOPERATIONS"},
        {D3DERR_CONFLICTINGTEXTUREFILTER, "D3DERR_CONFLICTINGTEXTUREFILTER"},
        {D3DERR_UNSUPPORTEDFACTORVALUE, "D3DERR_UNSUPPORTEDFACTORVALUE"},
        {D3DERR_CONFLICTINGRENDERSTATE, "D3DERR_CONFLICTINGRENDERSTATE"},
        {D3DERR_UNSUPPORTEDTEXTUREFILTER, "D3DERR_UNSUPPORTEDTEXTUREFILTER"},
        {D3DERR_CONFLICTINGTEXTUREPALETTE, "D3DERR_CONFLICTINGTEXTUREPALETTE"},
        {D3DERR_DRIVERINTERNALERROR, "D3DERR_DRIVERINTERNALERROR"},
        {D3DERR_NOTFOUND, "D3DERR_NOTFOUND"},
        {D3DERR_MOREDATA, "D3DERR_MOREDATA"},
        {D3DERR_DEVICELOST, "D3DERR_DEVICELOST"},
        {D3DERR_DEVICENOTRESET, "D3DERR_DEVICENOTRESET"},
        {D3DERR_NOTAVAILABLE, "D3DERR_NOTAVAILABLE"},
        {D3DERR_INVALIDDEVICE, "D3DERR_INVALIDDEVICE"},
        {D3DERR_INVALIDCALL, "D3DERR_INVALIDCALL"},
        {D3DERR_DRIVERINVALIDCALL, "D3DERR_DRIVERINVALIDCALL"},
    };
    for (const Name &name : names)
        if (name.code == code)
            return name.name;
    // Codes outside the table, such as E_OUTOFMEMORY, end up here; the caller still gets a
    // printable string.
    return "????";
}

} // namespace

bool d3d_checked(HRESULT result, const char *step)
{
    if (SUCCEEDED(result))
        return true;
    char line[1028];
    std::snprintf(line, sizeof line, "%s, Error = %s\n", step, d3d_error_name(result));
    // The finished line goes in as an argument, not as the format, so a percent sign in it is not
    // interpreted.
    sdk_log(2, "%s", line);
    return false;
}

namespace {

bool checked(HRESULT result, const char *step) { return d3d_checked(result, step); }

} // namespace

CDirect3D::CDirect3D() : CZoomingDraw(ZoomEdge::MoveBack)
{
    osd_.fontHeight = 12;
    osd_.textColour = 255;
    osd_.backColour = 0x808000;
    osd_.position = 0;
}

int CDirect3D::Init(HWND hwnd, int width, int height)
{
    hwnd_ = hwnd;
    width_ = width;
    // H.264 codes whole 16-pixel macroblocks, so a 1080-line picture arrives as 68 * 16 = 1088
    // lines; the 8 padding lines are left out of every later size.
    height_ = height == 1088 ? 1080 : height;
    if (width_ <= 0 || height_ <= 0)
        return 0;
    // Stops at the first step that fails. What was created until then stays in the members, and
    // Exit releases it.
    if (!CreateD3D() || !SetupPresentationParameters() || !CreateDevice() || !CreatePool() || !CreateScene())
        return 0;
    zoom_.Reset(width_, height_); // the whole picture, then a zoom that came before the size
    StartStatistics();
    return 1;
}

bool CDirect3D::CreateD3D()
{
    // Loaded here, not imported: where d3d9.dll is missing the chain falls back.
    library_ = LoadLibraryA("d3d9.dll");
    if (library_ == nullptr)
        return false;
    using Create = IDirect3D9 *(WINAPI *)(UINT);
    auto create = reinterpret_cast<Create>(reinterpret_cast<void *>(GetProcAddress(library_, "Direct3DCreate9")));
    if (create == nullptr || (d3d_ = create(D3D_SDK_VERSION)) == nullptr)
        return false;
    std::memset(&caps_, 0, sizeof caps_);
    if (!checked(d3d_->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps_),
                 "CDirect3D::CreateD3D: GetDeviceCaps Fail"))
        return false;
    const DWORD filters = caps_.StretchRectFilterCaps;
    // Point or linear filtering will do, but there must be at least one of them for enlarging and
    // one for reducing; otherwise Init fails here, before a device exists.
    if (!(caps_.DevCaps2 & D3DDEVCAPS2_CAN_STRETCHRECT_FROM_TEXTURES) ||
        !(filters & (D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR)) ||
        !(filters & (D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR))) {
        sdk_log(2, "CDirect3D::CreateD3D: Device does not support stretching from textures.");
        return false;
    }
    return true;
}

bool CDirect3D::SetupPresentationParameters()
{
    D3DDISPLAYMODE mode{};
    if (!checked(d3d_->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode),
                 "CDirect3D::SetupPresentationParameters: GetAdapterDisplayMode Fail"))
        return false;
    std::memset(&present_, 0, sizeof present_);
    // As large as the whole virtual screen: the window can grow or move without a reset.
    present_.BackBufferWidth = std::max<UINT>(mode.Width, static_cast<UINT>(GetSystemMetrics(SM_CXVIRTUALSCREEN)));
    present_.BackBufferHeight = std::max<UINT>(mode.Height, static_cast<UINT>(GetSystemMetrics(SM_CYVIRTUALSCREEN)));
    present_.BackBufferFormat = mode.Format;
    present_.BackBufferCount = 1;
    present_.MultiSampleType = D3DMULTISAMPLE_NONE;
    // The copy swap effect is what allows Repaint to hand source and destination rectangles to
    // Present. Direct3D 9 accepts it with a single back buffer only.
    present_.SwapEffect = D3DSWAPEFFECT_COPY;
    present_.hDeviceWindow = hwnd_;
    present_.Windowed = TRUE;
    present_.EnableAutoDepthStencil = FALSE;
    present_.Flags = D3DPRESENTFLAG_VIDEO;
    return true;
}

bool CDirect3D::CreateDevice()
{
    UINT adapter = D3DADAPTER_DEFAULT;
    bool perfHud = false;
    // An adapter whose description contains PerfHUD wins over the default one and goes straight to
    // the reference device type. Without such an adapter the hardware type is tried first and the
    // reference type serves as the fallback.
    for (UINT i = 0, count = d3d_->GetAdapterCount(); i < count && !perfHud; ++i) {
        D3DADAPTER_IDENTIFIER9 identifier{};
        if (SUCCEEDED(d3d_->GetAdapterIdentifier(i, 0, &identifier)) &&
            std::strstr(identifier.Description, "PerfHUD") != nullptr) {
            adapter = i;
            perfHud = true;
        }
    }
    const DWORD flags = D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED;
    if (!perfHud) {
        if (checked(d3d_->CreateDevice(adapter, D3DDEVTYPE_HAL, hwnd_, flags, &present_, &device_),
                    "CDirect3D::CreateDevice: CPU>GPU Fail"))
            return true;
    }
    return checked(d3d_->CreateDevice(adapter, D3DDEVTYPE_REF, hwnd_, flags, &present_, &device_),
                   "CDirect3D::CreateDevice: All CPU Fail");
}

bool CDirect3D::FindFormat()
{
    // Stays -1 when no row passes, and CreatePool then stops before using it as an index. A row
    // must be usable as a surface and also convertible to the back buffer format, since the
    // stretch in ImportPicture does that conversion.
    format_ = -1;
    for (int i = 0; i < static_cast<int>(std::size(kFormats)); ++i) {
        const FormatRow &row = kFormats[i];
        if (row.planar && !planarFormats)
            continue;
        if (FAILED(d3d_->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, present_.BackBufferFormat, 0,
                                           D3DRTYPE_SURFACE, row.format))) {
            sdk_log(2, "CDirect3D::CheckDeviceFormat: not Support: %s", row.name);
            continue;
        }
        if (FAILED(d3d_->CheckDeviceFormatConversion(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, row.format,
                                                     present_.BackBufferFormat))) {
            sdk_log(2, "CDirect3D::CheckDeviceFormatConversion: not Support: %s", row.name);
            continue;
        }
        sdk_log(2, "CDirect3D::FindFormat: %s", row.name);
        format_ = i;
        return true;
    }
    return false;
}

bool CDirect3D::CreatePool()
{
    if (!FindFormat())
        return false;
    if (!checked(device_->CreateOffscreenPlainSurface(width_, height_, kFormats[format_].format, D3DPOOL_DEFAULT,
                                                      &pool_, nullptr),
                 "CDirect3D::CreatePool: CreateOffscreenPlainSurface Fail"))
        return false;
    // CopyToSurface can return without writing, and DrawFrame draws the surface all the same;
    // until a first copy succeeds that shows opaque black instead of undefined memory.
    device_->ColorFill(pool_, nullptr, 0xFF000000);
    return true;
}

bool CDirect3D::CreateScene()
{
    if (!checked(device_->CreateTexture(width_, height_, 1, D3DUSAGE_RENDERTARGET, present_.BackBufferFormat,
                                        D3DPOOL_DEFAULT, &scene_, nullptr),
                 "CDirect3D::CreateScene: CreateTexture Fail"))
        return false;
    if (!checked(device_->CreateVertexBuffer(sizeof(QuadVertex) * 4, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, kQuadFvf,
                                             D3DPOOL_DEFAULT, &quadBuffer_, nullptr),
                 "CDirect3D::CreateScene: CreateVertexBuffer Fail"))
        return false;
    device_->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    device_->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER,
                             (caps_.TextureFilterCaps & D3DPTFILTERCAPS_MINFLINEAR) ? D3DTEXF_LINEAR : D3DTEXF_POINT);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER,
                             (caps_.TextureFilterCaps & D3DPTFILTERCAPS_MAGFLINEAR) ? D3DTEXF_LINEAR : D3DTEXF_POINT);
    device_->SetRenderState(D3DRS_AMBIENT, 0xFFFFFFFF);
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device_->SetRenderState(D3DRS_ZENABLE, FALSE);
    device_->SetRenderState(D3DRS_LIGHTING, FALSE);
    device_->SetRenderState(D3DRS_DITHERENABLE, TRUE);
    device_->SetRenderState(D3DRS_STENCILENABLE, FALSE);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    // Where the device can compare this way, pixels with alpha 0 are dropped and the rest are
    // written unblended.
    if (caps_.AlphaCmpCaps & D3DPCMPCAPS_GREATER) {
        device_->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
        device_->SetRenderState(D3DRS_ALPHAREF, 0);
        device_->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
    }
    // Colour comes from the texture alone; the vertex colour takes part only in the alpha, where
    // the quad's 0xFF leaves the texture's alpha unchanged.
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    device_->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    return true;
}

// Direct3D 9 refuses to reset a device while default-pool resources or state blocks exist, so
// whatever CreatePool, CreateScene and the text code create has to be released here.
void CDirect3D::ReleaseResources()
{
    ReleaseText();
    d3d_release(pool_);
    d3d_release(quadBuffer_);
    d3d_release(scene_);
}

void CDirect3D::Exit()
{
    ReleaseResources();
    d3d_release(device_);
    d3d_release(d3d_);
    // Comes last because the code behind the Release calls lives in this library. All pointers are
    // null afterwards, so a second call does nothing.
    if (library_ != nullptr) {
        FreeLibrary(library_);
        library_ = nullptr;
    }
}

// Also when the client area outgrew the back buffer (the virtual screen grew after Init):
// the new back buffer covers the client area too.
bool CDirect3D::Reset()
{
    if (!SetupPresentationParameters())
        return false;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Client sizes are signed: the clamp at 0 keeps a negative value from turning into a huge
    // unsigned one.
    present_.BackBufferWidth = std::max<UINT>(present_.BackBufferWidth, static_cast<UINT>(std::max(client.right, 0L)));
    present_.BackBufferHeight = std::max<UINT>(present_.BackBufferHeight, static_cast<UINT>(std::max(client.bottom, 0L)));
    ReleaseResources();
    if (!checked(device_->Reset(&present_), "CDirect3D::Reset: Fail"))
        return false;
    return CreatePool() && CreateScene();
}

bool CDirect3D::ResetIfNeeded()
{
    if (device_ == nullptr)
        return false;
    RECT client{};
    GetClientRect(hwnd_, &client);
    const bool outgrown = static_cast<UINT>(std::max(client.right, 0L)) > present_.BackBufferWidth ||
                          static_cast<UINT>(std::max(client.bottom, 0L)) > present_.BackBufferHeight;
    // A device that is lost but not yet ready reports D3DERR_DEVICELOST, which alone does not
    // cause a reset here; Direct3D allows one only once the answer is D3DERR_DEVICENOTRESET. A
    // client area larger than the back buffer forces a reset in any state.
    if (device_->TestCooperativeLevel() != D3DERR_DEVICENOTRESET && !outgrown)
        return true;
    return Reset();
}

void CDirect3D::SetDragPoint(int mode, int x, int y)
{
    // Mode 0 sets the anchor corner without showing anything, mode 1 moves the opposite corner and
    // turns the outline on, and any other mode clears both. The corners are stored as they come,
    // since Outline sorts them.
    if (mode == 0) {
        drag_ = {x, y, 0, 0};
    } else if (mode == 1) {
        drag_.right = x;
        drag_.bottom = y;
        dragActive_ = 1;
    } else {
        drag_ = {};
        dragActive_ = 0;
    }
}

void CDirect3D::CopyToSurface(const SDK_FrameInfo *picture)
{
    auto *buffer = const_cast<std::uint8_t *>(picture->pBuf);
    if (decoder == nullptr || buffer == nullptr)
        return;
    const bool planar = kFormats[format_].planar;
    decoder->Convert(buffer, planar ? 2 : kConvertBgra, kConvertDisplay);
    D3DLOCKED_RECT locked{};
    if (!checked(pool_->LockRect(&locked, nullptr, 0), "CDirect3D::CopytoSurface: LockRect Fail"))
        return;
    auto *target = static_cast<std::uint8_t *>(locked.pBits);
    // Rows are copied one at a time because the surface's Pitch may be larger than the bytes in a
    // row.
    const std::size_t w = static_cast<std::size_t>(width_), h = static_cast<std::size_t>(height_);
    if (planar) {
        // The source rows are of the decoded width; YV12 holds luma, then V, then U.
        for (std::size_t y = 0; y < h; ++y)
            std::memcpy(target + y * locked.Pitch, buffer + y * w, w);
        std::uint8_t *chroma = target + h * locked.Pitch;
        const std::size_t pitch = static_cast<std::size_t>(locked.Pitch) / 2;
        // The buffer holds U before V, the surface wants V first. For 1920 × 1080, U starts at
        // 2073600 and V at 2073600 * 5 / 4 = 2592000; with a surface pitch of 2048 the chroma rows
        // are 1024 bytes apart.
        const std::uint8_t *v = buffer + w * h * 5 / 4, *u = buffer + w * h;
        for (std::size_t y = 0; y < h / 2; ++y)
            std::memcpy(chroma + y * pitch, v + y * (w / 2), w / 2);
        chroma += h / 2 * pitch;
        for (std::size_t y = 0; y < h / 2; ++y)
            std::memcpy(chroma + y * pitch, u + y * (w / 2), w / 2);
    } else {
        for (std::size_t y = 0; y < h; ++y)
            std::memcpy(target + y * locked.Pitch, buffer + y * w * 4, w * 4);
    }
    pool_->UnlockRect();
}

bool CDirect3D::ImportPicture()
{
    IDirect3DSurface9 *level = nullptr;
    if (!checked(scene_->GetSurfaceLevel(0, &level), "CDirect3D::ImportPicture: GetSurfaceLevel Fail"))
        return false;
    bool stretched = checked(device_->StretchRect(pool_, nullptr, level, nullptr, D3DTEXF_LINEAR),
                             "CDirect3D::ImportPicture: StretchRect Fail");
    // GetSurfaceLevel added a reference. It is dropped before the result is looked at, so that
    // both paths give it back; one left over would keep the texture alive and block a later reset.
    level->Release();
    if (!stretched)
        return false;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Worked out anew with each picture, so a changed zoom, rotation or window size shows with the
    // next DrawFrame and not with a mere Repaint.
    quad_ = BuildQuad(zoom_, rotation_, client.right, client.bottom);
    return true;
}

std::array<QuadVertex, 4> CDirect3D::BuildQuad(const ZoomWindow &zoom, int rotation, int cw, int ch)
{
    std::array<QuadVertex, 4> quad{};
    const std::array<QuadCorner, 4> corners = picture_quad(zoom, rotation, cw, ch);
    for (std::size_t i = 0; i < 4; ++i)
        quad[i] = {corners[i].x, corners[i].y, 0.0f, 1.0f, 0xFFFFFFFF, corners[i].u, corners[i].v};
    return quad;
}

// Takes any two opposite corners and clears four strips 3 pixels thick inside the sorted
// rectangle; (50, 40) to (10, 20) gives a top strip from (10, 20) to (50, 23). A rectangle under 3
// pixels in both directions is left out. Clear needs no vertex buffer or texture, so the drawing
// state is untouched.
void CDirect3D::Outline(int a, int b, int c, int d, D3DCOLOR colour)
{
    if (std::abs(c - a) < 3 && std::abs(d - b) < 3)
        return;
    const LONG l = std::min(a, c), r = std::max(a, c), t = std::min(b, d), bottom = std::max(b, d);
    const D3DRECT strips[4] = {{l, t, r, t + 3}, {r - 3, t, r, bottom}, {l, bottom - 3, r, bottom}, {l, t, l + 3, bottom}};
    device_->Clear(4, strips, D3DCLEAR_TARGET, colour, 0, 0);
}

void CDirect3D::Overlays(const DrawContext *context, int cw, int ch)
{
    auto client_rect = [&](const double *r, D3DCOLOR colour) {
        Outline(static_cast<int>(cw * r[0]), static_cast<int>(ch * r[1]), static_cast<int>(cw * r[2]),
                static_cast<int>(ch * r[3]), colour);
    };
    // Focus is looked at before motion, and the first entry that is both configured and on ends
    // the method. The motion entry draws nothing itself in this loop.
    const AlgorithmEntry *entries[2] = {&context->focus, &context->motion};
    for (const AlgorithmEntry *entry : entries) {
        if (entry->configured == 0 || entry->on == 0)
            continue;
        if (entry == &context->focus) {
            client_rect(entry->mode == 0 ? entry->rect : entry->secondRect, 0xFFFFFF00);
            if (entry->mode == 0)
                DrawSharpnessText(context, cw, ch);
        }
        return; // an active analysis entry hides every other overlay
    }
    if (mdSetting_.enable) {
        const D3DCOLOR current[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
        for (int i = 0; i < 3; ++i) {
            const double *r = mdSetting_.rect[i];
            if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0)
                continue;
            // The rectangle being edited gets the colour of its index, red, green or blue, and the
            // others are black. One whose four values are 0 counts as unset.
            client_rect(r, i == mdSetting_.current ? current[i] : 0xFF000000);
        }
    } else if (context->motion.on && context->motion.drawRegions) {
        const int zw = zoom_.X1() - zoom_.X0(), zh = zoom_.Y1() - zoom_.Y0();
        for (const auto &region : context->motion.regions) {
            const double *r = region.rect;
            if ((r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0) || zw <= 0 || zh <= 0)
                continue;
            // Regions are fractions of the whole picture, so they are mapped through the zoom
            // window. With width_ 1920, a window from 480 to 1440 and cw 800, f = 0.5 gives 960 -
            // 480 = 480 and 800 * 480 / 960 = 400.
            auto sx = [&](double f) { return static_cast<int>(cw * (static_cast<int>(width_ * f) - zoom_.X0()) / double(zw)); };
            auto sy = [&](double f) { return static_cast<int>(ch * (static_cast<int>(height_ * f) - zoom_.Y0()) / double(zh)); };
            Outline(sx(r[0]), sy(r[1]), sx(r[2]), sy(r[3]), region.alarm ? 0xFFFF0000 : 0xFFFFFF00);
        }
    }
    if (osdShown_ && !dragActive_ && !mdSetting_.enable)
        DrawOsdText(picture_, cw, ch);
    if (dragActive_)
        Outline(drag_.left, drag_.top, drag_.right, drag_.bottom, 0xFFFFFF00);
}

void CDirect3D::RenderScene(const DrawContext *context)
{
    if (!checked(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), "CDirect3D::RenderScene: Clear Fail"))
        return;
    if (!checked(device_->BeginScene(), "CDirect3D::RenderScene: BeginScene Fail"))
        return;
    void *vertices = nullptr;
    // A failure in this block loses the quad only. The code goes on to EndScene, because a
    // BeginScene without its EndScene makes the next BeginScene fail.
    if (checked(quadBuffer_->Lock(0, 0, &vertices, D3DLOCK_DISCARD), "CDirect3D::RenderRegion: Lock Fail")) {
        std::memcpy(vertices, quad_.data(), sizeof quad_);
        if (checked(quadBuffer_->Unlock(), "CDirect3D::RenderRegion: Unlock Fail") &&
            checked(device_->SetTexture(0, scene_), "CDirect3D::RenderRegion: SetTexture Fail") &&
            checked(device_->SetStreamSource(0, quadBuffer_, 0, sizeof(QuadVertex)),
                    "CDirect3D::RenderRegion: SetStreamSource Fail") &&
            checked(device_->SetFVF(kQuadFvf), "CDirect3D::RenderRegion: SetFVF Fail"))
            checked(device_->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2), "CDirect3D::RenderRegion: DrawPrimitive Fail");
    }
    RECT client{};
    GetClientRect(hwnd_, &client);
    // Must come before Overlays: the text drawn there rebuilds its font texture if this call has
    // marked the style as changed.
    UpdateTextStyle(context);
    Overlays(context, client.right, client.bottom);
    checked(device_->EndScene(), "CDirect3D::Render: EndScene Fail");
}

void CDirect3D::DrawFrame(const SDK_FrameInfo *picture, const DrawContext *context)
{
    if (!ResetIfNeeded())
        return;
    CopyToSurface(picture);
    if (!ImportPicture())
        return;
    // Reached only after a successful import, so pictures that could not be brought into the scene
    // are not counted.
    CountStatistics(context);
    // The caller's pointer is kept without a copy; it is read only while RenderScene runs below.
    picture_ = picture;
    RenderScene(context);
    Repaint();
}

void CDirect3D::Repaint()
{
    if (!ResetIfNeeded())
        return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // The same rectangle serves as source and destination, so the corner of the larger back buffer
    // reaches the window pixel for pixel, without scaling.
    const RECT corner{0, 0, client.right, client.bottom};
    device_->Present(&corner, &corner, nullptr, nullptr);
}
