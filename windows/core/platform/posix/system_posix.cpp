/*
 * Supplies clocks, an interruptible-signal-proof sleep and a replaceable sink for debug lines on
 * POSIX.
 */
#include "system.h"

#include <atomic>
#include <ctime>

namespace vexa {

std::uint32_t tick_count_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Computed in 64 bits, then cut to the low 32: 4294968 s give 4294968000 ms, returned as 704.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

void sleep_ms(std::uint32_t milliseconds)
{
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    // A signal ends nanosleep early and leaves the remaining time in pause, so the loop sleeps
    // only the rest.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

WallClock wall_clock_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return {static_cast<std::uint32_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec / 1000)};
}

namespace {
std::atomic<DebugSink> g_sink{nullptr};
std::atomic<void *> g_sink_user{nullptr};
} // namespace

void set_debug_output_sink(DebugSink sink, void *user)
{
    g_sink_user = user;
    g_sink = sink;
}

void debug_output(const char *text)
{
    if (DebugSink sink = g_sink.load())
        sink(text, g_sink_user.load());
}

} // namespace vexa
