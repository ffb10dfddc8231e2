// The descriptor hand-over socket: a Unix datagram socket on which the web front end
// passes connected sockets with a short request text.
#pragma once

#include "stream_types.h"

// Creates the datagram socket at `path` (a stale file is removed first; mode 0666 so
// that the web front end can send to it). 1 open, 0 failure.
int fdipc_server_init(FdipcServer *server, const char *path);
// Takes every waiting hand-over off the socket and closes the passed descriptors, so
// that none is leaked while hand-overs are not served. The number discarded.
int fdipc_discard_pending(FdipcServer *server);
