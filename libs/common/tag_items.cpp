// Readers of tag items ("<index>0</index>", "[codec]H264[/codec]").
#include "tag_items.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

namespace {

void copy_cut(char *dest, std::size_t dest_size, const char *from, std::size_t length)
{
    std::size_t n = length < dest_size - 1 ? length : dest_size - 1;
    std::memcpy(dest, from, n);
    dest[n] = '\0';
}

// Case-insensitive search of needle in haystack.
const char *find_nocase(const char *haystack, const char *needle)
{
    std::size_t n = std::strlen(needle);
    for (; *haystack != '\0'; ++haystack) {
        if (strncasecmp(haystack, needle, n) == 0)
            return haystack;
    }
    return nullptr;
}

} // namespace

int get_tag_value(const char *text, const char *name, char *dest, std::size_t dest_size)
{
    if (text == nullptr || name == nullptr || dest == nullptr || dest_size == 0)
        return -1;
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *start = std::strstr(text, open.c_str());
    if (start == nullptr) {
        open = std::string("[") + name + "]";
        close = std::string("[/") + name + "]";
        start = std::strstr(text, open.c_str());
        if (start == nullptr)
            return -1;
    }
    const char *end = std::strstr(start, close.c_str());
    if (end == nullptr)
        return -1;
    const char *value = start + open.size();
    if (end < value) // the closing tag overlaps the opening one
        return -1;
    copy_cut(dest, dest_size, value, static_cast<std::size_t>(end - value));
    return 0;
}

char *dup_tag_value(const char *text, const char *name)
{
    if (text == nullptr || name == nullptr)
        return nullptr;
    std::size_t name_length = std::strlen(name);
    if (name_length == 0 || name_length > 28)
        return nullptr;
    std::string open = std::string("<") + name;
    const char *cursor = text;
    const char *value = nullptr;
    while ((cursor = find_nocase(cursor, open.c_str())) != nullptr) {
        char after = cursor[open.size()];
        if (after == ' ' || after == '>') {
            const char *gt = std::strchr(cursor + open.size(), '>');
            if (gt == nullptr)
                return nullptr;
            value = gt + 1;
            break;
        }
        cursor += open.size();
    }
    if (value == nullptr)
        return nullptr;
    std::string close = std::string("</") + name + ">";
    const char *end = find_nocase(text, close.c_str());
    if (end == nullptr || end <= value)
        return nullptr;
    std::size_t length = static_cast<std::size_t>(end - value);
    char *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, value, length);
    copy[length] = '\0';
    return copy;
}
