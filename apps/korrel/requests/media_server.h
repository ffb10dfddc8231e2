// The daemon's server record and the request thread's server round on "/tmp/korrel.sck":
// accept, read each request (one per connection), dispatch it and close the connection.
//
// Connections are non-blocking and read as their bytes arrive, so a client that sends part
// of a request and stays holds up nobody: what it sent is dispatched 1 s after its first
// byte, and a connection that sends nothing is closed 5 s after it was accepted.
#pragma once

#include "mediad_config.h"
#include "request_intake.h"

#include "unique_fd.h"

#include <array>
#include <chrono>

struct SessionTaskManager;
struct SinkTaskManager;

inline constexpr int kClientSlots = 10;

struct ClientSlot {
    UniqueFd fd;
    RequestIntake intake;
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point first_byte;
};

struct MediaServer {
    UniqueFd listener; // "/tmp/korrel.sck"
    std::array<ClientSlot, kClientSlots> slots;
    SessionTaskManager *session_manager = nullptr;
    SinkTaskManager *sink_manager = nullptr;
    MediumTable media{};
};

// Opens the listening socket (mode 0660: only the camera's daemons may name files).
// 0, or -1 when it cannot be opened.
int media_server_listen(MediaServer &server);

// What a whole request is handed to: the connection it came on and its text.
using MediaRequestHandler = int (*)(MediaServer &server, int fd, const char *text);

// One server round: waits up to 1 s for the listening socket, the client connections and
// the live media sources, runs the packet pump, accepts, reads and hands each request to
// `handle`. -1 when poll fails, else 0.
int media_server_service(MediaServer &server, MediaRequestHandler handle);
