// Frame-rate gate of an encoder profile: below 18 frames per second it skips passes that
// come closer together than 90 % of the frame period; faster rates are paced by the codec.
#pragma once

#include <cstdint>
#include <sys/time.h>

struct FrameRateControl {
    int32_t frame_rate; // a requested 0 is stored as 1
    timeval last;       // last admitted pass, 0 at creation
};

FrameRateControl *frame_rate_control_create(int frame_rate);
int frame_rate_control_update(FrameRateControl *control, int frame_rate);
// 1 admit (and remember `now`), 0 skip.
int frame_rate_control_gate(FrameRateControl *control, timeval now);
int frame_rate_control_destroy(FrameRateControl *control);
