// The video input pipeline of the Hi3518 platform: media core, sensor, VI, ISP and VPSS.
#pragma once

struct VideodConfig;

// Brings up the video input; *handle receives its state. 0 or -1.
int VencVideoIn_Initial(void **handle, VideodConfig *config);
void VencVideoIn_Release(void *handle);
// Periodic time-stamp resynchronisation, called by the command loop on every pass.
void VencVideoIn_SyncPts();
