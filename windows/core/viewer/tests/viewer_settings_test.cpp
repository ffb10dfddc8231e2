/*
 * Checks the rules for the control's ini files, from the file name to the values inside. Names
 * given by the page are accepted or refused as they are, names taken from a server are first made
 * fit for a file, and both kinds are plain names to be joined to a folder within a length limit.
 * The remaining tests cover reading numbers, refusing texts that would break the line format, and
 * the defaults, which differ between writing a file and reading a missing section.
 */
#include "viewer_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A single dot or a blank is fine; separators, colons, two dots in a row and the empty name are
// refused. The last row holds no backslash, yet a drive letter alone would already lead out of the
// folder.
TEST(ViewerIniNames, PageNames)
{
    struct Case {
        const wchar_t *name;
        bool accepted;
    } cases[] = {
        {L"cam1", true},         {L"front door", true},  {L"a.b", true},
        {L"", false},            {L"..\\..\\x", false},  {L"C:\\Windows\\win", false},
        {L"\\\\server\\share", false}, {L"sub/x", false}, {L"..", false},
        {L"c:x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(viewer::page_ini_name(c.name).has_value(), c.accepted) << std::wstring(c.name).size();
}

// Characters that Windows forbids in file names turn into underscores one for one, so the two
// colons of an IPv6 address give two. Two dots in a row are refused, even inside a name.
TEST(ViewerIniNames, ServerNames)
{
    struct Case {
        const wchar_t *server;
        const wchar_t *name; // nullptr: refused
    } cases[] = {
        {L"192.168.0.90", L"192.168.0.90"},
        {L"cam.example", L"cam.example"},
        {L"[fe80::1]", L"[fe80__1]"},
        {L"a\\b/c:d*e?f\"g<h>i|j", L"a_b_c_d_e_f_g_h_i_j"},
        {L"..\\..\\x", nullptr},
        {L"a..b", nullptr},
    };
    for (const auto &c : cases) {
        const auto name = viewer::server_ini_name(c.server);
        if (c.name == nullptr)
            EXPECT_FALSE(name.has_value());
        else
            EXPECT_EQ(name.value_or(L"<refused>"), c.name);
    }
}

TEST(ViewerIniNames, PathLengthLimit)
{
    const std::wstring folder = L"C:\\users\\me\\AppData\\Roaming";
    // folder + '\' + name + ".ini": 259 characters is the longest usable path.
    const size_t fits = 259 - folder.size() - 1 - 4;
    // The folder has 27 characters, so 227 are left for the name; one more would make 260 and is
    // refused.
    EXPECT_EQ(viewer::ini_path(folder, std::wstring(fits, L'n'))->size(), 259u);
    EXPECT_FALSE(viewer::ini_path(folder, std::wstring(fits + 1, L'n')).has_value());
    // The separator is added even when the folder already ends in one, hence the doubled
    // backslash.
    EXPECT_EQ(*viewer::ini_path(L"c:\\", L"cam"), L"c:\\\\cam.ini");
}

// Reading stops at the first character that is no digit, text without a leading number gives 0,
// and a number too large for an int stays at the largest int.
TEST(ViewerIniValues, NumbersAndTexts)
{
    struct Case {
        const wchar_t *text;
        int value;
    } cases[] = {
        {L"300", 300}, {L"8421376", 8421376}, {L"12abc", 12}, {L"abc", 0},
        {L"", 0},      {L" 7", 7},            {L"-5", -5},    {L"99999999999", 0x7FFFFFFF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(viewer::read_number(c.text), c.value) << std::wstring(c.text).size();

    EXPECT_TRUE(viewer::storable_text(L"G711"));
    // A line break inside a value would end its line and let the rest be read as a new section.
    EXPECT_FALSE(viewer::storable_text(L"a\r\n[Cam0]\r\ncolor=1"));
    EXPECT_FALSE(viewer::storable_text(L"a\nb"));
}

TEST(ViewerIniDefaults, WriterFileIsExact)
{
    // The comparison is exact, so key order, section order and the CRLF line ends all count.
    const std::string expected_cam = "FPS=0\r\ntitle=0\r\nalpha=0\r\nposition=0\r\nsize=12\r\ncolor=255\r\n"
                                     "background=0\r\nAudio_Rec=1\r\nEvent=0\r\n";
    const std::string expected = "[Language]\r\nlng=\r\n"
                                 "[Path]\r\nvideo=C:\\docs\\\r\nPrefixFileName=\r\nSuffixType=1\r\n"
                                 "image=C:\\docs\\\r\nImg_PrefixFileName=\r\nImg_SuffixType=1\r\n"
                                 "SBEnable=0\r\nSBTime=300\r\n"
                                 "[Cam0]\r\n" + expected_cam + "[Cam1]\r\n" + expected_cam +
                                 "[Cam2]\r\n" + expected_cam + "[Cam3]\r\n" + expected_cam;
    EXPECT_EQ(viewer::render_ini(viewer::default_entries(L"C:\\docs\\")), expected);
}

TEST(ViewerIniDefaults, ReadDefaultsDifferFromWrittenOnes)
{
    // A channel section that does not exist reads background 8421376 and size 0.
    for (const auto &key : viewer::kCamKeys) {
        const std::wstring name = key.key;
        if (name == L"background") {
            EXPECT_EQ(std::wstring(key.read_default) + L"/" + key.written_default, L"8421376/0");
        } else if (name == L"size") {
            EXPECT_EQ(std::wstring(key.read_default) + L"/" + key.written_default, L"0/12");
        }
    }
    viewer::ViewerIniCam cam{};
    // Set to 1 so that the reset to 0 is visible; the audio choice must keep its 1, and the font
    // size becomes 4, not 0.
    cam.title = cam.fps = cam.alpha = cam.position = cam.colour = cam.background = cam.event = 1;
    cam.audio_rec = 1;
    viewer::reset_channel_choices(cam);
    EXPECT_EQ(cam.title + cam.fps + cam.alpha + cam.position + cam.colour + cam.background + cam.event, 0);
    EXPECT_EQ(cam.font_size, 4);
    EXPECT_EQ(cam.audio_rec, 1);
}

} // namespace
