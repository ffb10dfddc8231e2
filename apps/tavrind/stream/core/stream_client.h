// The one place client records are made and destroyed. A record owns its connection, the
// tunnel record (with a tunnel's POST half) and its protocol data: destroying it
// releases all three.
#pragma once

#include "stream_types.h"

// A zero-filled record for connection `fd` with its mutex ready, its peer address read
// from the socket and `info` as its server block; it owns `fd` from now on. nullptr when
// memory is exhausted (fd is then still the caller's).
ClientNode *Stream_Client_New(StreamInfo *info, int fd);
// Closes the record's descriptors, frees its protocol data and the record. Null is ignored.
void Stream_Client_Free(ClientNode *client);
