// The video command language: the settings record of a stream and the interpreter of
// one request text of the video command socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video_settings.h"
#include "video_stream_opt.h"

struct VideoContext;


// Interprets `request` (NUL-terminated) for the video side `video`. Returns the length of the reply written to
// `reply` (above 0, no NUL counted), 0 for a stream request (`stream` is complete and
// names a valid view area), or -1 (no reply; close the connection).
int Videod_Handle_Command(VideoContext &video, char *reply, std::size_t reply_size, VideoStreamOpt *stream, const char *request);

// "<Codec>%s</Codec><Resolution>%dx%d</Resolution><FPS>%d</FPS>"; 0 for a null argument.
int Videod_Config_Reply(char *buffer, std::size_t size, const VideoStreamOpt *stream);

// The rate rule: a "k"/"K" suffix multiplies by 1000, "m"/"M" by 1000000, otherwise atoi.
// Results beyond the 32-bit range are clamped.
int32_t videocomm_parse_rate(const char *value);
