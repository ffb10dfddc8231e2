// Profile start and the hand-over intake: the first client of a stream profile starts its
// profile thread with a freshly opened stream source; connections handed over by the web
// front end join their profile's thread at once.
#pragma once

#include "fdipc.h"
#include "stream_types.h"

// Results of a start: 0 the profile thread runs; -1 null client or bad index, -2 no
// ProfileThread, -3 no source, -4 no source data, -5 source open failed, -6 video set-up
// failed, -7 audio open failed, -8 the thread could not be created. On failure nothing
// stays open or allocated but the client, which the caller closes. The caller holds the
// profile's mutex.
int Stream_Start(int index, ClientNode *client);
// The GET half of a tunnel, and an HTTP push connection, handed over by the web front end.
int Stream_Start_HttpTunnel(int index, ClientNode *client, const FdipcRequest *request);
int Stream_Start_Http(int index, ClientNode *client, const FdipcRequest *request);

// One hand-over intake step (run once per pass of the server loop). Every descriptor
// received is either given to a client or closed.
void Stream_Handover_Process(FdipcServer *server);

// A handed-over descriptor is usable when it is a connected IPv4 TCP socket whose peer
// the IP filter admits; it then gets the options of an accepted connection. false: the
// caller closes it.
bool stream_handover_socket_ready(int fd);
