#include "videod_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

extern "C" {
std::atomic<int> current_dbg_level{0};
const char *app_name = "VIDEOD";
}

static_assert(sizeof(std::atomic<int>) == sizeof(int), "current_dbg_level is read as a plain int by libraries");

void videod_log_print(const char *fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);

    if (current_dbg_level.load(std::memory_order_relaxed) > 4) {
        openlog(app_name, 0, LOG_SYSLOG);
        syslog(LOG_INFO, "%s", text);
        closelog();
    }
    // One stdio call per line so that lines of different threads do not interleave.
    std::fprintf(stdout, "## %s - %s", app_name, text);
    std::fflush(stdout);
}

const char *videod_log_source(const char *file)
{
    // Per-file names such as "video/videod" are what the log lines carry; strip the
    // directories up to the daemon's own tree and the extension.
    thread_local char name[128];
    const char *start = std::strstr(file, "tavrind/");
    start = start ? start + std::strlen("tavrind/") : file;
    std::snprintf(name, sizeof name, "%s", start);
    if (char *dot = std::strrchr(name, '.'))
        *dot = '\0';
    return name;
}
