/*
 * Checks how the choices of the page become the records handed to the SDK. The connection tests
 * lay a set of fields over a previous record and look at what is replaced and what survives; the
 * display tests do the same for the on-screen text, whose plain and extended modes read different
 * settings. Small helpers build the inputs afresh for each case, so no test depends on another.
 * Address and colour conversions are checked on their own.
 */
#include "viewer_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using viewer::build_network_record;
using viewer::ConnectFields;
using viewer::PageText;

// Pairs the bytes with their length in page characters, which are the same number for the one-byte
// letters used here.
PageText text(std::string s)
{
    // Taken before the return, because braces are evaluated from left to right and the string
    // would already have been moved from.
    const size_t n = s.size();
    return {std::move(s), n};
}

// The host and the transport here are the values the tests below expect to find again when a field
// must not overwrite them.
SDK_NetworkInfo previous_record()
{
    SDK_NetworkInfo record{};
    std::strcpy(record.host, "10.1.2.3");
    record.transport = 2;
    record.multicast = 0;
    return record;
}

// Types 0, 1 and 3 set the transport, type 2 only raises the multicast flag, and a type outside
// that range leaves the previous transport of 2 in place.
TEST(ViewerConnectRecord, TransportChoices)
{
    struct Case {
        const char *name;
        int rtp_type;
        int transport;
        int multicast;
    } cases[] = {
        {"tcp", 0, 0, 0},          {"udp", 1, 1, 0},
        {"multicast keeps transport", 2, 2, 1},
        {"http tunnel", 3, 2, 0},  {"outside keeps transport", 7, 2, 0},
        {"negative keeps transport", -1, 2, 0},
    };
    for (const auto &c : cases) {
        ConnectFields fields;
        fields.rtp_type = c.rtp_type;
        const SDK_NetworkInfo record = build_network_record(previous_record(), fields);
        EXPECT_EQ(record.transport, c.transport) << c.name;
        EXPECT_EQ(record.multicast, c.multicast) << c.name;
        EXPECT_EQ(record.passwordIsHA1, 1) << c.name;
    }
}

// A text over its limit is left out whole, not shortened: 127 characters are kept and 128 give an
// empty field, and for the media URL the same happens between 255 and 256.
TEST(ViewerConnectRecord, TextLimitsAndHost)
{
    struct Case {
        const char *name;
        size_t user_length;
        size_t url_length;
        bool resolved;
        const char *host;
        size_t user_kept;
        size_t url_kept;
    } cases[] = {
        {"127 characters fit", 127, 255, true, "192.168.0.9", 127, 255},
        {"128 characters are sent empty", 128, 256, true, "192.168.0.9", 0, 0},
        {"unresolved keeps host", 5, 5, false, "10.1.2.3", 5, 5},
    };
    for (const auto &c : cases) {
        ConnectFields fields;
        fields.user = text(std::string(c.user_length, 'u'));
        fields.password = text(std::string(c.user_length, 'p'));
        fields.media_url = text(std::string(c.url_length, 'm'));
        // Left unset, the field stands for a failed lookup, and the record has to keep its earlier
        // host.
        if (c.resolved)
            fields.resolved_host = "192.168.0.9";
        fields.rtsp_port = 8554;
        fields.web_port = 8080;
        const SDK_NetworkInfo record = build_network_record(previous_record(), fields);
        EXPECT_STREQ(record.host, c.host) << c.name;
        EXPECT_EQ(std::strlen(record.user), c.user_kept) << c.name;
        EXPECT_EQ(std::strlen(record.password), c.user_kept) << c.name;
        EXPECT_EQ(std::strlen(record.streamPath), c.url_kept) << c.name;
        EXPECT_EQ(record.rtspPort, 8554) << c.name;
        EXPECT_EQ(record.httpPort, 8080) << c.name;
    }
}

// The limit is tested on page characters but the field is filled in bytes: 100 characters pass the
// limit of 127, then their 300 bytes are cut to the 127 that fit before the terminator.
TEST(ViewerConnectRecord, MultiByteTextIsCutToTheField)
{
    ConnectFields fields;
    fields.user = {std::string(300, 'x'), 100}; // 100 page characters, 300 bytes in the code page
    const SDK_NetworkInfo record = build_network_record(SDK_NetworkInfo{}, fields);
    EXPECT_EQ(std::strlen(record.user), 127u);
}

TEST(ViewerConnectRecord, LastIpv4EntryWins)
{
    using vexa::net::ResolvedAddress;
    // The address has its first part in the highest byte: 0xc0a80afe reads c0, a8, 0a, fe, which
    // is 192.168.10.254.
    EXPECT_EQ(viewer::resolved_host({{true, 0x0a000001}, {true, 0xc0a80afe}, {false, 0}}), "192.168.10.254")
        << "the last IPv4 entry, in dotted form; other entries are passed over";
    EXPECT_FALSE(viewer::resolved_host({{false, 0}}).has_value());
    EXPECT_FALSE(viewer::resolved_host({}).has_value());
}

