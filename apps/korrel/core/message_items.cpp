/*
 * Finds key=value items in a message and copies their values into buffers of the caller. One
 * search, find_value, serves req_get_param, and the other readers build on that, differing in what
 * they return for a missing item and in how they convert or check the value.
 */
#include "message_items.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kSearchMax = 127;

// The value of the item `key`, or nullopt-like false when absent.
bool find_value(std::string_view text, const char *key, std::string_view &value)
{
    char search[kSearchMax + 1];
    int length = std::snprintf(search, sizeof search, "%s=", key);
    // A length of 1 is an empty key. snprintf returns the untruncated length, so a key above 126
    // characters is refused rather than searched for in shortened form.
    if (length <= 1 || static_cast<std::size_t>(length) > kSearchMax)
        return false;
    std::string_view needle(search, static_cast<std::size_t>(length));
    // A hit inside a longer key is skipped and the search resumes one character on. In
    // "TempFolder=/t,Folder=/f" the first "Folder=" follows a "p", so the second one counts. With
    // duplicates the first valid item wins.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (at != 0 && text[at - 1] != ',' && text[at - 1] != ' ')
            continue;
        std::string_view rest = text.substr(at + needle.size());
        value = rest.substr(0, rest.find_first_of(",\r\n"));
        return true;
    }
    return false;
}

} // namespace

int req_get_param(const char *text, const char *key, char *out, std::size_t capacity)
{
    if (!out || capacity < 2)
        return -1;
    // Emptied before the remaining checks, so a failure from here on leaves no old text behind.
    out[0] = '\0';
    if (!text || !key)
        return -1;
    std::string_view value;
    if (!find_value(text, key, value))
        return -1;
    std::size_t length = std::min(value.size(), capacity - 1);
    std::memcpy(out, value.data(), length);
    out[length] = '\0';
    return 0;
}

int req_get_param_int(const char *text, const char *key, char *scratch, std::size_t capacity, int fallback)
{
    if (req_get_param(text, key, scratch, capacity) != 0)
        return fallback;
    return std::atoi(scratch);
}

unsigned req_get_param_uint(const char *text, const char *key, unsigned fallback)
{
    char value[32];
    unsigned number = 0;
    // A leading number is enough: "12ab" gives 12, while "abc" gives the fallback.
    if (req_get_param(text, key, value, sizeof value) != 0 || std::sscanf(value, "%u", &number) != 1)
        return fallback;
    return number;
}

int req_get_param_str(const char *text, const char *key, char *out, std::size_t capacity, const char *fallback)
{
    if (req_get_param(text, key, out, capacity) != 0 && out && capacity > 0)
        std::snprintf(out, capacity, "%s", fallback ? fallback : "");
    return 0;
}

int req_get_param_path(const char *text, const char *key, char *out, std::size_t capacity)
{
    if (req_get_param(text, key, out, capacity) != 0)
        return -1;
    // Checked after the copy, so the test covers exactly the possibly shortened text that the
    // caller will use.
    if (path_has_parent_step(out)) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

bool path_has_parent_step(const char *path)
{
    if (!path)
        return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        // Compares whole components: "/mnt/../etc" matches, "/mnt/..x/a" does not. With no slash
        // left, substr takes the rest as the last component.
        if (rest.substr(0, slash) == "..")
            return true;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}
