// The listening servers of the stream server: defaults, client slots, opening and closing.
#pragma once

#include "stream_types.h"

extern "C" {
// Listening IPv4 TCP socket on `port` (any address, SO_REUSEADDR, backlog 5,
// non-blocking), or -1.
int tcp_open(int port);
}

void Stream_Server_Default(StreamInfo *info);
// Slot count = client limit + 10; the slot array is allocated once, zero-filled.
void Stream_Server_Alloc_Clients(StreamInfo *info);
int Stream_Server_Open(StreamServer *server);
int Stream_Server_Open_All(StreamInfo *info);
int Stream_Server_Close(StreamServer *server);
int Stream_Server_Close_All(StreamInfo *info);
