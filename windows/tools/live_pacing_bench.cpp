// Benchmark (prints figures, never run as a test): the live worker's pacing rule against a
// simulated 25 fps stream of 10 000 frames arriving on time, with a simulated clock. The
// worker takes the oldest queued frame, asks the rule how long to wait, sleeps that long
// and draws. Prints the drift (how far the last draw lies behind the last frame's time),
// the queue's average and largest fill and the mean wait, for both buffer settings.
#include "pacing.h"

#include <cstdint>
#include <cstdio>
#include <deque>

namespace {

struct Figures {
    double driftMs = 0;
    double averageFill = 0;
    int largestFill = 0;
    double meanWaitMs = 0;
};

Figures simulate(int frames, bool largeBuffer)
{
    constexpr std::uint32_t kFrameMs = 40;      // 25 fps
    constexpr std::uint32_t kTicksPerFrame = 3600; // 90 kHz
    std::uint32_t now = 0;
    PacingRule rule([&now] { return now; });
    std::deque<std::uint32_t> queue; // arrival times of queued frames
    int arrived = 0, drawn = 0;
    long long fillSum = 0, waitSum = 0;
    Figures figures;
    while (drawn < frames) {
        while (arrived < frames && static_cast<std::uint32_t>(arrived) * kFrameMs <= now)
            queue.push_back(static_cast<std::uint32_t>(arrived++) * kFrameMs);
        if (queue.empty()) {
            now = static_cast<std::uint32_t>(arrived) * kFrameMs; // idle until the next frame
            continue;
        }
        queue.pop_front();
        const int queued = static_cast<int>(queue.size());
        fillSum += queued;
        if (queued > figures.largestFill)
            figures.largestFill = queued;
        const int wait = rule.Next(static_cast<std::uint32_t>(drawn) * kTicksPerFrame, drawn % 50 == 0, queued, largeBuffer);
        waitSum += wait;
        now += static_cast<std::uint32_t>(wait);
        rule.MarkDrawn();
        ++drawn;
    }
    figures.driftMs = static_cast<double>(now) - static_cast<double>(frames - 1) * kFrameMs;
    figures.averageFill = static_cast<double>(fillSum) / frames;
    figures.meanWaitMs = static_cast<double>(waitSum) / frames;
    return figures;
}

} // namespace

int main()
{
    constexpr int kFrames = 10000;
    for (bool largeBuffer : {false, true}) {
        Figures f = simulate(kFrames, largeBuffer);
        std::printf("pacing, %s buffer, %d frames at 25 fps: drift %.0f ms (%.2f ms per frame), queue fill average "
                    "%.2f largest %d, mean wait %.2f ms\n",
                    largeBuffer ? "large (marks 18/20)" : "small (marks 5/8)", kFrames, f.driftMs,
                    f.driftMs / kFrames, f.averageFill, f.largestFill, f.meanWaitMs);
    }
    return 0;
}
