/*
 * Formats a printf-style message, puts the local time in front and passes the line to the debug
 * output at level 2 only; at other levels the line is built and then dropped. Both buffers have a
 * fixed size, so long messages are cut.
 */
#include "sdk_log.h"

#include "system.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cstdio>

char *sdk_log_line(char *out, const std::tm &local, const char *message)
{
    // "[hh:mm:ss] " + message + "\n"; an over-long message is cut, the line end kept.
    int prefix = std::snprintf(out, kSdkLogBufferBytes, "[%02d:%02d:%02d] ", local.tm_hour % 100, local.tm_min % 100,
                               local.tm_sec % 100);
    std::size_t at = static_cast<std::size_t>(prefix);
    // The 2 keeps room for the line break and the NUL. After the 11-character time prefix, a
    // message can fill at most kSdkLogBufferBytes - 13 bytes.
    std::size_t length = std::min(std::strlen(message), kSdkLogBufferBytes - at - 2);
    std::memcpy(out + at, message, length);
    out[at + length] = '\n';
    out[at + length + 1] = '\0';
    return out;
}

void sdk_log(int level, const char *format, ...)
{
    char message[kSdkLogBufferBytes];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);

    std::time_t now = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char line[kSdkLogBufferBytes];
    sdk_log_line(line, local, message);
    if (level == 2)
        vexa::debug_output(line);
}
