// The clock, sleep, random source and thread id of the live-view workers, replaceable in
// tests so waits and back-off can be checked without real time passing.
#pragma once

#include <cstdint>
#include <functional>

struct LiveEnv {
    std::function<std::uint32_t()> now;          // milliseconds, wraps (compare by difference)
    std::function<void(std::uint32_t)> sleep;    // milliseconds
    std::function<int()> random;                 // 0..RAND_MAX, freshly seeded from the time
    std::function<std::uint32_t()> thread_id;    // the calling thread's id

    // The platform's tick count, sleep, runtime random numbers and thread id.
    static LiveEnv System();
};
