// Logging convention of every tavrind source file: a message with threshold N is printed
// when current_dbg_level is above N, as "## VIDEOD - <text>" on standard output, flushed;
// above level 4 the text also goes to syslog under the program's name.
#pragma once

#include <atomic>

extern "C" {
// Debug level 0..5, exported by name so that loaded libraries see the same value.
extern std::atomic<int> current_dbg_level;
// The program's log name, "VIDEOD".
extern const char *app_name;
}

// Threshold of messages printed at every debug level.
inline constexpr int kLogAlways = -1;

void videod_log_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// "[source:line]: " prefix with the source file relative to the daemon's tree, without extension.
const char *videod_log_source(const char *file);

#define VLOG_RAW(threshold, ...)                                                                                       \
    do {                                                                                                               \
        if (current_dbg_level.load(std::memory_order_relaxed) > (threshold))                                           \
            videod_log_print(__VA_ARGS__);                                                                             \
    } while (0)

#define VLOG(threshold, fmt, ...) VLOG_RAW(threshold, "[%s:%d]: " fmt, videod_log_source(__FILE__), __LINE__ __VA_OPT__(, ) __VA_ARGS__)
