// The video command socket server run by the main thread.
#pragma once

#include "video_request.h"

#include <cstddef>
#include <cstdint>

struct VideoContext;

inline constexpr int kMaxMsgBuffer = 2048;
// A command connection that has sent nothing this long after it was accepted is closed:
// connections that stay silent cannot hold the ten slots. The daemon's peers send their
// request as soon as they are connected.
inline constexpr int64_t kCommandIdleLimitMs = 3000;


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
