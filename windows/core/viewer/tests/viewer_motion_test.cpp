// The motion answer reader, the parameter text that stores the rectangles, the request
// paths, the rectangle commands, mouse fractions, focus ordering and zoom steps.
#include "viewer_motion.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using Rects = std::array<std::array<double, 4>, 3>;

// Copies the C arrays into a std::array so that EXPECT_EQ compares the twelve values; raw arrays
// would be compared by address.
Rects rects_of(const SDK_MDSetting &setting)
{
    Rects out{};
    for (int i = 0; i < 3; ++i)
        for (int side = 0; side < 4; ++side)
            out[i][side] = setting.rect[i][side];
    return out;
}

// Sides stand in the order left, top, right, bottom; an empty brace in a row means all zeros.
struct AnswerCase {
    const char *name;
    std::wstring answer;
    Rects expected;
};

TEST(MotionAnswer, ReadsRectanglesAsFractionsOfTheSize)
{
    // None of the searched keys occurs in these header lines, so the reader can search the whole
    // answer without splitting headers from body.
    const std::wstring head = L"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 200\r\n\r\n";
    // Left and right are divided by the width, top and bottom by the height: 160/320 is 0.5 and
    // 60/240 is 0.25, while 320/320 is held at 0.999. In the last case 1010 blanks plus the 13
    // characters of the width line fill the 1023 exactly, so the width is read but the height is
    // cut off, counts as 0 and empties the rectangles.
    const AnswerCase cases[] = {
        {"all keys over the size",
         head + L"Rect1_left=160\nRect1_top=60\nRect1_right=320\nRect1_bottom=240\nRect2_left=0\nRect2_top=0\n"
                L"Rect2_right=32\nRect2_bottom=24\nRect3_left=80\nRect3_top=120\nRect3_right=240\nRect3_bottom=180\n"
                L"ResWidth=320\nResHeight=240\n",
         {{{0.5, 0.25, 0.999, 0.999}, {0, 0, 0.1, 0.1}, {0.25, 0.5, 0.75, 0.75}}}},
        {"missing keys read 0", head + L"Rect2_right=160\nResWidth=320\nResHeight=240\n",
         {{{0, 0, 0, 0}, {0, 0, 0.5, 0}, {0, 0, 0, 0}}}},
        {"a width of 0 gives empty rectangles", head + L"Rect1_left=100\nRect1_bottom=100\nResWidth=0\nResHeight=240\n",
         {}},
        {"a missing height gives empty rectangles", head + L"Rect1_left=100\nResWidth=320\n", {}},
        {"an empty answer gives empty rectangles", L"", {}},
        {"values beyond the size and below 0 are clamped",
         L"Rect1_left=-40\nRect1_top=9999\nRect1_right=640\nRect1_bottom=120\nResWidth=320\nResHeight=240\n",
         {{{0, 0.999, 0.999, 0.5}, {}, {}}}},
        // 65856 taken as a 16-bit number is 320.
        {"the size is a 16-bit number", L"Rect1_right=160\nRect1_bottom=120\nResWidth=65856\nResHeight=240\n",
         {{{0, 0, 0.5, 0.5}, {}, {}}}},
        {"keys past the first 1023 characters are not read",
         std::wstring(1010, L' ') + L"ResWidth=320\nResHeight=240\nRect1_left=160\n", {}},
    };
    for (const auto &c : cases) {
        const SDK_MDSetting setting = viewer::parse_motion_answer(c.answer);
        // The overlay is expected to be on even for an empty answer; only the rectangles are lost.
        EXPECT_EQ(setting.enable, 1) << c.name;
        EXPECT_EQ(setting.current, 0) << c.name;
        const Rects got = rects_of(setting);
        for (int i = 0; i < 3; ++i)
            for (int side = 0; side < 4; ++side)
                EXPECT_DOUBLE_EQ(got[i][side], c.expected[i][side]) << c.name << " rect " << i << " side " << side;
    }
}

TEST(MotionParameters, SendsThousandthsCutTowardZero)
{
    // Zeroing the setting matters, since the sides not set below must come out as 0 in the text.
    SDK_MDSetting setting{};
    const double sides[4] = {0.5, 0.25, 0.999, 0.1234};
    for (int side = 0; side < 4; ++side)
        setting.rect[0][side] = sides[side];
    // 0.0019 times 1000 is 1.9 and must be sent as 1, which tells cutting from rounding; 0.1234
    // gives 123 in the same way.
    setting.rect[2][2] = 0.0019;
    EXPECT_EQ(viewer::motion_parameters(setting),
              L"&Rect1_left=500&Rect1_top=250&Rect1_right=999&Rect1_bottom=123"
              L"&Rect2_left=0&Rect2_top=0&Rect2_right=0&Rect2_bottom=0"
              L"&Rect3_left=0&Rect3_top=0&Rect3_right=1&Rect3_bottom=0");
}

