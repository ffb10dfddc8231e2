// The camera's motion-rectangle pages: "/cgi?Action=GetMDRect&ChannelID=N" answers the lines
// "Rect1_left=" .. "Rect3_bottom=", "ResWidth=", "ResHeight=" kept in "/var/motion/ch<N>"
// (defaults: 320 x 240, no rectangles); "/cgi?Action=SetMDRect&ChannelID=N&Rect1_left=..."
// stores the rectangle values given. A recorder's "/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=
// get|set&MorvaneServID=..&ChannelID=<N><media URL>&..." does the same for channel N.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The page body for a motion request, or nothing when `target` is no motion request.
// A malformed channel gives an empty body with `ok` false.
struct MotionPage {
    bool ok = true;
    std::string body;
};
std::optional<MotionPage> motion_page(std::string_view target);

// The stored lines after applying the query's rectangle keys to `stored` (pure).
std::string motion_store(std::string_view stored, std::string_view query);
// The answer lines for a stored text: every key, stored value or default.
std::string motion_answer(std::string_view stored);
