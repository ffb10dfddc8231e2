// What the outside daemons' stand-ins share: a listening Unix socket, the stop signals and
// reading one text per connection.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

// A listening Unix stream socket at `path` (a stale file there is removed), or -1; -1 with
// errno EADDRINUSE when another process serves the path.
int service_listen(const std::string &path);

// Set by SIGTERM and SIGINT once service_stop_on_signals() ran; SIGPIPE is ignored.
extern volatile std::sig_atomic_t g_service_stop;
void service_stop_on_signals();

// What the sender writes, up to `max` bytes, waiting at most `wait_ms` for each part; it
// ends at the sender's close, or at the first NUL when `ends_at_nul` (the NUL not kept).
std::string service_read_text(int fd, std::size_t max, int wait_ms, bool ends_at_nul);
