/*
 * Reads microseconds from steady_clock and raises SIGALRM through alarm() and ualarm(), one shot
 * at a time. Callers reach the clock through a global pointer that is never null, because setting
 * null puts the built-in clock back.
 */
#include "action_clock.h"

#include <chrono>
#include <unistd.h>

namespace {

class RealClock final : public ActionClock {
public:
    int64_t now_us() override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void cancel() override { alarm(0); }
    void arm_us(int64_t us) override { ualarm(static_cast<useconds_t>(us), 0); }
    void arm_seconds(int64_t seconds) override { alarm(static_cast<unsigned>(seconds)); }
};

RealClock g_real_clock;
ActionClock *g_clock = &g_real_clock;

} // namespace

ActionClock &action_clock() { return *g_clock; }

void action_set_clock(ActionClock *clock) { g_clock = clock != nullptr ? clock : &g_real_clock; }
