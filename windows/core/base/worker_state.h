// The state word of a worker thread: the application's threads ask for a state (start,
// stop, exit) with a plain store, and the worker moves on from the state it took only if
// nothing else was asked meanwhile — an exit asked during a slow step is never overwritten.
#pragma once

#include <atomic>

// Moves `state` from `from` to `to`; false, leaving it alone, when it no longer holds `from`.
inline bool advance_state(std::atomic<int> &state, int from, int to)
{
    return state.compare_exchange_strong(from, to);
}
