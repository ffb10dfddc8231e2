/*
 * Answers motion-rectangle requests: motion_page recognises the two URL forms, picks the channel's
 * file, and for a set request merges the query into the stored text with motion_store before
 * motion_answer builds the body. Stored text and query go through the same key=value parser, with
 * a newline or '&' as separator. The channel's file is the only state kept between requests.
 */
#include "motion_pages.h"

#include "camera_root.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// The order carries meaning: the first kRectKeys entries can be set by a query, entries 12 and 13
// have their own defaults in motion_answer, and both output texts follow this order.
const char *const kKeys[] = {"Rect1_left", "Rect1_top", "Rect1_right", "Rect1_bottom", "Rect2_left",
                             "Rect2_top",  "Rect2_right", "Rect2_bottom", "Rect3_left", "Rect3_top",
                             "Rect3_right", "Rect3_bottom", "ResWidth", "ResHeight"};
constexpr int kRectKeys = 12;

// Items without '=' are skipped and the split is at the first '=', so a value may contain more of
// them. emplace keeps the first of duplicate keys: "a=1&a=2" gives a=1.
std::map<std::string, std::string> key_values(std::string_view text, char separator)
{
    std::map<std::string, std::string> values;
    while (!text.empty()) {
        std::size_t end = text.find(separator);
        std::string_view item = text.substr(0, end);
        std::size_t equals = item.find('=');
        if (equals != std::string_view::npos)
            values.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return values;
}

bool is_number(std::string_view text)
{
    std::size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
    // Catches both the empty text (0 == 0) and a lone "-" (1 == 1); 11 characters are enough for
    // "-2147483648".
    if (at == text.size() || text.size() > 11)
        return false;
    for (; at < text.size(); ++at)
        if (!std::isdigit(static_cast<unsigned char>(text[at])))
            return false;
    return true;
}

// The leading digits of a channel text ("2" or "2live1"), nothing when there are none.
std::optional<int> channel_of(std::string_view text)
{
    // At most four digits are read, so the value stays within 9999 and cannot overflow.
    int channel = 0;
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(text[digits])))
        channel = channel * 10 + (text[digits++] - '0');
    if (digits == 0)
        return std::nullopt;
    return channel;
}

// A file that cannot be opened reads as empty text, which motion_answer turns into the defaults.
std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::string motion_answer(std::string_view stored)
{
    auto values = key_values(stored, '\n');
    std::string body;
    for (int i = 0; i < 14; ++i) {
        auto found = values.find(kKeys[i]);
        std::string fallback = i == 12 ? "320" : i == 13 ? "240" : "0";
        body += std::string(kKeys[i]) + "=" + (found != values.end() ? found->second : fallback) + "\n";
    }
    return body;
}

std::string motion_store(std::string_view stored, std::string_view query)
{
    auto values = key_values(stored, '\n');
    auto given = key_values(query, '&');
    for (int i = 0; i < kRectKeys; ++i) {
        auto found = given.find(kKeys[i]);
        // A value that is no number leaves the stored one as it was.
        if (found != given.end() && is_number(found->second))
            values[kKeys[i]] = found->second;
    }
    // Rewriting from kKeys drops unknown stored keys; a key never set stays absent, so its default
    // still applies.
    std::string text;
    for (const char *key : kKeys)
        if (auto found = values.find(key); found != values.end())
            text += std::string(key) + "=" + found->second + "\n";
    return text;
}

std::optional<MotionPage> motion_page(std::string_view target)
{
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    const std::string_view path = target.substr(0, question);
    const std::string_view query = target.substr(question + 1);
    auto values = key_values(query, '&');
    bool set = false;
    // operator[] yields an empty string for a missing key, so an absent parameter simply matches
    // neither word.
    if (path == "/cgi" && (values["Action"] == "GetMDRect" || values["Action"] == "SetMDRect"))
        set = values["Action"] == "SetMDRect";
    else if (path == "/cgi-bin/Camera_Alarm.cgi" &&
             (values["motion_NVR_tag"] == "get" || values["motion_NVR_tag"] == "set"))
        set = values["motion_NVR_tag"] == "set";
    else
        return std::nullopt;
    std::optional<int> channel = channel_of(values["ChannelID"]);
    if (!channel)
        return MotionPage{false, ""};
    // Only the parsed number enters the path: "2live1" and "002" both lead to ch2.
    const std::string file = camera_path("/var/motion/ch" + std::to_string(*channel));
    std::string stored = read_file(file);
    if (set) {
        stored = motion_store(stored, query);
        std::error_code ignored;
        // The output stream does not create directories, so the parent must exist before the first
        // store.
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << stored;
    }
    return MotionPage{true, motion_answer(stored)};
}
