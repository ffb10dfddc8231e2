// The Direct3D renderer's text: the printable ASCII characters rendered once per style with
// GDI into a font texture, then every string drawn as textured quads inside the scene, with
// the device state saved and restored through state blocks.
#include "render/direct3d.h"

#include "sdk_log.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kFirstGlyph = 32, kLastGlyph = 126;
constexpr int kTextVertices = 300;
// A glyph takes 6 vertices and the test comes after adding them, so 294 passes and the flush
// happens at 300, when the buffer is exactly full after 50 glyphs.
constexpr int kBatchVertices = 294;
constexpr DWORD kTextFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

bool printable(unsigned char c) { return c >= kFirstGlyph && c <= kLastGlyph; }

} // namespace

// Only marks the text as outdated; TextReady does the rebuilding when something is next drawn.
// Whether an analysis entry is active is part of the style, so switching one on or off can lead to
// a new font texture.
void CDirect3D::UpdateTextStyle(const DrawContext *context)
{
    const bool active = (context->focus.configured && context->focus.on) ||
                        (context->motion.configured && context->motion.on);
    TextStyle style = text_style(osd_, active);
    if (!(style == style_)) {
        style_ = style;
        textDirty_ = 1;
    }
}

// Leaves textDirty_ as it is. After a device reset DrawText finds savedBlock_ null and sets the
// flag itself, so the text returns one frame later.
void CDirect3D::ReleaseText()
{
    d3d_release(textBuffer_);
    d3d_release(savedBlock_);
    d3d_release(drawingBlock_);
    d3d_release(fontTexture_);
}

