#include "camera_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

extern "C" {
std::atomic<int> current_dbg_level{0};
// A program names itself with a definition of its own, which takes the place of this one;
// tools and tests that do not get this name.
__attribute__((weak)) const char *app_name = "CAMERA";
}

static_assert(sizeof(std::atomic<int>) == sizeof(int), "current_dbg_level is read as a plain int by libraries");

void camera_log_print(const char *fmt, ...)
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

const char *camera_log_source(const char *file)
{
    // Per-file names such as "video/videod" are what the log lines carry; strip the
    // directories up to the daemon's own tree (or libs/) and the extension.
    thread_local char name[128];
    const char *start = file;
    if (const char *apps = std::strstr(file, "apps/")) {
        const char *daemon_end = std::strchr(apps + std::strlen("apps/"), '/');
        start = daemon_end ? daemon_end + 1 : apps;
    } else if (const char *libs = std::strstr(file, "libs/")) {
        start = libs + std::strlen("libs/");
    }
    std::snprintf(name, sizeof name, "%s", start);
    if (char *dot = std::strrchr(name, '.'))
        *dot = '\0';
    return name;
}
