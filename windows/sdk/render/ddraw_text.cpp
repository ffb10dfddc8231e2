// The DirectDraw renderer's on-screen text: whenever the text settings change, every
// static line of the block and a strip of the glyphs "0123456789." are drawn with GDI into
// the overlay surface at picture resolution; each frame copies the lines with colour-keyed
// blits and builds the rates from single digit glyphs.
#include "render/ddraw.h"

#include "osd_text.h"

#include <mmsystem.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// A character's position here is its index in glyphRects_ and glyphWidths_: each digit sits at its
// own value and the full stop at 10. ComposeText relies on that order.
constexpr char kGlyphs[] = "0123456789.";
constexpr DWORD kKey = 0x808000;

} // namespace

// Stacks the rows from the top: the glyph strip, the static lines, then the fps and kbps rows when
// shown. ComposeText steps through the same rows by line height, so a change of order here has to
// be made there too.
void CDDraw::RebuildAtlas(const SDK_FrameInfo *picture)
{
    overlay_->Restore();
    HDC dc = nullptr;
    if (FAILED(overlay_->GetDC(&dc)))
        return; // stays dirty: tried again next frame
    const int W = width_, H = height_;
    HBRUSH key = CreateSolidBrush(kKey);
    HGDIOBJ oldBrush = SelectObject(dc, key);
    Rectangle(dc, 0, 0, W - 12, H - 12);
    SelectObject(dc, oldBrush);
    DeleteObject(key);

    // fontHeight points for a picture 350 pixels wide, scaled with the picture width.
    LOGFONTA face{};
    // A negative lfHeight asks for a character height without the internal leading. With
    // fontHeight 12, 96 dots per inch and W 700 the product is 96 * 2 * 120 / 72 = 320, a tenth of
    // it is 32, and the height becomes -32.
    face.lfHeight = -static_cast<int>(std::fabs(GetDeviceCaps(dc, LOGPIXELSY) * (W / 350.0) * (osd_.fontHeight * 10) / 72) / 10 + 0.5);
    face.lfWeight = 700;
    face.lfCharSet = DEFAULT_CHARSET;
    face.lfOutPrecision = OUT_STROKE_PRECIS;
    face.lfClipPrecision = CLIP_STROKE_PRECIS;
    face.lfQuality = DRAFT_QUALITY;
    face.lfPitchAndFamily = FIXED_PITCH | FF_SWISS;
    std::snprintf(face.lfFaceName, sizeof face.lfFaceName, "%.31s", osd_.fontFace);
    HFONT font = CreateFontIndirectA(&face);
    HGDIOBJ oldFont = SelectObject(dc, font);
    SetTextColor(dc, static_cast<COLORREF>(osd_.textColour));
    if (osd_.backColour == kOsdTransparentBack)
        SetBkMode(dc, TRANSPARENT);
    else
        SetBkColor(dc, static_cast<COLORREF>(osd_.backColour));
    const bool left = !osd_placement(osd_.position).right;
    int top = 0;
    // Measures a line, places it below the ones drawn, draws it; its rectangle.
    auto line = [&](const std::string &text, int shift) {
        SIZE extent{};
        GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &extent);
        int x = left ? 16 : W - extent.cx - 16;
        RECT rect{x + shift, 1 + top, x + shift + extent.cx, extent.cy + 1 + top};
        DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &rect, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        top += extent.cy;
        return rect;
    };
    RECT strip = line(kGlyphs, 0);
    lineHeight_ = strip.bottom - strip.top;
    int x = strip.left;
    digitWidth_ = 0;
    for (int i = 0; i < 11; ++i) {
        SIZE extent{};
        GetTextExtentPoint32A(dc, &kGlyphs[i], 1, &extent);
        glyphRects_[i] = {x, 1, x + extent.cx, extent.cy + 1};
        glyphWidths_[i] = extent.cx;
        if (i < 10)
            digitWidth_ = std::max<int>(digitWidth_, extent.cx);
        x += extent.cx;
    }
    dotWidth_ = glyphWidths_[10];
    for (const std::string &text : osd_static_lines(osd_, picture != nullptr ? picture->codec : 0, W, H))
        line(text, 0);
    if (osd_.showFps) {
        // The digits stand in front of this row's own text. On the left the text is moved aside by
        // the shift, which is taken off again so that the digits start at 16; on the right they
        // start that far before the text. With digits 10 wide and a stop 5 wide the distance is
        // 45.
        const int shift = left ? dotWidth_ + 4 * digitWidth_ : 0;
        RECT rect = line("", shift);
        fpsRect_ = rect;
        fpsRect_.left = rect.left - shift + (left ? 0 : -(dotWidth_ + 4 * digitWidth_));
        fpsRect_.right = fpsRect_.left + 5 * digitWidth_ + dotWidth_;
    }
    if (osd_.showKbps) {
        const int shift = left ? dotWidth_ + 6 * digitWidth_ : 0;
        RECT rect = line("", shift);
        kbpsRect_ = rect;
        kbpsRect_.left = rect.left - shift + (left ? 0 : -(dotWidth_ + 6 * digitWidth_));
        kbpsRect_.right = kbpsRect_.left + 6 * digitWidth_ + dotWidth_;
    }
    SelectObject(dc, oldFont);
    DeleteObject(font);
    // DirectDraw keeps the surface locked while its device context is out, so this has to come
    // before any blit from it.
    overlay_->ReleaseDC(dc);
    atlasDirty_ = 0;
    SetOverlayColourKey();
}

void CDDraw::ComposeText()
{
    const int W = width_, H = height_;
    // The flags are added as numbers, so each must be 0 or 1 for n to be the row count. A bottom
    // block with H 576, three rows and line height 20 starts at 576 - 60 - 16 = 500.
    const int n = osd_.showText2 + osd_.showText + osd_.showFps + osd_.showKbps + osd_.showCodec + osd_.showResolution;
    const bool topAnchored = !osd_placement(osd_.position).bottom;
    RECT destination{16, 0, W - 16, 0};
    destination.top = topAnchored ? 16 : H - n * lineHeight_ - 16;
    destination.bottom = destination.top + lineHeight_;
    RECT source{16, 1, W - 16, lineHeight_};
    bool first = true;
    // The source moves before every blit, the first included, which skips the glyph strip in the
    // top row; the destination stays put for the first row.
    auto next = [&] {
        if (!first)
            OffsetRect(&destination, 0, lineHeight_);
        OffsetRect(&source, 0, lineHeight_);
        first = false;
    };
    auto blit = [&] { offscreen_->Blt(&destination, overlay_, &source, DDBLT_KEYSRC, nullptr); };
    const int statics = osd_.showText2 + osd_.showText + osd_.showCodec + osd_.showResolution;
    for (int i = 0; i < statics; ++i) {
        next();
        blit();
    }
    auto rate = [&](const std::string &digits, const RECT &rateRect) {
        next();
        int x = rateRect.left;
        for (char c : digits) {
            // Only digits and full stops may come in, as the result indexes the glyph tables
            // directly: '7' gives 7 and '.' gives 10.
            const int glyph = c == '.' ? 10 : c - '0';
            RECT to{x, destination.top, x + glyphWidths_[glyph], destination.bottom};
            offscreen_->Blt(&to, overlay_, &glyphRects_[glyph], DDBLT_KEYSRC, nullptr);
            x += glyphWidths_[glyph];
        }
        blit();
    };
    if (osd_.showFps)
        rate(fps_glyphs(fps_), fpsRect_);
    if (osd_.showKbps)
        rate(kbps_glyphs(kbps_), kbpsRect_);
}