// Expects the old resources to be released already, as TextReady does. On failure it may leave
// some of the new ones behind, which the ReleaseText of the next attempt clears.
bool CDirect3D::CreateTextureText()
{
    if (!d3d_checked(device_->CreateTexture(style_.textureWidth, style_.textureHeight, 1, 0, D3DFMT_A8R8G8B8,
                                            D3DPOOL_MANAGED, &fontTexture_, nullptr),
                     "CDirect3D::CreateTextureText(): CreateTexture Fail"))
        return false;
    const int tw = style_.textureWidth, th = style_.textureHeight;
    HDC dc = CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = tw;
    // A negative height makes the bitmap top-down, so its row 0 is the texture's row 0 and the
    // copy below needs no flipping.
    info.bmiHeader.biHeight = -th;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HBITMAP dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    SetMapMode(dc, MM_TEXT);
    // Converts points to pixels: 12 points at 96 dots per inch give 12 * 96 / 72 = 16, negated to
    // ask for the character height.
    HFONT font = CreateFontA(-MulDiv(style_.pointSize, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, 500, FALSE, FALSE,
                             FALSE, DEFAULT_CHARSET, OUT_STROKE_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                             FIXED_PITCH, style_.face);
    if (font == nullptr || dib == nullptr) {
        if (dib != nullptr)
            DeleteObject(dib);
        DeleteDC(dc);
        return false;
    }
    HGDIOBJ oldBitmap = SelectObject(dc, dib);
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetBkColor(dc, 0);
    if (style_.background == kOsdTransparentBack)
        SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    SIZE extent{};
    GetTextExtentPoint32A(dc, " ", 1, &extent);
    spacing_ = static_cast<int>(std::ceil(0.3 * extent.cy));
    int x = spacing_, y = 0;
    for (int c = kFirstGlyph; c <= kLastGlyph; ++c) {
        const char text = static_cast<char>(c);
        GetTextExtentPoint32A(dc, &text, 1, &extent);
        // Starts a new row when the glyph and its right margin would pass the texture edge. With
        // tw 256, a glyph 8 wide and a margin of 5, x = 240 ends at 253 and fits, while x = 245
        // would end at 258 and wraps.
        if (x + extent.cx + spacing_ > tw) {
            x = spacing_;
            y += extent.cy + 1;
        }
        ExtTextOutA(dc, x, y, ETO_OPAQUE, nullptr, &text, 1, nullptr);
        float *glyph = glyphs_[c - kFirstGlyph];
        // The stored cell includes both margins. A glyph 8 wide at x = 5 with margin 5 covers 0 to
        // 18, and Advance takes the 10 off again to get 8.
        glyph[0] = static_cast<float>(x - spacing_) / tw;
        glyph[1] = static_cast<float>(y) / th;
        glyph[2] = static_cast<float>(x + extent.cx + spacing_) / tw;
        glyph[3] = static_cast<float>(y + extent.cy) / th;
        x += extent.cx + 2 * spacing_;
    }
    // GDI may hold drawing calls back in a batch; they have to be finished before the bitmap's
    // memory is read directly.
    GdiFlush();
    D3DLOCKED_RECT locked{};
    if (SUCCEEDED(fontTexture_->LockRect(0, &locked, nullptr, 0))) {
        // White glyphs whose alpha is their coverage (the DIB's blue byte).
        const auto *source = static_cast<const std::uint8_t *>(bits);
        for (int row = 0; row < th; ++row) {
            auto *texel = reinterpret_cast<std::uint32_t *>(static_cast<std::uint8_t *>(locked.pBits) + row * locked.Pitch);
            for (int column = 0; column < tw; ++column) {
                std::uint8_t a = source[(static_cast<std::size_t>(row) * tw + column) * 4];
                texel[column] = a > 0 ? (static_cast<std::uint32_t>(a) << 24) | 0x00FFFFFFu : 0;
            }
        }
        fontTexture_->UnlockRect(0);
    }
    // The font and bitmap are taken out of the device context first, since GDI does not delete a
    // bitmap that is still selected.
    SelectObject(dc, oldFont);
    SelectObject(dc, oldBitmap);
    DeleteObject(dib);
    DeleteDC(dc);
    DeleteObject(font);

    if (FAILED(device_->CreateVertexBuffer(kTextVertices * sizeof(QuadVertex), D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0,
                                           D3DPOOL_DEFAULT, &textBuffer_, nullptr)))
        return false;
    // Both blocks record the same list of states, and calls between BeginStateBlock and
    // EndStateBlock are recorded without taking effect. drawingBlock_ keeps these values, while
    // savedBlock_ needs only the list: Capture replaces its values with the device's current ones.
    // A state added for text therefore belongs in this loop, or it will not be restored.
    for (IDirect3DStateBlock9 **block : {&savedBlock_, &drawingBlock_}) {
        device_->BeginStateBlock();
        device_->SetTexture(0, fontTexture_);
        device_->SetRenderState(D3DRS_ZENABLE, FALSE);
        device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
        device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
        device_->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
        // With blending off, this test alone decides whether a pixel is written. The alpha 0xCC
        // from DrawText scales the coverage by 0.8, so coverage has to be about 10 of 255 to reach
        // 8.
        device_->SetRenderState(D3DRS_ALPHAREF, 8);
        device_->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
        device_->SetRenderState(D3DRS_FILLMODE, D3DFILL_SOLID);
        device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
        device_->SetRenderState(D3DRS_STENCILENABLE, FALSE);
        device_->SetRenderState(D3DRS_CLIPPING, TRUE);
        device_->SetRenderState(D3DRS_CLIPPLANEENABLE, 0);
        device_->SetRenderState(D3DRS_VERTEXBLEND, D3DVBF_DISABLE);
        device_->SetRenderState(D3DRS_INDEXEDVERTEXBLENDENABLE, FALSE);
        device_->SetRenderState(D3DRS_FOGENABLE, FALSE);
        device_->SetRenderState(D3DRS_COLORWRITEENABLE, 0xF);
        device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
        device_->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        device_->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
        device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        device_->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        device_->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
        device_->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
        device_->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
        device_->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
        device_->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
        device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
        device_->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
        device_->EndStateBlock(block);
    }
    return true;
}

// Rebuilds the text resources when the style changed or a reset dropped them.
bool CDirect3D::TextReady()
{
    if (!textDirty_)
        return true;
    ReleaseText();
    if (!CreateTextureText())
        return false; // tried again next frame
    textDirty_ = 0;
    return true;
}

// Valid only for characters 32 to 126, which index the table directly; callers test with printable
// first.
float CDirect3D::Advance(unsigned char c) const
{
    const float *glyph = glyphs_[c - kFirstGlyph];
    return (glyph[2] - glyph[0]) * style_.textureWidth - 2 * spacing_;
}

void CDirect3D::DrawOsdText(const SDK_FrameInfo *picture, int cw, int ch)
{
    if (!TextReady())
        return;
    // The whole block, however long the caller's texts: lines past the window are clipped.
    std::string block;
    for (const std::string &line : osd_formatted_lines(osd_, picture != nullptr ? picture->codec : 0, width_, height_,
                                                       fps_, kbps_))
        block += line + "\n";
    // The extra line feed adds to the count DrawText passes to text_block_y; the sharpness text
    // ends in two line feeds as well.
    block += "\n";
    DrawText(block.c_str(), cw, ch);
}

void CDirect3D::DrawSharpnessText(const DrawContext *context, int cw, int ch)
{
    if (!TextReady())
        return;
    char text[64];
    std::snprintf(text, sizeof text, "MAX:%.5f\n%.5f\n\n", context->focus.largest, context->focus.value);
    DrawText(text, cw, ch);
}

void CDirect3D::DrawText(const char *text, int cw, int ch)
{
    if (savedBlock_ == nullptr) {
        textDirty_ = 1;
        return;
    }
    // Swaps red and blue, because a COLORREF has red in the lowest byte and a D3DCOLOR has blue
    // there: 0x0000FF becomes 0xCCFF0000.
    const auto colour = static_cast<D3DCOLOR>(0xCC000000u | (style_.textColour & 0xFF) << 16 |
                                              (style_.textColour & 0xFF00) | (style_.textColour >> 16 & 0xFF));
    savedBlock_->Capture();
    drawingBlock_->Apply();
    // Vertex format, pixel shader and stream are not in the state blocks and stay set afterwards.
    // RenderScene sets its own format and stream again for each quad.
    device_->SetFVF(kTextFvf);
    device_->SetPixelShader(nullptr);
    device_->SetStreamSource(0, textBuffer_, 0, sizeof(QuadVertex));
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);

    const float lineHeight = (glyphs_[0][3] - glyphs_[0][1]) * style_.textureHeight;
    // Measures up to the line feed or the end, skipping the same unprintable characters as the
    // drawing loop, so that the aligned start fits what is drawn.
    auto line_x = [&](const char *line) {
        float advance = 0;
        for (; *line != '\0' && *line != '\n'; ++line)
            if (printable(static_cast<unsigned char>(*line)))
                advance += Advance(static_cast<unsigned char>(*line));
        return static_cast<float>(text_line_x(style_.position, cw, static_cast<int>(advance)));
    };
    int lineFeeds = 0;
    for (const char *c = text; *c != '\0'; ++c)
        lineFeeds += *c == '\n';
    float sx = line_x(text);
    float sy = static_cast<float>(text_block_y(style_.position, ch, static_cast<int>(lineHeight), lineFeeds));

    QuadVertex *vertices = nullptr;
    int waiting = 0;
    // Leaves the buffer unlocked, as drawing requires, so a caller that goes on writing has to
    // lock it again. It is also called with nothing waiting, just to unlock.
    auto flush = [&] {
        textBuffer_->Unlock();
        if (waiting > 0)
            d3d_checked(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, waiting / 3), "CDirect3D::DrawText: DrawPrimitive Fail");
        waiting = 0;
    };
    if (SUCCEEDED(textBuffer_->Lock(0, 0, reinterpret_cast<void **>(&vertices), D3DLOCK_DISCARD))) {
        for (const char *c = text; *c != '\0'; ++c) {
            const auto character = static_cast<unsigned char>(*c);
            if (character == '\n') {
                sx = line_x(c + 1);
                sy += lineHeight;
                continue;
            }
            if (!printable(character))
                continue;
            const float *g = glyphs_[character - kFirstGlyph];
            const float w = (g[2] - g[0]) * style_.textureWidth, h = (g[3] - g[1]) * style_.textureHeight;
            if (character != ' ') {
                // Two triangles, both clockwise on screen; the drawing block culls
                // counter-clockwise ones, so another corner order would make glyphs vanish.
                const float corners[6][4] = {{sx, sy + h, g[0], g[3]},     {sx, sy, g[0], g[1]},
                                             {sx + w, sy + h, g[2], g[3]}, {sx + w, sy, g[2], g[1]},
                                             {sx + w, sy + h, g[2], g[3]}, {sx, sy, g[0], g[1]}};
                // Direct3D 9 puts pixel centres at whole coordinates and texel centres at halves.
                // The half-pixel shift lines them up, which keeps the glyphs sharp.
                for (const auto &corner : corners)
                    vertices[waiting++] = {corner[0] - 0.5f, corner[1] - 0.5f, 0.9f, 1.0f, colour, corner[2], corner[3]};
                if (waiting > kBatchVertices) {
                    flush();
                    if (FAILED(textBuffer_->Lock(0, 0, reinterpret_cast<void **>(&vertices), D3DLOCK_DISCARD))) {
                        // The caller's device state has to be put back on this early way out too.
                        savedBlock_->Apply();
                        return;
                    }
                }
            }
            // Moves on by the advance without the margins, so neighbouring quads overlap there.
            // Spaces get here as well, without having added vertices.
            sx += w - 2 * spacing_;
        }
        flush();
    }
    savedBlock_->Apply();
}
