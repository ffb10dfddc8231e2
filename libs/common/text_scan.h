// Word and URL scanners over a cursor that they advance. They never read past the text's
// NUL and never store more than size - 1 characters plus a NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

void skip_blanks(const char **cursor);
void copy_word(char *buf, int size, const char **cursor);
void copy_word_until(char *buf, int size, const char *separators, const char **cursor);
int match_prefix_nocase(const char *text, const char *prefix, const char **rest);
void copy_string_bounded(char *dest, int size, const char *src);
// Scheme, host, port (-1 when none) and path of a URL. User information in the authority
// ("user:pass@") is skipped: it is never taken for the host or the path.
void split_url(char *scheme, int scheme_size, char *host, int host_size, int *port, char *path,
               int path_size, const char *url);
// The URL without the user information of its authority.
std::string url_without_userinfo(std::string_view url);

// Case-insensitive search of word anywhere in text.
bool contains_nocase(std::string_view text, std::string_view word);
// Case-insensitive: text begins with prefix.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// Cursor forms over a view: skip blanks and tabs; copy the word up to the next blank,
// tab, CR or LF into dest (cut to size - 1, NUL-terminated) and advance past all of it.
void skip_blanks(std::string_view *cursor);
void copy_word(char *dest, std::size_t size, std::string_view *cursor);
