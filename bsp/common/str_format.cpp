/*
 * Expands "%" patterns into text, mainly for file names. Each letter is tried first as a field of
 * the variables record and then as a part of the local time. Only record values are made safe; the
 * pattern's own characters pass unchanged, so a pattern may contain folders while a value cannot
 * add one. The result grows in a string and is cut to the caller's buffer at the very end.
 */
#include "str_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool unsafe_in_file_name(unsigned char c)
{
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 text, would be negative in a
    // signed char and fall below 0x20.
    return c < 0x20 || c == 0x7f || std::strchr("\\/:*?\"<>|", c) != nullptr;
}

// A field's text: up to its first NUL or its end.
std::string_view field_text(const char *field, std::size_t size)
{
    return {field, strnlen(field, size)};
}

void append_safe(std::string &out, std::string_view value)
{
    // Only a value that is nothing but dots of these two lengths is special; "../x" needs no such
    // case, as its slash becomes "_" and leaves ".._x".
    if (value == "." || value == "..") {
        out += '_';
        return;
    }
    for (char c : value)
        out += unsafe_in_file_name(static_cast<unsigned char>(c)) ? '_' : c;
}

void append_number(std::string &out, int value, int digits)
{
    char text[16];
    // The width is a minimum filled with zeros: 7 with two digits gives "07", and longer numbers
    // are not cut.
    std::snprintf(text, sizeof text, "%0*d", digits, value);
    out += text;
}

// The value of a variables-record token letter, or false when the letter is not one.
bool vars_token(const StrFormatVars *v, char letter, std::string_view &value)
{
// With no record a known letter still counts as found, with an empty value, so the letter itself
// is not copied to the output.
#define FIELD(f) (v ? field_text(v->f, sizeof v->f) : std::string_view{})
    switch (letter) {
    case 'E': value = FIELD(name); return true;
    case 'T': value = FIELD(trigger); return true;
    case 'N': value = FIELD(id); return true;
    case 'C': value = FIELD(counter); return true;
    case 'h': value = FIELD(host_name); return true;
    case 'A': value = FIELD(mac_address); return true;
    case 'I': value = FIELD(ip_address); return true;
    case 'P': value = FIELD(profile_name); return true;
    case 'O': value = FIELD(model); return true;
    default: return false;
    }
#undef FIELD
}

void append_time_token(std::string &out, const std::tm &t, char letter)
{
    switch (letter) {
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 are written as "2026" and "03".
    case 'Y': append_number(out, t.tm_year + 1900, 4); break;
    case 'm': append_number(out, t.tm_mon + 1, 2); break;
    case 'd': append_number(out, t.tm_mday, 2); break;
    case 'H': append_number(out, t.tm_hour, 2); break;
    case 'M': append_number(out, t.tm_min, 2); break;
    case 'S': append_number(out, t.tm_sec, 2); break;
    case 'F':
        append_number(out, t.tm_year + 1900, 4);
        append_number(out, t.tm_mon + 1, 2);
        append_number(out, t.tm_mday, 2);
        break;
    default: out += letter; break;
    }
}

} // namespace

extern "C" {

int str_format(const char *pattern, time_t seconds, const StrFormatVars *vars, char *out, int out_size)
{
    if (!pattern || !out || out_size < 1)
        return -1;
    std::tm local{};
    // Converted once, so that all time tokens of one result show the same moment.
    localtime_r(&seconds, &local);
    std::string text;
    for (const char *p = pattern; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        char letter = p[1];
        if (letter == '\0') { // a lone "%" at the end stays
            text += '%';
            break;
        }
        ++p;
        std::string_view value;
        if (vars_token(vars, letter, value))
            append_safe(text, value);
        else
            append_time_token(text, local, letter); // also "%%" and letters it does not know
    }
    // out_size is at least 1 here, so the subtraction cannot go below zero and the NUL has room.
    std::size_t length = std::min(text.size(), static_cast<std::size_t>(out_size - 1));
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
    return static_cast<int>(length);
}

void str_format_set_field(char *field, std::size_t field_size, const char *text)
{
    if (field_size == 0)
        return;
    // Clearing the whole field removes the rest of a longer earlier text and supplies the NUL
    // after the copy.
    std::memset(field, 0, field_size);
    if (text)
        std::memcpy(field, text, strnlen(text, field_size - 1));
}
}
