// Word and URL scanners of the RTSP and HTTP request parsers.
#include "text_scan.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Copies characters while keep(c) holds, storing at most size - 1 and skipping the rest.
template <typename Keep>
void copy_while(char *buf, int size, const char **cursor, Keep keep)
{
    const char *p = *cursor;
    int stored = 0;
    for (; *p != '\0' && keep(*p); ++p) {
        if (stored < size - 1)
            buf[stored++] = *p;
    }
    if (size > 0)
        buf[stored] = '\0';
    *cursor = p;
}

} // namespace

void skip_blanks(const char **cursor)
{
    while (is_blank(**cursor))
        ++*cursor;
}

void copy_word(char *buf, int size, const char **cursor)
{
    skip_blanks(cursor);
    copy_while(buf, size, cursor, [](char c) { return !is_space(c); });
}

void copy_word_until(char *buf, int size, const char *separators, const char **cursor)
{
    skip_blanks(cursor);
    copy_while(buf, size, cursor, [separators](char c) { return std::strchr(separators, c) == nullptr; });
}

int match_prefix_nocase(const char *text, const char *prefix, const char **rest)
{
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (std::tolower(static_cast<unsigned char>(*text)) != std::tolower(static_cast<unsigned char>(*prefix)))
            return 0; // also at the text's end, where *text is NUL
    }
    if (rest != nullptr)
        *rest = text;
    return 1;
}

void copy_string_bounded(char *dest, int size, const char *src)
{
    if (size <= 0)
        return;
    int i = 0;
    for (; i < size - 1 && src[i] != '\0'; ++i)
        dest[i] = src[i];
    dest[i] = '\0';
}

namespace {

// Length of the "user:pass@" that may open an authority: up to its last '@' before the
// path, query or fragment; 0 without one.
std::size_t userinfo_length(std::string_view authority)
{
    std::size_t end = authority.find_first_of("/?#");
    std::size_t at = authority.substr(0, end).rfind('@');
    return at == std::string_view::npos ? 0 : at + 1;
}

} // namespace

std::string url_without_userinfo(std::string_view url)
{
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || url.substr(0, scheme_end).find_first_of("/?#") != std::string_view::npos)
        return std::string(url);
    std::size_t authority = scheme_end + 3;
    std::string out(url.substr(0, authority));
    std::string_view rest = url.substr(authority);
    out.append(rest.substr(userinfo_length(rest)));
    return out;
}

void split_url(char *scheme, int scheme_size, char *host, int host_size, int *port, char *path,
               int path_size, const char *url)
{
    if (port != nullptr)
        *port = -1;
    const char *colon = std::strchr(url, ':');
    if (colon == nullptr) {
        if (scheme_size > 0)
            scheme[0] = '\0';
        if (host_size > 0)
            host[0] = '\0';
        copy_string_bounded(path, path_size, url);
        return;
    }
    const char *p = url;
    copy_while(scheme, scheme_size, &p, [](char c) { return c != ':'; });
    ++p; // the ':'
    for (int slashes = 0; slashes < 2 && *p == '/'; ++slashes)
        ++p;
    p += userinfo_length(p);
    copy_while(host, host_size, &p, [](char c) { return c != ':' && c != '/' && c != '?'; });
    if (*p == ':') {
        ++p;
        unsigned long value = 0;
        bool digits = false;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            if (value < 100000)
                value = value * 10 + static_cast<unsigned long>(*p - '0');
            digits = true;
            ++p;
        }
        if (port != nullptr && digits)
            *port = static_cast<int>(value);
    }
    copy_string_bounded(path, path_size, p);
}

namespace {

bool equals_nocase(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

} // namespace

bool contains_nocase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(), equals_nocase) != text.end();
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), equals_nocase);
}

void skip_blanks(std::string_view *cursor)
{
    while (!cursor->empty() && is_blank(cursor->front()))
        cursor->remove_prefix(1);
}

void copy_word(char *dest, std::size_t size, std::string_view *cursor)
{
    skip_blanks(cursor);
    std::size_t n = 0;
    while (n < cursor->size() && !is_space((*cursor)[n]))
        ++n;
    std::size_t kept = std::min(n, size - 1);
    std::memcpy(dest, cursor->data(), kept);
    dest[kept] = '\0';
    cursor->remove_prefix(n);
}
