/*
 * Turns the camera's motion answer into rectangles held as fractions of the picture, lets commands
 * edit them, and writes them back as request text. One key table serves both directions, so
 * reading and sending agree on names and side order. Mouse positions go through the same clamp as
 * the camera's values. The focus and zoom helpers work apart from the rectangles, and nothing is
 * remembered between calls: the setting belongs to the caller.
 */
#include "viewer_motion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <utility>

namespace viewer {

namespace {

// The columns follow the side order of the setting's rectangles. Even columns are horizontal and
// odd ones vertical, which the reader relies on when it picks width or height.
const wchar_t *const kRectKeys[3][4] = {
    {L"Rect1_left=", L"Rect1_top=", L"Rect1_right=", L"Rect1_bottom="},
    {L"Rect2_left=", L"Rect2_top=", L"Rect2_right=", L"Rect2_bottom="},
    {L"Rect3_left=", L"Rect3_top=", L"Rect3_right=", L"Rect3_bottom="},
};
constexpr std::size_t kSearchedCharacters = 1023;

// The leading integer of `text` as the C library reads it (blanks, sign, digits), bounded.
long leading_number(std::wstring_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == L' ' || text[at] == L'\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'-' || text[at] == L'+'))
        negative = text[at++] == L'-';
    long value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
        value = std::min(value * 10 + (text[at] - L'0'), 1000000000L);
    return negative ? -value : value;
}

// The first occurrence counts, and a missing key cannot be told from one that is 0.
long key_value(std::wstring_view answer, std::wstring_view key)
{
    const std::size_t at = answer.find(key);
    return at == std::wstring_view::npos ? 0 : leading_number(answer.substr(at + key.size()));
}

double clamp_fraction(double value) { return std::clamp(value, 0.0, kMaxFraction); }

} // namespace

SDK_MDSetting parse_motion_answer(std::wstring_view answer)
{
    // A key beyond the cut counts as missing; a shorter answer is taken whole.
    answer = answer.substr(0, kSearchedCharacters);
    // The size is a 16-bit number, as the camera's picture sizes are.
    const auto width = static_cast<std::uint16_t>(key_value(answer, L"ResWidth="));
    const auto height = static_cast<std::uint16_t>(key_value(answer, L"ResHeight="));
    SDK_MDSetting setting{};
    setting.enable = 1;
    setting.current = 0;
    // Checked before the loop because both numbers serve as divisors. A size of 65536 also ends
    // here, as its low 16 bits are 0.
    if (width == 0 || height == 0)
        return setting; // no usable size: empty rectangles, the overlay still on
    for (int i = 0; i < 3; ++i)
        for (int side = 0; side < 4; ++side) {
            // Kept as a double so that 160 over 320 gives 0.5 and not an integer 0.
            const double extent = side % 2 == 0 ? width : height;
            setting.rect[i][side] = clamp_fraction(key_value(answer, kRectKeys[i][side]) / extent);
        }
    return setting;
}

std::wstring motion_parameters(const SDK_MDSetting &setting)
{
    std::wstring text;
    wchar_t item[48];
    for (int i = 0; i < 3; ++i)
        for (int side = 0; side < 4; ++side) {
            // The cast drops the fraction, so 0.1234 is sent as 123. The buffer has room for the
            // longest key with any int.
            std::swprintf(item, 48, L"&%ls%d", kRectKeys[i][side], static_cast<int>(setting.rect[i][side] * 1000));
            text += item;
        }
    return text;
}

std::wstring motion_get_path(int device_type, int channel, std::wstring_view media_url)
{
    wchar_t head[96];
    if (device_type == 8) {
        // The channel number goes into MorvaneServID, and the media URL is appended outside the
        // fixed buffer, so its length is not bounded by it.
        std::swprintf(head, 96, L"/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=get&MorvaneServID=%d&ChannelID=", channel);
        return head + std::wstring(media_url);
    }
    std::swprintf(head, 96, L"/cgi?Action=GetMDRect&ChannelID=%d", channel);
    return head;
}

// The parameters are joined without a separator and must therefore begin with an ampersand, as
// motion_parameters writes them.
std::wstring motion_set_path(int device_type, int channel, std::wstring_view media_url, std::wstring_view parameters)
{
    wchar_t head[96];
    if (device_type == 8) {
        std::swprintf(head, 96, L"/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=set&MorvaneServID=%d&ChannelID=", channel);
        return head + std::wstring(media_url) + std::wstring(parameters);
    }
    std::swprintf(head, 96, L"/cgi?Action=SetMDRect&ChannelID=%d", channel);
    return head + std::wstring(parameters);
}

void apply_motion_rect_command(SDK_MDSetting &setting, int command)
{
    // The clamp keeps the access inside the three rectangles even if the stored choice is out of
    // range.
    double *current = setting.rect[std::clamp(setting.current, 0, 2)];
    switch (command) {
    case 0:
    case 1:
    case 2: setting.current = command; break;
    case 5:
        current[0] = 0;
        current[1] = 0;
        current[2] = kMaxFraction;
        current[3] = kMaxFraction;
        break;
    case 6:
        // Clears the sides only; the chosen rectangle stays chosen.
        for (auto &rect : setting.rect)
            std::fill(std::begin(rect), std::end(rect), 0.0);
        break;
    case 7: std::fill(current, current + 4, 0.0); break;
    default: break;
    }
}

std::optional<double> mouse_fraction(int position, int extent)
{
    // Refused before the division, for negative extents as well as 0.
    if (extent <= 0)
        return std::nullopt;
    return clamp_fraction(static_cast<double>(position) / extent);
}

void order_focus_area(SDK_FocusArea &area)
{
    // Each axis is swapped on its own, so a drag in any direction works. Clamping afterwards
    // cannot undo the order, and the upper limit here is 1.0, not kMaxFraction.
    if (area.left > area.right)
        std::swap(area.left, area.right);
    if (area.top > area.bottom)
        std::swap(area.top, area.bottom);
    for (double *side : {&area.left, &area.top, &area.right, &area.bottom})
        *side = std::clamp(*side, 0.0, 1.0);
}

std::optional<int> zoom_step(int index, int step)
{
    // The limit 3 is the last index of the level table in zoom_level; the two must change
    // together.
    if (step == 1 && index < 3)
        return index + 1;
    if (step == 2 && index > 0)
        return index - 1;
    return std::nullopt;
}

int zoom_level(int index)
{
    static constexpr int kLevels[4] = {100, 200, 400, 800};
    // An index outside the table takes the nearest end, so -1 gives 100 and 7 gives 800.
    return kLevels[std::clamp(index, 0, 3)];
}

} // namespace viewer
