// Where motion is reported: the event daemon gets a text for every window that turns on
// or off, and the levels and states of windows 0..11 are published in System V shared
// memory for any reader on the camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

inline constexpr std::size_t kMotionEventSize = 256;
inline constexpr key_t kMotionShmKey = 15;
inline constexpr int kMotionShmWindows = 12;

// Level (percent) and state (0, 1) of windows 0..11: the segment's 96 bytes.
struct MotionStatusShm {
    int32_t level[kMotionShmWindows];
    int32_t state[kMotionShmWindows];
};
static_assert(sizeof(MotionStatusShm) == 96);

// "EVENT: EVT_TRIGGER_OP  Type=M<channel>_<window>:/" (on) or ":\" (off), NUL-padded.
void motion_event_text(int channel, int window, int state, char (&text)[kMotionEventSize]);
// Sends the text to "/tmp/event.sck", all 256 bytes on one connection. A daemon that
// cannot be reached, or does not take the text within a second, loses this one event.
// 0, or -1 when the event was lost.
int Motion_Send_Event(int channel, int window, int state);
// Copies `status` into the segment of `key` (created with 0644 when missing). 0 or -1
// (the failure written to standard error).
int Motion_Write_Shm(const MotionStatusShm &status, key_t key = kMotionShmKey);
