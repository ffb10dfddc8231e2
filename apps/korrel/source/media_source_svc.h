// The "sxc" media source: a client of tavrind's video command socket and of the audio
// daemon's socket. Its parts: the protocol texts (svc_protocol), bounded transfers
// (svc_link), the profile file and its watch (svc_profile_file), the video and audio
// channels with their stall watchdog (svc_channel), the snapshot connection
// (svc_snapshot), the payload buffers (packet_pool), and here the source's operations.
// The clock and the reboot behind the stall rule can be replaced by tests.
#pragma once

#include "media_source.h"
#include "svc_protocol.h"

#include <cstdint>
#include <ctime>

// Frames announcing 0 bytes or more than this are broken.
inline constexpr uint32_t kSvcMaxPayload = 8u << 20;

struct SvcHooks {
    time_t (*now)();    // seconds of the stall and reconnect rules
    void (*reboot)();   // runs when the video channel has been silent too long
};
// Replaces the hooks (nullptr members keep the defaults: time(), reboot and exit 255).
void media_source_svc_set_hooks(const SvcHooks &hooks);
