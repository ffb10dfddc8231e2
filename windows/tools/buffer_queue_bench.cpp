// vexa-queue-bench [FRAMES]: the frame queue with one pushing and one popping thread, as the
// connection and live workers use it. H.264-like frames (a key frame of 60 000 bytes every
// 25, 6 000-byte delta frames between); prints frames pushed and popped per second and the
// allocations of both threads once the first key-frame period has gone through (0 expected:
// the slots and the consumer's buffer have grown by then).
#include "allocation_counter.h"
#include "buffer_queue.h"
#include "queue_consumer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    int frames = argc > 1 ? std::atoi(argv[1]) : 200000;
    CBufferQueue queue;
    queue.depth = 2; // the SDK handle's
    queue.rebuild = 1;
    std::vector<std::uint8_t> key(60000, 0x65), delta(6000, 0x41);
    std::atomic<bool> done{false};
    std::atomic<long> refused{0};
    auto push = [&](int i) {
        bool is_key = i % 25 == 0;
        SDK_FrameInfo f{};
        f.pBuf = is_key ? key.data() : delta.data();
        f.lLen = static_cast<std::int32_t>(is_key ? key.size() : delta.size());
        f.isVideo = 1;
        f.codec = SDK_CODEC_H264;
        f.isKeyFrame = is_key ? 1 : 0;
        f.timeStamp = static_cast<std::uint32_t>(i) * 3600;
        if (queue.SmartPush(&f) != 1)
            ++refused;
    };
    // The first key-frame period through one thread: the slots and the consumer's buffer grow.
    SDK_FrameInfo out{};
    const int warm_up = std::min(frames, 25);
    for (int i = 0; i < warm_up; ++i) {
        push(i);
        queue.CheckDestBuffer(&out);
    }
    long steady_from = 0;
    auto started = std::chrono::steady_clock::now();
    std::thread pusher([&] {
        steady_from = g_allocations; // after the thread's own start
        for (int i = warm_up; i < frames; ++i)
            push(i);
        done = true;
    });
    long popped = warm_up + pop_until_done(queue, done, out);
    pusher.join();
    long steady = g_allocations - steady_from;
    CBufferQueue::FreeDestBuffer(&out);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int timed = frames - warm_up;
    std::printf("%d frames pushed (%ld refused), %ld popped in %.3f s\n", frames, refused.load(), popped, elapsed);
    std::printf("pushes per second: %.0f\npops per second: %.0f\n", timed / elapsed, (popped - warm_up) / elapsed);
    std::printf("allocations after the first key-frame period: %ld\n", steady);
    return 0;
}
