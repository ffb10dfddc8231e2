// The video input pipeline of the Hi3518 platform: registers the process as a media-core
// user, brings up sensor, VI, ISP and VPSS group 0 with the channels the encoders take
// their pictures from, binds VI to VPSS and sets the media time base; takes it all down
// in the reverse order; keeps the media time stamps (PTS) aligned with the wall clock.
#pragma once

#include "video_platform.h"

#include <atomic>
#include <cstdint>
#include <ctime>

struct VideoContext;

// Brings up the video input. 0 on success, -1 when the media-core registration fails,
// otherwise the failing step's non-zero value; a failed start has taken down everything
// it started and left the users file. `handle` is not read.
int VencVideoIn_Initial(void **handle, VideoContext *config);
// Takes the video input down and deregisters; the encoder threads must have ended.
int VencVideoIn_Release(void *handle);
// Called once per pass of the command loop: resynchronises the PTS with the wall clock
// on alternate new seconds.
int VencVideoIn_SyncPts();

// What one call of the PTS synchronisation does at wall-clock second `second`.
enum class PtsSyncAction { None, Sync, ResetAndSync };
struct PtsSyncState {
    time_t last_second = 0;
    int phase = -1;
    uint64_t last_sync_us = 0;
};
// Decides and records the step for `second` and the time of day `now_us`.
PtsSyncAction pts_sync_step(PtsSyncState &state, time_t second, uint64_t now_us);
