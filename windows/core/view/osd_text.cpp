/*
 * Builds the on-screen text and works out its style and position from the caller's OSD settings.
 * osd_formatted_lines extends the list from osd_static_lines with printf-style rates, while
 * fps_glyphs and kbps_glyphs produce fixed-width digits through one shared helper. text_line_x and
 * text_block_y both take their alignment from osd_placement, so the meaning of a position value is
 * decided in one place. Nothing is kept between calls.
 */
#include "osd_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

// Position 10 passes both tests and gives bottom right, 2 gives top right, 8 bottom left and 0 top
// left.
OsdPlacement osd_placement(int position) { return {position != 0 && position != 8, position != 0 && position != 2}; }

const char *codec_display_name(int codec)
{
    switch (codec) {
    case 0:
        return "MJPEG";
    case 1:
        return "H.264";
    default:
        return "MPEG4";
    }
}

namespace {

// A text field of the record, to its NUL or its end.
std::string field(const char (&text)[256]) { return std::string(text, strnlen(text, sizeof text)); }

// The width of 5 includes the point and decimals, so 7.5 becomes "07.50"; longer numbers widen the
// text, and snprintf cuts it at 63 characters.
std::string format_rate(const char *format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// trunc(value × 100) as digits: `integers` whole digits, ".", two decimals.
std::string glyphs(double value, int integers)
{
    // Working on whole hundredths keeps the digits exact and truncates instead of rounding: 29.999
    // gives 2999 and so "29.99".
    const auto f = static_cast<std::int64_t>(value * 100);
    std::int64_t divisor = 10;
    // The divisor starts at the highest digit: two integer digits give 1000, so 2999 yields 2, 9,
    // the point, 9, 9. The point goes in just before the tenths, at divisor 10.
    for (int i = 0; i < integers; ++i)
        divisor *= 10;
    std::string out;
    for (; divisor >= 1; divisor /= 10) {
        if (divisor == 10)
            out += '.';
        // The modulo drops digits above the field: for 120, 12000 / 1000 = 12 leaves 2.
        out += static_cast<char>('0' + (f / divisor) % 10);
    }
    return out;
}

} // namespace

std::vector<std::string> osd_static_lines(const SDK_OSDInfo &osd, int codec, int width, int height)
{
    std::vector<std::string> lines;
    if (osd.showText2)
        lines.push_back(field(osd.text2));
    if (osd.showText)
        lines.push_back(field(osd.text));
    if (osd.showCodec)
        lines.emplace_back(codec_display_name(codec));
    if (osd.showResolution)
        lines.push_back(std::to_string(width) + "x" + std::to_string(height));
    return lines;
}

std::vector<std::string> osd_formatted_lines(const SDK_OSDInfo &osd, int codec, int width, int height, double fps,
                                             double kbps)
{
    std::vector<std::string> lines = osd_static_lines(osd, codec, width, height);
    if (osd.showFps)
        lines.push_back(format_rate("%05.2f fps", fps));
    if (osd.showKbps)
        lines.push_back(format_rate("%05.2f kbps", kbps));
    return lines;
}

std::string fps_glyphs(double fps) { return glyphs(fps, 2); }
std::string kbps_glyphs(double kbps) { return glyphs(kbps, 4); }

bool TextStyle::operator==(const TextStyle &o) const
{
    // strncmp stops at the terminator, so leftover bytes behind the face name cannot make equal
    // styles differ.
    return std::strncmp(face, o.face, sizeof face) == 0 && textColour == o.textColour && background == o.background &&
           position == o.position && fontHeight == o.fontHeight && textureHeight == o.textureHeight &&
           textureWidth == o.textureWidth && pointSize == o.pointSize;
}

TextStyle text_style(const SDK_OSDInfo &osd, bool analysisActive)
{
    TextStyle style;
    // When analysis is active the TextStyle defaults stay; their height 14 still goes through the
    // table below and picks 28 points and a 1024 texture.
    if (!analysisActive) {
        style.textColour = osd.textColour;
        style.background = osd.backColour;
        style.position = osd.position;
        style.fontHeight = osd.fontHeight;
    }
    struct Size {
        int fontHeight, pointSize, texture;
    };
    static const Size sizes[] = {{8, 8, 256}, {10, 12, 512}, {12, 16, 512}, {14, 28, 1024}, {16, 36, 1024}};
    // Without a match the point size and texture sizes keep their initial 0, which marks a style
    // that draws no text.
    for (const Size &size : sizes)
        if (size.fontHeight == style.fontHeight) {
            style.pointSize = size.pointSize;
            style.textureWidth = style.textureHeight = size.texture;
        }
    return style;
}

int text_line_x(int position, int clientWidth, int lineAdvance)
{
    return osd_placement(position).right ? clientWidth - 20 - lineAdvance : 5;
}

int text_block_y(int position, int clientHeight, int lineHeight, int lineFeeds)
{
    // The start lies lineFeeds - 1 line heights above the bottom margin: height 480, lines of 20
    // and 3 feeds give 480 - 5 + 20 - 60 = 435.
    return osd_placement(position).bottom ? clientHeight - 5 + lineHeight - lineHeight * lineFeeds : 5;
}
