/*
 * Spaces out encoder passes against the time of the last admitted one, using a rate that creation
 * stores through the update function. A null control, as a failed allocation leaves, is admitted
 * by the gate but gets -1 from update and destroy.
 */
#include "frame_rate_control.h"

#include <new>

FrameRateControl *frame_rate_control_create(int frame_rate)
{
    auto *control = new (std::nothrow) FrameRateControl{};
    if (control != nullptr)
        frame_rate_control_update(control, frame_rate);
    return control;
}

int frame_rate_control_update(FrameRateControl *control, int frame_rate)
{
    if (control == nullptr)
        return -1;
    // Keeps the gate's divisor at least 1.
    control->frame_rate = frame_rate > 0 ? frame_rate : 1;
    return 0;
}

int frame_rate_control_gate(FrameRateControl *control, timeval now)
{
    if (control == nullptr)
        return 1;
    // Milliseconds since the last admission, compared unsigned so that a clock step
    // backwards admits at once rather than stalling.
    int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - control->last.tv_sec) * 1000 +
                      (static_cast<int64_t>(now.tv_usec) - control->last.tv_usec) / 1000;
    // The division is integral: 17 fps gives 58, then 52, and is gated; 18 gives 55, then 49, and
    // always passes.
    auto interval = static_cast<uint64_t>((1000 / control->frame_rate) * 0.9);
    if (static_cast<uint64_t>(elapsed) >= interval || interval <= 50) {
        control->last = now;
        return 1;
    }
    return 0;
}

int frame_rate_control_destroy(FrameRateControl *control)
{
    if (control == nullptr)
        return -1;
    delete control;
    return 0;
}
