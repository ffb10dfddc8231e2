// Reads the video side's configuration from the configuration store at start-up:
// images (view areas) with their stored stream settings, and image sources with their
// privacy-mask windows.
#pragma once

#include <cstdint>

struct VideoContext;

struct MaskWindowConfig {
    int32_t enabled;
    char name[32];
    char colour[16];
    int32_t x, y, width, height;
};

struct ImageSourceConfig {
    int32_t mask_count;
    int32_t masks_enabled;
    MaskWindowConfig *masks; // mask_count records, or null when mask_count is 0
    int32_t motion_window_count;
    int32_t DeNoise;
    int32_t DeNoiseStrength;
    int32_t Mirror;
    int32_t Flip;
};

// Waits between attempts to open the store; tests replace it.
using VideodConfigSleep = void (*)(int attempt);

// Reads `path` into the configuration record: 0, or -1 when the store cannot be opened
// in 11 attempts 100 ms apart or the maximum resolution is invalid.
int Videod_Config_Parse(VideoContext *config, const char *path, VideodConfigSleep sleep = nullptr);
// Frees the stored settings and image-source records and zeroes their counts.
void Videod_Config_Free(VideoContext *config);
