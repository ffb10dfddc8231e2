// The on-screen text block both text-drawing renderers show: which lines, in what order,
// where the block sits, and the rate texts (formatted for Direct3D, digit glyphs for the
// DirectDraw atlas).
#pragma once

#include "VexaSDK.h"

#include <string>
#include <vector>

// `position`: 2 set aligns right, 8 set anchors at the bottom; any value but 0 and 8
// aligns right, any value but 0 and 2 anchors at the bottom.
struct OsdPlacement {
    bool right;
    bool bottom;
};
OsdPlacement osd_placement(int position);

// The background is transparent exactly when the background colour is this value.
inline constexpr int kOsdTransparentBack = 0x808000;

const char *codec_display_name(int codec); // 0 "MJPEG", 1 "H.264", other "MPEG4"

// The static lines in block order: text2, text, codec, "WxH" (each when its flag is set).
std::vector<std::string> osd_static_lines(const SDK_OSDInfo &osd, int codec, int width, int height);

// Every line as the Direct3D renderer writes it: the static lines, then the rates as
// "%05.2f fps" and "%05.2f kbps". Any text length fits; lines past the window are clipped.
std::vector<std::string> osd_formatted_lines(const SDK_OSDInfo &osd, int codec, int width, int height, double fps,
                                             double kbps);

// The style of the Direct3D text: a font texture is made per style. Heights 8, 10, 12, 14
// and 16 are known; any other gives point size 0 and no texture (no text is drawn).
struct TextStyle {
    char face[80] = "Arial";
    int textColour = 255;
    int background = kOsdTransparentBack;
    int position = 10;
    int fontHeight = 14;
    int textureHeight = 0;
    int textureWidth = 0;
    int pointSize = 0;
    bool operator==(const TextStyle &other) const;
};
// The style of a frame: the caller's colours and placement, or the default (red, bottom
// right, 28 points) while an analysis entry is active.
TextStyle text_style(const SDK_OSDInfo &osd, bool analysisActive);

// The block's start: x of a line of `lineAdvance` pixels, y of a block of `lineFeeds`
// lines of `lineHeight`, in a client area cw × ch.
int text_line_x(int position, int clientWidth, int lineAdvance);
int text_block_y(int position, int clientHeight, int lineHeight, int lineFeeds);

// The DirectDraw atlas's rate glyphs: the frame rate as two integer and two decimal digits,
// the bit rate as four and two, leading zeros, higher digits dropped ("20.00" for 120).
std::string fps_glyphs(double fps);
std::string kbps_glyphs(double kbps);
