/*
 * Turns configuration text into a map from dotted keys to values and answers lookups on it.
 * Parsing cuts the text line by line and reports a bad line without stopping. Lookups of prefixes
 * rely on the map being sorted by key.
 */
#include "cfg_store.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace cfg {
namespace {

std::string_view trim(std::string_view s)
{
    const char *blanks = " \t";
    auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    auto last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Refuses empty parts, as in ".a", "a." or "a..b", so each dot separates two names.
bool valid_key(std::string_view key)
{
    if (key.empty() || key.front() == '.' || key.back() == '.')
        return false;
    for (char c : key) {
        if (c == ' ' || c == '\t' || c == '=')
            return false;
    }
    return key.find("..") == std::string_view::npos;
}

} // namespace

void KeyValueTable::parse(std::string_view text, std::string_view origin)
{
    int line_number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++line_number;

        // Files with CRLF line ends would otherwise keep the carriage return in every value.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string_view stripped = trim(line);
        if (stripped.empty() || stripped.front() == '#')
            continue;

        // Only the first '=' divides the line, and only the key is trimmed: "A.B = x=y" gives key
        // "A.B" and value " x=y" with its leading blank.
        auto eq = line.find('=');
        std::string_view key = eq == std::string_view::npos ? std::string_view{} : trim(line.substr(0, eq));
        if (eq == std::string_view::npos || !valid_key(key)) {
            std::fprintf(stderr, "%.*s:%d: malformed configuration line ignored\n",
                         static_cast<int>(origin.size()), origin.data(), line_number);
            continue;
        }
        // A key that occurs twice keeps the value of its last line.
        values_[std::string(key)] = std::string(line.substr(eq + 1));
    }
}

const std::string *KeyValueTable::value(const std::string &key) const
{
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool KeyValueTable::has_node(const std::string &key) const
{
    if (values_.count(key) != 0)
        return true;
    std::string prefix = key + '.';
    // Keys under the prefix stand together in the order, so the first key not below it decides.
    // For "Ima" the search for "Ima." lands on "Image.Count", which does not start that way, so
    // there is no such node.
    auto it = values_.lower_bound(prefix);
    return it != values_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

bool read_file(const char *path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    // An empty file gives an empty string and still counts as read.
    buffer << in.rdbuf();
    out = buffer.str();
    return true;
}

} // namespace cfg
