// The hand-over intake: connections handed over by the web front end (the two halves of
// an RTSP-over-HTTP tunnel, HTTP push connections) join their profile's thread at once.
#pragma once

#include "fdipc.h"
#include "stream_types.h"

// One hand-over intake step (run once per pass of the server loop). Every descriptor
// received is either given to a client or closed.
void Stream_Handover_Process(FdipcServer *server);

// A handed-over descriptor is usable when it is a connected IPv4 TCP socket whose peer
// the IP filter admits; it then gets the options of an accepted connection. false: the
// caller closes it.
bool stream_handover_socket_ready(int fd);
