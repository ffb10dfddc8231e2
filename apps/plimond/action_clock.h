// The clock of the action time-outs: the monotonic time and the one process alarm. Tests
// put a clock of their own in its place and run the time-outs without waiting.
#pragma once

#include <cstdint>

class ActionClock {
public:
    virtual ~ActionClock() = default;
    // Microseconds of a monotonic clock (never the time of day, which can jump).
    virtual int64_t now_us() = 0;
    // Cancels the pending alarm.
    virtual void cancel() = 0;
    // Arms SIGALRM after `us` microseconds (below one second).
    virtual void arm_us(int64_t us) = 0;
    // Arms SIGALRM after `seconds` whole seconds.
    virtual void arm_seconds(int64_t seconds) = 0;
};

// The clock in use: the process's real clock unless a test has set another.
ActionClock &action_clock();
// Puts `clock` in use (null: the real clock again).
void action_set_clock(ActionClock *clock);
