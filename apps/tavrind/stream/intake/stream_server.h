// The listening servers of the stream server: defaults, client slots, opening and closing.
#pragma once

#include "stream_types.h"

// Connections the kernel completes and queues before the server loop takes them: a burst
// of viewers connecting at once (a page of camera tiles, a recorder reconnecting all its
// streams) must find room, or the connects beyond the queue wait for SYN retries (1 s,
// then 3 s). The loop accepts one connection per pass, so a short queue would turn every
// burst into retries.
inline constexpr int kListenBacklog = 128;

extern "C" {
// Listening IPv4 TCP socket on `port` (any address, SO_REUSEADDR, backlog
// kListenBacklog, non-blocking), or -1.
int tcp_open(int port);
}

void Stream_Server_Default(StreamInfo *info);
// Slot count = client limit + 10; the slot array is allocated once, zero-filled.
void Stream_Server_Alloc_Clients(StreamInfo *info);
int Stream_Server_Open(StreamServer *server);
int Stream_Server_Open_All(StreamInfo *info);
int Stream_Server_Close(StreamServer *server);
int Stream_Server_Close_All(StreamInfo *info);
