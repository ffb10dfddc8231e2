// Text conversions between the page's wide strings and the ANSI code page the SDK and the
// camera's web server take.
#ifndef VIEWER_TEXT_H
#define VIEWER_TEXT_H

#include <windows.h>

#include "viewer_records.h"

#include <string>

// Converts text in both directions through the system ANSI code page, calling the Windows API once
// to measure and once to fill, with empty input returned early because the API rejects a zero
// length.
inline viewer::PageText ansi(const std::wstring &text)
{
    viewer::PageText converted;
    // Counts UTF-16 units, not bytes: two characters that take two bytes each give 2 here and 4
    // bytes in the converted text.
    converted.characters = text.size();
    if (text.empty())
        return converted;
    const int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    converted.ansi.resize(bytes > 0 ? bytes : 0);
    if (bytes > 0)
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), converted.ansi.data(), bytes, nullptr,
                            nullptr);
    return converted;
}

inline std::wstring wide(const std::string &text)
{
    if (text.empty())
        return {};
    const int characters = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(characters > 0 ? characters : 0, L'\0');
    if (characters > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), converted.data(), characters);
    return converted;
}

#endif
