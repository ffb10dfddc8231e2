// The request server on "/tmp/iaction.sck": one message per connection, read in one
// read of at most 512 bytes, handled, and the connection closed.
#pragma once

#include <array>
#include <chrono>
#include <sys/types.h>

inline constexpr int kActionClientSlots = 32;
inline constexpr int kActionReadMax = 512;

struct ActionServer {
    int listen_fd = -1;  // 0 or below: not open
    int highest_fd = -1; // largest descriptor ever taken in; never lowered
    std::array<int, kActionClientSlots> slots{}; // 0 or below: free
    std::array<std::chrono::steady_clock::time_point, kActionClientSlots> accepted_at{};
    std::chrono::milliseconds idle_limit{5000}; // a connection silent this long loses its slot
    uid_t owner = 0;                            // besides root, the only uid served
};

// Opens the listening socket at the camera path `socket_path`, mode 0600, non-blocking.
// 0, or -1 (the server then runs without a listening socket).
int action_server_open(ActionServer &server, const char *socket_path);
void action_server_close(ActionServer &server);

// One pass: waits at most 0.5 s; accepts one connection, or else serves every readable
// client; closes connections that stayed silent past the idle limit. 0, or -1 on a wait
// error other than an interruption (which ends the daemon).
int action_handle_socket(ActionServer &server);
