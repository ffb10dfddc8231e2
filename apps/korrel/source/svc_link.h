// Bounded transfers on the source's non-blocking connections. The waits are real time,
// not the test clock: they are not part of the stall rule. A wait that ends with the peer
// not ready counts once more than the stall time has passed since the last count (or the
// clock went back); after five counts the transfer gives up.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all of `data`: 2-s waits. The count written (short when the peer gave up), or
// -1 on an error.
long svc_send(int fd, const void *data, std::size_t length);
// Reads exactly `length` bytes with waits of `wait_ms`. The count read (short when the
// peer gave up), or -1 on an error or the end.
long svc_recv(int fd, void *data, std::size_t length, int wait_ms);
// Reads past `count` bytes; false when the connection fails or stays silent.
bool svc_skip(int fd, uint32_t count);