// The fixed values are picked to tell the two modes apart: bit rate and resolution are off while
// the other flags are on, and the two colours differ.
viewer::ViewerIniCam cam_with(int position, int background, int size, bool extended)
{
    viewer::ViewerIniCam cam{};
    cam.position = position;
    cam.background = background;
    cam.font_size = size;
    cam.extended_osd = extended;
    cam.title = 1;
    cam.alpha = 1;
    cam.fps = 1;
    cam.bit_rate = 0;
    cam.decoder = 1;
    cam.resolution = 0;
    cam.colour = 255;
    cam.custom_colour = 0x00FF00;
    return cam;
}

// Position choices 0 to 3 become 0, 2, 8 and 10, and choice 4 falls back to 0. The font choice
// counts only in extended mode, so choice 3 without it still gives height 14; in extended mode a
// choice outside 0 to 4 gives 14 as well.
TEST(ViewerOsdRecord, PositionsBackgroundsAndFontSizes)
{
    struct Case {
        const char *name;
        int position_choice, background_choice, size_choice;
        bool extended;
        int position, background, height;
    } cases[] = {
        {"defaults", 0, 0, 0, false, 0, 0xFFFFFF, 14},
        {"top right black", 1, 1, 0, false, 2, 0, 14},
        {"bottom left none", 2, 2, 3, false, 8, 0x808000, 14},
        {"bottom right", 3, 5, 0, false, 10, 0xFFFFFF, 14},
        {"unknown position", 4, 0, 0, false, 0, 0xFFFFFF, 14},
        {"extended size 0", 0, 0, 0, true, 0, 0xFFFFFF, 16},
        {"extended size 2", 0, 0, 2, true, 0, 0xFFFFFF, 12},
        {"extended size 4", 0, 0, 4, true, 0, 0xFFFFFF, 8},
        {"extended size 5 reads as default", 0, 0, 5, true, 0, 0xFFFFFF, 14},
        {"extended size -1 reads as default", 0, 0, -1, true, 0, 0xFFFFFF, 14},
    };
    for (const auto &c : cases) {
        const SDK_OSDInfo osd =
            viewer::build_osd_record(cam_with(c.position_choice, c.background_choice, c.size_choice, c.extended), "Gate");
        EXPECT_EQ(osd.position, c.position) << c.name;
        EXPECT_EQ(osd.backColour, c.background) << c.name;
        EXPECT_EQ(osd.fontHeight, c.height) << c.name;
        EXPECT_STREQ(osd.fontFace, "Arial") << c.name;
        EXPECT_EQ(osd.showText, 1) << c.name;
        EXPECT_EQ(osd.transparentBack, 1) << c.name;
    }
}

TEST(ViewerOsdRecord, ModesChooseFlagsColourAndText)
{
    const SDK_OSDInfo plain = viewer::build_osd_record(cam_with(0, 0, 0, false), "Gate");
    EXPECT_EQ(plain.textColour, 255);
    // A sum of 4 means that the four flags are on although the settings turn bit rate and
    // resolution off: plain mode does not follow them.
    EXPECT_EQ(plain.showFps + plain.showKbps + plain.showCodec + plain.showResolution, 4);
    EXPECT_STREQ(plain.text, "");

    // Extended mode takes the custom colour and the single flags, and cuts the 300-character title
    // to 255.
    const SDK_OSDInfo extended = viewer::build_osd_record(cam_with(0, 0, 0, true), std::string(300, 'n'));
    EXPECT_EQ(extended.textColour, 0x00FF00);
    EXPECT_EQ(extended.showFps, 1);
    EXPECT_EQ(extended.showKbps, 0);
    EXPECT_EQ(extended.showCodec, 1);
    EXPECT_EQ(extended.showResolution, 0);
    EXPECT_EQ(std::strlen(extended.text), 255u);
    EXPECT_EQ(extended.showText2, 0);
    EXPECT_EQ(extended.text2[0], 0);
}

// Colour numbers keep red in the lowest byte while the text is written red first, so FF0000
// becomes 0x0000FF and 00ff80 becomes 0x80FF00. Hex letters may be in either case, but five digits
// are refused.
TEST(ViewerColours, IndexesAndTexts)
{
    EXPECT_EQ(viewer::colour_of_index(2), 0x0000FF);
    EXPECT_FALSE(viewer::colour_of_index(9).has_value());
    EXPECT_EQ(viewer::index_of_colour(0xFF00FF), 7);
    EXPECT_EQ(viewer::index_of_colour(0x123456), -1);
    EXPECT_EQ(viewer::colour_from_text(L"FF0000"), 0x0000FF);
    EXPECT_EQ(viewer::colour_from_text(L"00ff80"), 0x80FF00);
    EXPECT_FALSE(viewer::colour_from_text(L"FFFFF").has_value());
}

} // namespace