// Type 8 puts the number in MorvaneServID and the media URL in ChannelID; type 0 puts the number
// in ChannelID and leaves the media URL out. In both, the parameters follow directly because they
// bring their own leading ampersand.
TEST(MotionPaths, NameTheCameraPageOrTheRecordersAlarmPage)
{
    struct Case {
        int device_type;
        std::wstring get, set;
    } const cases[] = {
        {0, L"/cgi?Action=GetMDRect&ChannelID=2", L"/cgi?Action=SetMDRect&ChannelID=2&Rect1_left=500"},
        {8, L"/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=get&MorvaneServID=2&ChannelID=live1",
         L"/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=set&MorvaneServID=2&ChannelID=live1&Rect1_left=500"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(viewer::motion_get_path(c.device_type, 2, L"live1"), c.get);
        EXPECT_EQ(viewer::motion_set_path(c.device_type, 2, L"live1", L"&Rect1_left=500"), c.set);
    }
}

TEST(MotionRectCommands, ChooseFillAndClearRectangles)
{
    // One value per rectangle, so a command that touches the wrong row shows up in the comparison.
    static constexpr double kSides[3] = {0.1, 0.2, 0.3};
    SDK_MDSetting base{};
    base.enable = 1;
    for (int i = 0; i < 3; ++i)
        for (int side = 0; side < 4; ++side)
            base.rect[i][side] = kSides[i];
    // Each case starts with rectangle 1 current. Command 2 moves only the choice, 5 and 7 rewrite
    // only the middle row, 6 clears the three rows but keeps the choice, and 4 stands for a value
    // without a meaning.
    struct Case {
        int command;
        int current;
        Rects expected;
    } const cases[] = {
        {2, 2, rects_of(base)},
        {5, 1, {{{0.1, 0.1, 0.1, 0.1}, {0, 0, 0.999, 0.999}, {0.3, 0.3, 0.3, 0.3}}}},
        {6, 1, {}},
        {7, 1, {{{0.1, 0.1, 0.1, 0.1}, {0, 0, 0, 0}, {0.3, 0.3, 0.3, 0.3}}}},
        {4, 1, rects_of(base)},
    };
    for (const auto &c : cases) {
        SDK_MDSetting setting = base;
        setting.current = 1;
        viewer::apply_motion_rect_command(setting, c.command);
        EXPECT_EQ(setting.current, c.current) << "command " << c.command;
        EXPECT_EQ(rects_of(setting), c.expected) << "command " << c.command;
    }
}

TEST(MouseFraction, ClampsToTheEdgeAndIgnoresAMinimisedWindow)
{
    EXPECT_DOUBLE_EQ(*viewer::mouse_fraction(160, 320), 0.5);
    // A position equal to the extent would be 1.0 and is held at 0.999; one left of the window
    // becomes 0.
    EXPECT_DOUBLE_EQ(*viewer::mouse_fraction(320, 320), 0.999);
    EXPECT_DOUBLE_EQ(*viewer::mouse_fraction(-5, 320), 0.0);
    EXPECT_FALSE(viewer::mouse_fraction(10, 0));
}

TEST(FocusArea, IsOrderedAndClampedWhenTheDragEnds)
{
    // The last four values are a drag from the bottom right to the top left, so both axes have to
    // be swapped.
    SDK_FocusArea area{1, 0, 0.8, 0.9, 0.2, 0.1};
    viewer::order_focus_area(area);
    EXPECT_EQ((std::array<double, 4>{area.left, area.top, area.right, area.bottom}),
              (std::array<double, 4>{0.2, 0.1, 0.8, 0.9}));
}

TEST(Zoom, StepsThroughFourLevelsAndStopsAtTheEnds)
{
    int index = 0;
    std::vector<int> levels;
    // Four steps up are tried from index 0, but only three succeed: the fourth is refused at index
    // 3 and adds no level.
    for (int i = 0; i < 4; ++i)
        if (auto next = viewer::zoom_step(index, 1)) {
            index = *next;
            levels.push_back(viewer::zoom_level(index));
        }
    EXPECT_EQ(levels, (std::vector<int>{200, 400, 800}));
    EXPECT_FALSE(viewer::zoom_step(0, 2));
    // Step 3 is neither up nor down, so it is refused even in the middle of the range.
    EXPECT_FALSE(viewer::zoom_step(2, 3));
    EXPECT_EQ(viewer::zoom_step(3, 2), 2);
}

} // namespace
