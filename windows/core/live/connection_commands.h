// The connection worker's commands and states (one number space) and the rule by which a
// posted command joins the pending queue.
#pragma once

#include <cstdint>
#include <deque>

enum ConnectionCommand : int {
    kConnReceive = 0,   // connected; each step receives one frame
    kConnStart = 1,
    kConnStop = 2,
    kConnExit = 3,
    kConnConnect = 4,   // repeated until it succeeds or another command comes
    kConnReconnect = 5, // rebuild the receiver from a new record and connect
    kConnIdle = 6,
};

// Adds `command` to `queue` (oldest first) as the worker's posting rule says, given the
// worker's current `state`: a receive or connect is not queued behind a pending start,
// stop, exit or reconnect; a connect is also dropped while stopping, exiting or idle;
// every command replaces one pending instance of itself.
void post_connection_command(std::deque<int> &queue, int command, int state);

// Back-off: the first wait after a start, stop or reconnect, and the growth after each
// failed attempt (capped), in milliseconds, from the thread id and a random number.
inline constexpr int kBackoffAfterSuccessMs = 5000;
inline constexpr int kBackoffCapMs = 30000;
inline int first_backoff_ms(std::uint32_t threadId, int random)
{
    return static_cast<int>((threadId + static_cast<std::uint32_t>(random)) % 10u) * 1000;
}
inline int grown_backoff_ms(int backoff, std::uint32_t threadId, int random)
{
    int grown = backoff + static_cast<int>((threadId + static_cast<std::uint32_t>(random)) % 5u) * 1000;
    return grown > kBackoffCapMs ? kBackoffCapMs : grown;
}
