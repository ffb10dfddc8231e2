// The time-outs of Waiting actions: one slot per event number below the event count and
// action number 0 to 7, one process alarm for the earliest of them, and the expiry pass
// that reports "Return=Alive" every 30 s until the event server time-out (-t).
#pragma once

#include <cstdint>

inline constexpr int kTimeoutSlotsPerEvent = 8;
inline constexpr int64_t kKeepAliveUs = 30'000'000;
inline constexpr int kKeepAliveSeconds = 30;

// Makes one row of slots per event number below `event_count`, all off.
void action_timeout_reset(int event_count);

// Stores `remaining_us` (0: off) in slot (e, a) after charging the time passed since the
// last re-arming to every running slot, and arms the alarm for the earliest slot. The
// keep-alive count is kept. A slot outside the table is logged and ignored.
void action_handle_set_timeout(int64_t remaining_us, int e, int a);

// Ends the time-out of slot (e, a): remaining time and keep-alive count 0, mark cleared,
// alarm re-armed for what remains.
void action_timeout_clear(int e, int a);

// The expiry pass after SIGALRM: every marked slot of a Waiting action counts one more
// keep-alive and either reports "Return=Alive" and runs 30 s more or, at the event server
// time-out, fails with 00010 and goes Idle. Slots of gone or non-Waiting actions are
// cleared. The alarm is re-armed for what remains.
void action_handle_alarm();

// For tests and the dump: the slot's remaining time and keep-alive count (-1 outside).
int64_t action_timeout_remaining(int e, int a);
int action_timeout_count(int e, int a);
