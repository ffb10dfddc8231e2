#include "stream_clock.h"

#include <atomic>
#include <ctime>

namespace {

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::atomic<StreamClockFn> clock_fn{monotonic_ms};

} // namespace

int64_t stream_now_ms() { return clock_fn.load()(); }

void stream_set_clock(StreamClockFn clock) { clock_fn.store(clock != nullptr ? clock : monotonic_ms); }
