// The video input pipeline of the Hi3518 platform: media core, sensor, VI, ISP and VPSS.
#pragma once

#include <atomic>

struct VideodConfig;

// 1: sensor, ISP and encoder input run at 30 frames per second; 0: at 25, encoder rates
// capped at 25. Set by the video configuration and the mains-frequency setting.
extern std::atomic<int> IspFrameRate30;

// Brings up the video input; *handle receives its state. 0 or -1.
int VencVideoIn_Initial(void **handle, VideodConfig *config);
void VencVideoIn_Release(void *handle);
// Periodic time-stamp resynchronisation, called by the command loop on every pass.
void VencVideoIn_SyncPts();
