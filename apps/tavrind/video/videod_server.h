// The video command socket server run by the main thread.
#pragma once

#include "videocomm.h"

#include <cstddef>
#include <cstdint>

struct VideoContext;

inline constexpr int kMaxMsgBuffer = 2048;
// A command connection that has sent nothing this long after it was accepted is closed:
// connections that stay silent cannot hold the ten slots. The daemon's peers send their
// request as soon as they are connected.
inline constexpr int64_t kCommandIdleLimitMs = 3000;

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

// Runs until the stop flag is set; 0.
int Videod_Command_Loop(VideoContext &video);
// Takes a new connection into a free slot. A connection of this process (the stream
// server's own requests) that finds every slot taken replaces an outside connection that
// has sent nothing yet, so the system's own requests never wait behind outside clients;
// any other connection finding no free slot is closed.
int Videod_Accept_Client(VideoContext &video);
// Closes the connections that have sent nothing within kCommandIdleLimitMs of their
// accept (on videod_clock_monotonic_ms); the number closed.
int Videod_Close_Idle_Clients(VideoContext &video);
// Reads one request without waiting: up to size - 1 bytes, ending at a blank or NUL.
int Videod_Recv_Command(int fd, char *buffer, std::size_t size);
// Serves the ready slots (`ready[i]` for slot i); 0, or -1 after a refused request.
int Videod_Handle_Client(VideoContext &video, const bool ready[]);
