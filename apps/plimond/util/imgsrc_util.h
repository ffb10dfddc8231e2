// Tells the camera's image-source service ("/tmp/imgsrc.sck") the image's colour mode.
#pragma once

inline constexpr int kColorModeDay = 1;
inline constexpr int kColorModeNight = 2;

// The value sent for `mode`: the word in "/tmp/imageColorMode" ("Color" or "Mono") when
// the file holds one of them, otherwise Mono at night and Color by day.
const char *imgsrc_color_mode_value(int mode);
// Sends "IMGSRC: IMGSRC_PARAM " followed by that value; always 0 (a failed send is logged).
int imgsrc_util_update_color_mode(int mode);
