/*
 * Formats a printf-style message into a stack buffer and passes it to syslog, but only while the
 * shared log settings, read between mod_log_init and mod_log_exit, ask for it.
 */
#include "action_log.h"

#include "camera_log.h"
#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

const char *action_persistent_text(char *out, std::size_t out_size, bool detailed, const char *source, int line,
                                   const char *text)
{
    if (detailed)
        std::snprintf(out, out_size, "[%s:%d]: %s", source, line, text);
    else
        std::snprintf(out, out_size, "%s", text);
    return out;
}

void action_log_persistent(const char *file, int line, const char *fmt, ...)
{
    mod_log_init();
    if (g_logshm.persistent != 0) {
        char text[1024];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        char entry[1200];
        action_persistent_text(entry, sizeof entry, g_logshm.detailed != 0, camera_log_source(file), line, text);
        openlog(app_name, 0, LOG_LOCAL7);
        // The entry is an argument rather than the format, so a percent sign in it is not read as
        // a conversion.
        syslog(LOG_INFO, "%s", entry);
        closelog();
    }
    mod_log_exit();
}
