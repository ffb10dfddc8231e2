/*
 * Converts a path from the ANSI code page to UTF-8, calling each conversion once to measure and
 * once to write; a failure gives an empty string.
 */
#include "utf8_path.h"

#include <windows.h>

#include <vector>

std::string record_utf8_path(const char *path)
{
    // ANSI to UTF-16 to UTF-8, each buffer sized for the text (no fixed 260-byte limit).
    int wide = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (wide <= 0)
        return {};
    std::vector<wchar_t> utf16(static_cast<std::size_t>(wide));
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, utf16.data(), wide) <= 0)
        return {};
    int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, utf16.data(), -1, utf8.data(), bytes, nullptr, nullptr) <= 0)
        return {};
    // The length of -1 makes the counts include the NUL, which is dropped here.
    utf8.resize(static_cast<std::size_t>(bytes - 1));
    return utf8;
}
