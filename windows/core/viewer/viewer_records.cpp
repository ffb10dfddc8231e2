/*
 * Turns page choices and connect fields into the fixed-layout records the SDK takes.
 * build_network_record edits a copy of the record it is given, so earlier values can carry over,
 * while build_osd_record starts from zeros and carries nothing over. Both fill character arrays
 * through put_text. The osd_ helpers map small choice numbers to stored values and have a fallback
 * for any other number.
 */
#include "viewer_records.h"

#include <algorithm>
#include <cstring>

namespace viewer {

namespace {

// Copies a text into a fixed field, cut to fit; a text of `limit` characters or more is sent
// as empty (the SDK would otherwise get a silently cut name or path).
template <size_t N> void put_text(char (&field)[N], const PageText &text, size_t limit)
{
    // Zeroing first ends the copied text with a NUL and wipes what an earlier record held, even
    // when the text is then refused.
    std::memset(field, 0, N);
    if (text.characters >= limit)
        return;
    // The limit counts page characters but the field holds ANSI bytes, which can be more in a
    // double-byte code page, so the copy needs its own cut.
    const size_t length = std::min(text.ansi.size(), N - 1);
    std::memcpy(field, text.ansi.data(), length);
}

// Without a limit, a long text is cut to N - 1 bytes instead of being emptied.
template <size_t N> void put_text(char (&field)[N], std::string_view text)
{
    std::memset(field, 0, N);
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
}

} // namespace

std::optional<std::string> resolved_host(const std::vector<vexa::net::ResolvedAddress> &entries)
{
    std::optional<std::uint32_t> address = vexa::net::last_ipv4(entries);
    if (!address)
        return std::nullopt;
    // Shifts bind tighter than &, so each octet is moved down and then masked: 0xC0A80164 gives
    // 192.168.1.100.
    return std::to_string(*address >> 24) + '.' + std::to_string(*address >> 16 & 0xff) + '.' +
           std::to_string(*address >> 8 & 0xff) + '.' + std::to_string(*address & 0xff);
}

SDK_NetworkInfo build_network_record(const SDK_NetworkInfo &previous, const ConnectFields &fields)
{
    SDK_NetworkInfo record = previous;
    // An unresolved address keeps the previous record's host.
    if (fields.resolved_host)
        put_text(record.host, *fields.resolved_host);
    record.rtspPort = fields.rtsp_port;
    record.httpPort = fields.web_port;
    put_text(record.user, fields.user, 128);
    put_text(record.password, fields.password, 128);
    record.passwordIsHA1 = 1; // the page passes the Digest HA1, never the clear password
    put_text(record.streamPath, fields.media_url, 256);
    // Choice 2 is multicast over the transport chosen before; outside 0..3 the transport stays.
    record.multicast = fields.rtp_type == 2 ? 1 : 0;
    // With transport 1 in the previous record, choice 2 gives multicast 1 and transport 1; choice
    // 3 gives multicast 0 and transport 2.
    switch (fields.rtp_type) {
    case 0: record.transport = 0; break;
    case 1: record.transport = 1; break;
    case 3: record.transport = 2; break;
    default: break;
    }
    return record;
}

int osd_position(int choice)
{
    switch (choice) {
    case 1: return 2;
    case 2: return 8;
    case 3: return 10;
    default: return 0;
    }
}

int osd_background(int choice)
{
    switch (choice) {
    case 1: return 0;
    case 2: return 0x808000;
    default: return 0xFFFFFF;
    }
}

int osd_font_height(int size_choice)
{
    // A higher choice means smaller text: 0 gives 16 and 4 gives 8.
    static constexpr int kHeights[] = {16, 14, 12, 10, 8};
    if (size_choice < 0 || size_choice > 4)
        return 14; // the height of the plain mode, so an unknown choice still draws readable text
    return kHeights[size_choice];
}

namespace {
// Red is the lowest byte, so entry 2 is red and entry 4 is blue.
constexpr int kIndexedColours[] = {0xFFFFFF, 0x000000, 0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFFFF00, 0xFF00FF};

int hex_pair(wchar_t high, wchar_t low)
{
    auto digit = [](wchar_t c) {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        if (c >= L'A' && c <= L'F')
            return c - L'A' + 10;
        return -1;
    };
    const int h = digit(high), l = digit(low);
    // One bad digit zeroes the whole pair: "1F" gives 31, "G5" gives 0.
    return h < 0 || l < 0 ? 0 : h * 16 + l;
}
} // namespace

std::optional<int> colour_of_index(int index)
{
    if (index < 0 || index > 7)
        return std::nullopt;
    return kIndexedColours[index];
}

int index_of_colour(int colour)
{
    for (int i = 0; i < 8; ++i) {
        if (kIndexedColours[i] == colour)
            return i;
    }
    return -1;
}

std::optional<int> colour_from_text(std::wstring_view text)
{
    if (text.size() < 6)
        return std::nullopt;
    const int red = hex_pair(text[0], text[1]), green = hex_pair(text[2], text[3]), blue = hex_pair(text[4], text[5]);
    // "FF8000" gives 0x0080FF. Characters after the sixth are ignored.
    return red | green << 8 | blue << 16;
}

SDK_OSDInfo build_osd_record(const ViewerIniCam &cam, std::string_view camera_name_ansi)
{
    SDK_OSDInfo osd{};
    osd.position = osd_position(cam.position);
    osd.backColour = osd_background(cam.background);
    put_text(osd.fontFace, "Arial");
    osd.showText = cam.title;
    osd.transparentBack = cam.alpha;
    if (cam.extended_osd) {
        osd.fontHeight = osd_font_height(cam.font_size);
        osd.textColour = cam.custom_colour;
        osd.showFps = cam.fps;
        osd.showKbps = cam.bit_rate;
        osd.showCodec = cam.decoder;
        osd.showResolution = cam.resolution;
        put_text(osd.text, camera_name_ansi);
    } else {
        osd.fontHeight = 14;
        osd.textColour = cam.colour;
        // In the plain mode the one fps choice switches all four readouts, and the text stays
        // empty.
        osd.showFps = osd.showKbps = osd.showCodec = osd.showResolution = cam.fps;
    }
    return osd;
}

} // namespace viewer
