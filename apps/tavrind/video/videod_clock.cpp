#include "videod_clock.h"

#include <atomic>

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

void videod_clock_advance(int64_t seconds) { offset_seconds.fetch_add(seconds, std::memory_order_relaxed); }
