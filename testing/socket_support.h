// Socket helpers shared by the process and interoperability tests.
#pragma once

#include <cstddef>
#include <string>

namespace testing_support {

// A TCP port that was free on every address a moment ago; never the same one twice in
// one process. 0 when none is free.
int free_tcp_port();
// A TCP connection to 127.0.0.1:port (with that receive buffer when one is given), or -1.
int connect_tcp(int port, int receive_buffer = 0);
// The same from the local address `source` (any of 127.0.0.0/8 stands for another host).
int connect_tcp_from(const char *source, int port);
// True when the peer closes the connection (or it fails) within the wait (0: closed by
// now); what arrives meanwhile is read and dropped.
bool closed_by_peer(int fd, int timeout_ms = 30000);
// Reads exactly `size` bytes into `buffer`; false on end of stream, an error, or no byte
// arriving within `timeout_ms`.
bool read_exact(int fd, void *buffer, std::size_t size, int timeout_ms = 10000);
// Reads the connection into `got` until it holds `needle` (true) or the wait ends or the
// peer closes (false). The limit is generous, as wait_until's.
bool receive_until(int fd, std::string &got, const std::string &needle, int timeout_ms = 60000);
// Waits until the bytes waiting to be read on `fd` stop growing (unchanged and not zero
// for `settle_ms`): the sender has filled the connection. False when that does not
// happen within the wait.
bool wait_for_filled_connection(int fd, int settle_ms = 300, int timeout_ms = 20000);

// Connects to the Unix socket at `path` (-1 on failure).
int connect_unix(const std::string &path);
// Sends one message on its own connection the way the camera's daemons do and returns
// what the peer answers before it closes (waits at most timeout_ms for each part);
// "(no connection)" when the socket cannot be reached.
std::string unix_exchange(const std::string &path, const std::string &text, int timeout_ms = 5000);

} // namespace testing_support
