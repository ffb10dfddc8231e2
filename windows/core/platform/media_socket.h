// The sockets of the stream receivers: created with their options in one call, connected
// with a 3-second limit, and closed after draining what the peer still sends.
#pragma once

#include "socket.h"

#include <cstdint>

namespace vexa::net {

struct SocketOptions {
    bool tcp = true;              // stream socket; otherwise a datagram socket
    bool bind = false;            // bind to any local address and `port` (0: the system chooses)
    bool loopback = false;        // bind to the loopback address instead
    bool keep_blocking = false;   // leave the socket blocking
    int port = 0;
    bool multicast = false;       // reuse the address and join `group` from `source` only
    const char *source = nullptr; // dotted IPv4 of the sender (multicast)
    const char *group = nullptr;  // dotted IPv4 of the group (multicast)
};

// TCP: linger 5 s, keep-alive probing after 10 s idle and every 10 s. Every socket:
// 512 KiB receive and send buffers, non-blocking unless asked otherwise. kNoSocket on any
// failure (the socket is closed first).
NativeSocket CreateSocket(const SocketOptions &options);

// 1 when connected to `ipv4`:`port` (host order) within 3 seconds, else 0; also 0 as
// soon as `wake` (kNoSocket: none) turns readable.
int ConnectWithTimeout(NativeSocket socket, std::uint32_t ipv4, int port, NativeSocket wake = kNoSocket);

// Nothing for kNoSocket. Graceful: shut down sending and read until the peer's end or an
// error (a non-blocking socket with nothing waiting ends at once); then close.
void CloseSocketGracefully(NativeSocket socket, bool graceful);

// The socket's pending error (SO_ERROR): 0 none, -1 when it cannot be read.
int PendingSocketError(NativeSocket socket);

// The dotted IPv4 text as a host-order address; false when it is not one.
bool ParseIpv4(const char *text, std::uint32_t &ipv4);

} // namespace vexa::net
