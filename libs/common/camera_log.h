// Logging convention of every daemon: a message with threshold N is printed when
// current_dbg_level is above N, as "## <app_name> - <text>" on standard output, flushed;
// above level 4 the text also goes to syslog under the program's name.
#pragma once

#include <atomic>

extern "C" {
// Debug level 0..5, exported by name so that loaded libraries see the same value.
extern std::atomic<int> current_dbg_level;
// The program's log name ("VIDEOD", "ACTION", ...): each program defines it.
extern const char *app_name;
}

// Threshold of messages printed at every debug level.
inline constexpr int kLogAlways = -1;

void camera_log_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The source file of a "[source:line]: " prefix: its path below the daemon's folder
// (apps/<daemon>/) or below libs/, without extension.
const char *camera_log_source(const char *file);

#define VLOG_RAW(threshold, ...)                                                                                       \
    do {                                                                                                               \
        if (current_dbg_level.load(std::memory_order_relaxed) > (threshold))                                           \
            camera_log_print(__VA_ARGS__);                                                                             \
    } while (0)

#define VLOG(threshold, fmt, ...) VLOG_RAW(threshold, "[%s:%d]: " fmt, camera_log_source(__FILE__), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
