// The stored stream settings of each image.
#pragma once

#include "video_stream_opt.h"

struct VideoContext;

// Stored settings of image `index`, copied whole under one lock so no reader sees a
// record half written. false for an index without a stored record.
bool videod_settings_load(const VideoContext &video, int index, VideoStreamOpt *out);
bool videod_settings_store(VideoContext &video, int index, const VideoStreamOpt &settings);
// Makes the stored settings of `index` follow a crop window (electronic PTZ).
void videod_settings_follow_crop(VideoContext &video, int index, int width, int height, int x, int y);
