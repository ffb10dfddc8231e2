// The records the viewer control hands to the SDK: the camera record that `connect` builds
// and the on-screen text record of `play`. Pure functions, so every rule has a table test.
#ifndef VIEWER_RECORDS_H
#define VIEWER_RECORDS_H

#include "VexaSDK.h"
#include "socket.h"
#include "viewer_settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// A page's text after conversion to the ANSI code page, with the length it had as the page
// gave it (the length limits count the page's characters).
struct PageText {
    std::string ansi;
    size_t characters = 0;
};

// What `connect` takes from the control's fields.
struct ConnectFields {
    std::optional<std::string> resolved_host; // dotted IPv4 text; empty: the address did not resolve
    int rtsp_port = 554;
    int web_port = 80;
    PageText user;
    PageText password;
    PageText media_url;
    int rtp_type = 0;
};

// The last IPv4 entry of a resolution (the order the resolver gave) in dotted form, if any.
std::optional<std::string> resolved_host(const std::vector<vexa::net::ResolvedAddress> &entries);

// Builds the camera record from the previous one: fields the rules leave alone keep their values.
SDK_NetworkInfo build_network_record(const SDK_NetworkInfo &previous, const ConnectFields &fields);

// The on-screen text record of `play` from channel 0's choices.
SDK_OSDInfo build_osd_record(const ViewerIniCam &cam, std::string_view camera_name_ansi);

int osd_position(int choice);
int osd_background(int choice);
int osd_font_height(int size_choice);

// The eight colours a page chooses by index (0 white .. 7 magenta), as 0x00BBGGRR words.
std::optional<int> colour_of_index(int index);
int index_of_colour(int colour); // -1 when it is none of the eight
// A page's "RRGGBB" colour text as a 0x00BBGGRR word; nothing when shorter than 6 characters.
std::optional<int> colour_from_text(std::wstring_view text);

} // namespace viewer

#endif
