// Clock, sleep and debugger output of the platform.
#pragma once

#include <cstdint>

namespace vexa {

// Milliseconds since an arbitrary start; wraps after 49.7 days (compare by difference).
std::uint32_t tick_count_ms();
void sleep_ms(std::uint32_t milliseconds);

// One line for an attached debugger (OutputDebugStringA on Windows).
void debug_output(const char *text);

#if !defined(_WIN32)
// Elsewhere the lines go to this sink; none set: dropped, as with no debugger attached.
using DebugSink = void (*)(const char *text, void *user);
void set_debug_output_sink(DebugSink sink, void *user);
#endif

} // namespace vexa
