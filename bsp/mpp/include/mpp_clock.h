// The one clock of the media platform: frame pacing and presentation time stamps come
// from here, so tests can run the platform on a clock of their own.
#pragma once

#include <cstdint>

namespace mpp {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t now_us() = 0;                  // monotonic microseconds
    virtual void sleep_until_us(uint64_t when) = 0; // returns at or after `when` (or earlier, spuriously)
};

Clock &clock();
// Installs `replacement` (not owned) for the whole platform; nullptr restores the system's
// monotonic clock. Change it only while no ISP run loop is running.
void set_clock(Clock *replacement);

} // namespace mpp
