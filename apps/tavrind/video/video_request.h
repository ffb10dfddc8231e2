// The record of one request on the video command socket, as the command server hands a
// stream request to the encoder framework.
#pragma once

#include "video_stream_opt.h"

#include <cstdint>

struct VideoContext;

// The request record built for every request on the video command socket.
struct InitOpt {
    struct VideoContext *config;   // the video side the request came to
    uintptr_t memmgr;
    uintptr_t reserved1;
    uintptr_t reserved2;
    VideoStreamOpt stream;    // filled by Videod_Handle_Command
    int32_t fd;               // the client's connection
    int32_t capture_width, capture_height;
    int32_t size2_width, size2_height;
    int32_t crop_x, crop_y;   // stream requests only
    int32_t frame_buffer_size;
};
