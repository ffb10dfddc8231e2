// The live worker's pacing rule: how long to wait before drawing the next video frame,
// from the frames' 90 kHz time stamps, the time spent since the last draw and how many
// video frames wait in the queue (play a little slower while the queue fills, faster
// while it overflows).
#pragma once

#include <cstdint>
#include <functional>

class PacingRule {
public:
    static constexpr int kCapMs = 1000;

    explicit PacingRule(std::function<std::uint32_t()> now) : now_(std::move(now)) {}

    // The next video frame only starts the clock (after the queue ran dry).
    void Restart() { restart_ = true; }
    // The worker slept the wait: the draw happens now.
    void MarkDrawn() { lastDraw_ = now_(); }

    // Wait in milliseconds before the frame after this one. `largeBuffer` is a non-zero
    // stream buffer time (marks 18/20 queued frames), else the marks are 5/8.
    int Next(std::uint32_t timeStamp, bool keyFrame, int queuedVideo, bool largeBuffer);

private:
    std::function<std::uint32_t()> now_;
    bool restart_ = true;
    std::uint32_t lastTimeStamp_ = 0;
    std::uint32_t lastDraw_ = 0;
};

// How full the live queue was behind the video frames taken, summed since the live thread
// started: the figures the live-view benchmark reads from the debugger output, one line
// every kReportMs at most.
struct QueueFillSums {
    static constexpr std::uint32_t kReportMs = 5000;

    std::uint64_t frames = 0;
    std::uint64_t queued = 0; // video frames waiting behind each one, added up

    // Counts one frame with `behind` frames queued after it at `nowMs`; true when a report
    // is due (the first frame starts the interval).
    bool Add(int behind, std::uint32_t nowMs)
    {
        queued += static_cast<std::uint64_t>(behind > 0 ? behind : 0);
        if (frames++ == 0) {
            lastReport_ = nowMs;
            return false;
        }
        if (static_cast<std::uint32_t>(nowMs - lastReport_) < kReportMs)
            return false;
        lastReport_ = nowMs;
        return true;
    }

private:
    std::uint32_t lastReport_ = 0;
};
