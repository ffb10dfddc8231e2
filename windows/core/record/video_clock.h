// Re-bases the 90 kHz time stamps of received video frames onto the recordings' clock of
// 1/60-second ticks. Each frame advances by at least one tick; the fraction of a tick left
// over is carried to the next frame, so the tick count follows the elapsed time.
#pragma once

#include <cstdint>

class VideoClock {
public:
    static constexpr int kTicksPerSecond = 60;
    static constexpr double kMaxStepMs = 60000.0; // larger steps (or steps back) re-sync
    static constexpr double kResyncStepMs = 16.0;

    struct Step {
        std::int64_t pts = 0; // ticks since the file's first frame
        bool resynced = false;
    };

    // The time stamp of the next frame, in ticks; the first frame of a file is tick 0.
    Step Advance(std::uint32_t timeStamp);
    void Reset();

    int Ticks() const { return ticks_; }
    // Video time written so far, in milliseconds, as the recording worker cuts files by it.
    int ElapsedMs() const { return static_cast<int>(static_cast<std::int64_t>(ticks_) * 1000 / kTicksPerSecond); }

private:
    bool started_ = false; // a frame of this file was seen (a time stamp of 0 is a valid one)
    std::uint32_t lastTimeStamp_ = 0;
    double carriedMs_ = 0;
    int ticks_ = 0;
};
