// Delivery of service messages to other daemons' Unix sockets: one message per
// connection, written with its NUL. Every socket operation is bounded to 2 s, so a peer
// that accepts and then never reads nor answers cannot hold the caller.
#pragma once

#include <cstddef>

// Sends `text` to the socket at the camera path `path` and closes. The message is lost
// (and logged) when the peer cannot be reached. No result.
void media_server_send_string(const char *path, const char *text);

// Sends `request` to the socket at the camera path `path` and reads the one answer on the
// same connection until its NUL, the peer's close or the buffer's end; `reply` is always
// NUL-terminated (empty on failure). 0, or -1 when the peer could not be reached, did not
// take the request or did not answer in time.
int service_message_query(const char *path, const char *request, char *reply, std::size_t size);
