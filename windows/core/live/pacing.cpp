/*
 * Computes the delay before the next video frame from the previous call's time stamp and the last
 * draw time, both of which each call replaces, a restart included.
 */
#include "pacing.h"

int PacingRule::Next(std::uint32_t timeStamp, bool keyFrame, int queuedVideo, bool largeBuffer)
{
    std::uint32_t now = now_();
    if (restart_) {
        restart_ = false;
        lastTimeStamp_ = timeStamp;
        lastDraw_ = now;
        return 0;
    }
    // 90 kHz ticks to milliseconds, truncated toward zero.
    auto ticks = static_cast<std::uint32_t>(timeStamp - lastTimeStamp_);
    auto wait = static_cast<long long>(ticks * 11.11111111111111 / 1000);
    long long elapsed = static_cast<std::uint32_t>(now - lastDraw_);
    // 3003 ticks give 33 ms; with 10 ms spent since the last draw 23 remain, and a queue below the
    // low mark makes that 28.
    wait = elapsed < wait ? wait - elapsed : 0;

    const int low = largeBuffer ? 18 : 5;
    const int high = largeBuffer ? 20 : 8;
    if (queuedVideo < low) {
        wait += 5;
    } else if (queuedVideo > high) {
        if (wait <= 5)
            wait = 0;
        else if (keyFrame || queuedVideo - high > 10)
            wait = 5;
        else if (queuedVideo - high > 5)
            wait = 15;
        else
            wait -= 5;
    }
    if (wait > kCapMs)
        wait = kCapMs;
    lastDraw_ = now;
    lastTimeStamp_ = timeStamp;
    return static_cast<int>(wait);
}
