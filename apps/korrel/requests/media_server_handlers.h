// The dispatcher of "MEDIA:" requests and the handlers of the heads that configure, query
// and inform the daemon (the heads that make files are in media_server_requests).
#pragma once

struct MediaServer;

// Dispatches one request; fd is its connection (answers that go back on the same
// connection are written to it). The first head found in the text decides.
int media_server_handle_req(MediaServer &server, int fd, const char *text);
