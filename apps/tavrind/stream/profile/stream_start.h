// Profile start: the first client of a stream profile starts its profile thread, which
// opens a fresh stream source of its own; the caller never waits for the video side.
#pragma once

#include "stream_types.h"

// Results of a start: 0 the profile thread runs; -1 null client or bad index, -2 no
// ProfileThread, -3 no source, -4 no source data, -8 the thread could not be created. On failure nothing
// stays allocated but the client, which the caller closes. A source that the thread
// then cannot open (or whose video side does not answer) ends the profile and its
// clients. The caller holds the profile's mutex.
int Stream_Start(int index, ClientNode *client);
// The GET half of a tunnel, and an HTTP push connection, handed over by the web front end
// with the request text that came with it.
int Stream_Start_HttpTunnel(int index, ClientNode *client, const char *request);
int Stream_Start_Http(int index, ClientNode *client, const char *request);
