// Datagram calls of the UDP receiver and a wait over several sockets: the sender of each
// datagram and its port, sends to an address, and one wait for whichever socket is ready.
#pragma once

#include "socket.h"

#include <cstddef>
#include <cstdint>

namespace vexa::net {

// One datagram into `data`; `ipv4` and `port` (host order) name its sender. Bytes,
// kWouldBlock, or -1 on an error.
long ReceiveFrom(NativeSocket socket, char *data, std::size_t size, std::uint32_t &ipv4, int &port);

// One datagram to `ipv4`:`port` (host order). Bytes sent, or -1.
long SendTo(NativeSocket socket, const char *data, std::size_t size, std::uint32_t ipv4, int port);

// Waits up to `milliseconds` until one of `count` sockets is readable (kNoSocket entries
// are skipped). The index of the first readable one in the given order, -1 on a time-out,
// -2 on an error.
int WaitAnyReadable(const NativeSocket *sockets, int count, int milliseconds);

// WaitSocket that also ends when `wake` (kNoSocket: none) turns readable: > 0 `socket`
// is ready for what was asked, 0 time-out, -1 error, kWoken when `wake` is readable.
inline constexpr int kWoken = -3;
int WaitSocketOrWake(NativeSocket socket, bool readable, bool writable, int milliseconds, NativeSocket wake);

// Ends one Startup (socket.h) of the library's own.
void Cleanup();

// The local port a socket is bound to (host order), 0 when unknown.
int LocalPort(NativeSocket socket);

} // namespace vexa::net
