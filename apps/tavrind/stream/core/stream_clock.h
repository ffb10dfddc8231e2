// The stream server's one clock: elapsed milliseconds on the monotonic clock. Tests
// replace it to drive time-outs without waiting.
#pragma once

#include <cstdint>

using StreamClockFn = int64_t (*)();

int64_t stream_now_ms();
// Replaces the clock; nullptr restores the monotonic clock.
void stream_set_clock(StreamClockFn clock);
