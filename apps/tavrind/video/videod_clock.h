// The one clock of the video half. Encoder threads, the frame-rate gate and the stream
// time-outs read the time here, so tests can move it forward without waiting.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Time of day as gettimeofday gives it, shifted by the test offset.
timeval videod_clock_now();
// Whole seconds of videod_clock_now().
time_t videod_clock_seconds();
// Milliseconds on a clock that setting the time of day does not move, shifted by the
// same test offset: for time limits.
int64_t videod_clock_monotonic_ms();
// Tests only: adds `seconds` to every later reading of both clocks (thread-safe).
void videod_clock_advance(int64_t seconds);
