// Reads the video side's configuration (images and image sources).
#pragma once

struct VideodConfig;

// Reads `path` into the configuration record. 0 or -1.
int Videod_Config_Parse(VideodConfig *config, const char *path);
