// vexa-queue-bench [FRAMES]: the frame queue with one pushing and one popping thread, as the
// connection and live workers use it. H.264-like frames (a key frame of 60 000 bytes every
// 25, 6 000-byte delta frames between); prints frames pushed and popped per second.
#include "buffer_queue.h"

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
    auto started = std::chrono::steady_clock::now();
    std::thread pusher([&] {
        for (int i = 0; i < frames; ++i) {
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
        }
        done = true;
    });
    long popped = 0;
    SDK_FrameInfo out{};
    for (;;) {
        bool finished = done.load();
        if (queue.CheckDestBuffer(&out) == 1)
            ++popped;
        else if (finished)
            break;
        else
            std::this_thread::yield();
    }
    pusher.join();
    CBufferQueue::FreeDestBuffer(&out);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%d frames pushed (%ld refused), %ld popped in %.3f s\n", frames, refused.load(), popped, elapsed);
    std::printf("pushes per second: %.0f\npops per second: %.0f\n", frames / elapsed, popped / elapsed);
    return 0;
}
