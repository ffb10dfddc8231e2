// Clock, sleep and debugger output of the platform.
#pragma once

#include <cstdint>

namespace vexa {

// Milliseconds since an arbitrary start; wraps after 49.7 days (compare by difference).
std::uint32_t tick_count_ms();
void sleep_ms(std::uint32_t milliseconds);

// Wall-clock time since 1970 as whole seconds and the microseconds within that second.
struct WallClock {
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
};
WallClock wall_clock_now();

// One line for an attached debugger (OutputDebugStringA on Windows).
void debug_output(const char *text);

#if !defined(_WIN32)
// Elsewhere the lines go to this sink; none set: dropped, as with no debugger attached.
using DebugSink = void (*)(const char *text, void *user);
void set_debug_output_sink(DebugSink sink, void *user);
#endif

} // namespace vexa
