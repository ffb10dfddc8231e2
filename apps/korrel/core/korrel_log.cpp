#include "korrel_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void korrel_log_print(const char *source, int line, const char *function, const char *fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // One write per line, so lines of several threads do not interleave.
    std::fprintf(stderr, "[%s:%d] %s(%d): %s\n", source, line, function, static_cast<int>(std::time(nullptr) % 100),
                 text);
}
