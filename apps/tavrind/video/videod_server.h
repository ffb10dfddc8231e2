// The video command socket server run by the main thread.
#pragma once

#include "videocomm.h"

#include <cstddef>
#include <cstdint>

inline constexpr int kMaxMsgBuffer = 2048;

// The request record built for every request on the video command socket.
struct InitOpt {
    struct VideodConfig *config;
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

// Runs until the stop flag is set; 0.
int Videod_Command_Loop();
int Videod_Accept_Client();
// Reads one request without waiting: up to size - 1 bytes, ending at a blank or NUL.
int Videod_Recv_Command(int fd, char *buffer, std::size_t size);
// Serves the ready slots (`ready[i]` for slot i); 0, or -1 after a refused request.
int Videod_Handle_Client(const bool ready[]);
