// The consumer side of a frame queue on its own thread, as the live and recording workers
// use it: pops until the producer is done and the queue is empty.
#pragma once

#include "buffer_queue.h"

#include <atomic>
#include <thread>

// Frames popped into `out` (whose buffer the queue grows) until `done` and empty.
inline long pop_until_done(CBufferQueue &queue, const std::atomic<bool> &done, SDK_FrameInfo &out)
{
    long popped = 0;
    for (;;) {
        bool finished = done.load();
        if (queue.CheckDestBuffer(&out) == 1)
            ++popped;
        else if (finished)
            return popped;
        else
            std::this_thread::yield();
    }
}
