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

// The DirectDraw atlas's rate glyphs: the frame rate as two integer and two decimal digits,
// the bit rate as four and two, leading zeros, higher digits dropped ("20.00" for 120).
std::string fps_glyphs(double fps);
std::string kbps_glyphs(double kbps);
