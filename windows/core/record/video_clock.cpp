#include "video_clock.h"

VideoClock::Step VideoClock::Advance(std::uint32_t timeStamp)
{
    Step step;
    if (!started_) {
        started_ = true;
        lastTimeStamp_ = timeStamp;
        carriedMs_ = 0;
        ticks_ = 0;
        return step;
    }
    // 90 kHz ticks to milliseconds; the unsigned difference makes a step back a huge one.
    double deltaMs = static_cast<double>(timeStamp - lastTimeStamp_) * 11.11111111111111 / 1000;
    if (deltaMs > kMaxStepMs) {
        deltaMs = kResyncStepMs;
        step.resynced = true;
    }
    double x = deltaMs + carriedMs_;
    int n = static_cast<int>(x * kTicksPerSecond / 1000);
    if (n < 1)
        n = 1;
    carriedMs_ = x - n * 1000.0 / kTicksPerSecond; // negative when n was raised to 1
    ticks_ += n;
    step.pts = ticks_;
    lastTimeStamp_ = timeStamp;
    return step;
}

void VideoClock::Reset()
{
    started_ = false;
    lastTimeStamp_ = 0;
    carriedMs_ = 0;
    ticks_ = 0;
}
