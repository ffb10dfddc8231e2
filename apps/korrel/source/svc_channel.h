// The video and audio channels of the "sxc" source: connecting (the video request and its
// codec reply, the audio request), disconnecting, and the stall watchdog that closes a
// silent audio channel and reboots after a video channel has been silent too long.
#pragma once

#include <poll.h>
#include <span>

struct SvcChannel;
struct SvcSource;

inline constexpr int kSvcConnectAttempts = 50;

// 1 connected, 0 the peer could not be reached (or the profile file is not there yet),
// -1 the request failed.
int svc_connect_channel(SvcChannel &channel, int attempts = kSvcConnectAttempts);
// Connects the audio channel when the profile carries audio, else closes it.
void svc_connect_audio(SvcSource *s, int attempts = kSvcConnectAttempts);
// Says "QUIT" and closes.
void svc_disconnect(SvcChannel &channel);
// In a round where poll reported something: true when the channel has data; otherwise
// the stall watchdog counts a silent period.
bool svc_channel_ready(SvcSource *s, SvcChannel &channel, std::span<const pollfd> ready);
