// The motion-rectangle editing of the control: reading the camera's answer, the parameter
// text that stores the rectangles, the request paths, and the mouse positions as fractions
// of the picture. Pure functions with table tests.
#ifndef VIEWER_MOTION_H
#define VIEWER_MOTION_H

#include "VexaSDK.h"

#include <optional>
#include <string>
#include <string_view>

namespace viewer {

// The largest fraction a rectangle side takes: a click at the right or bottom edge.
inline constexpr double kMaxFraction = 0.999;

// The overlay from the camera's answer (its first 1023 characters): "RectN_left=" ...
// "RectN_bottom=" over "ResWidth="/"ResHeight=" (a 16-bit size). Missing keys read 0; a size
// of 0 gives empty rectangles; fractions are clamped to 0..0.999. Enabled, rectangle 0 current.
SDK_MDSetting parse_motion_answer(std::wstring_view answer);

// "&Rect1_left=500&Rect1_top=..." for the three rectangles (fractions x 1000, cut toward zero).
std::wstring motion_parameters(const SDK_MDSetting &setting);

// The request paths: device type 8 (a recorder) asks its alarm page for a channel of its media
// URL, every other device the camera's own page.
std::wstring motion_get_path(int device_type, int channel, std::wstring_view media_url);
std::wstring motion_set_path(int device_type, int channel, std::wstring_view media_url, std::wstring_view parameters);

// setMotionRect: 0..2 choose the current rectangle, 5 makes it the whole picture, 6 clears all
// three, 7 the current one; other values change nothing.
void apply_motion_rect_command(SDK_MDSetting &setting, int command);

// A mouse position as a fraction of the window's extent, clamped to 0..0.999; nothing while
// the extent is 0 (a minimised window).
std::optional<double> mouse_fraction(int position, int extent);

// The focus rectangle as the measure takes it: left <= right, top <= bottom, sides in 0..1.
void order_focus_area(SDK_FocusArea &area);

// Digital zoom: the index after a step (1 up, 2 down) or nothing at a limit or for another
// step; the level in percent of an index 0..3.
std::optional<int> zoom_step(int index, int step);
int zoom_level(int index);

} // namespace viewer

#endif
