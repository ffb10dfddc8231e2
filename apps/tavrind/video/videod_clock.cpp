/*
 * Adds one shared offset, in whole seconds, to both the time of day and the steady clock, so one
 * advance moves timestamps and time limits together.
 */
#include "videod_clock.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<int64_t> offset_seconds{0};

} // namespace

timeval videod_clock_now()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    now.tv_sec += static_cast<time_t>(offset_seconds.load(std::memory_order_relaxed));
    return now;
}

time_t videod_clock_seconds() { return videod_clock_now().tv_sec; }

int64_t videod_clock_monotonic_ms()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // The offset counts seconds, so an advance of 2 adds 2000 here.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count() +
           offset_seconds.load(std::memory_order_relaxed) * 1000;
}

void videod_clock_advance(int64_t seconds) { offset_seconds.fetch_add(seconds, std::memory_order_relaxed); }
