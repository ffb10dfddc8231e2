// The platform clock: the system's monotonic clock unless a test installs its own.
#include "mpp_clock.h"

#include <atomic>
#include <time.h>

namespace mpp {
namespace {

// Hands all callers one process-wide clock through an atomic pointer, which starts at a wrapper of
// CLOCK_MONOTONIC.
class MonotonicClock final : public Clock {
public:
    uint64_t now_us() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    }
    void sleep_until_us(uint64_t when) override {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(when / 1000000u);
        ts.tv_nsec = static_cast<long>(when % 1000000u) * 1000;
        // A signal ends the sleep early with a non-zero result; since the deadline is absolute,
        // repeating the call does not lengthen the wait.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
    }
};

MonotonicClock system_clock;
std::atomic<Clock *> current{&system_clock};

} // namespace

Clock &clock() { return *current.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in clock(), so a thread that gets the replacement
// also sees it fully constructed.
void set_clock(Clock *replacement) { current.store(replacement ? replacement : &system_clock, std::memory_order_release); }

} // namespace mpp
