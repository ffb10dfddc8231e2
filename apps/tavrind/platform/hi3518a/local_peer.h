// Listening Unix sockets for configuration records that only the daemon's own user (or
// root) may send: the socket file is made group-private and each peer's credentials are
// checked at accept.
#pragma once

// Listening socket at `path` with mode 0660, non-blocking; -1 on failure.
int local_peer_listen(const char *path);
// Accepts one connection; a peer of another user (not root) is closed at once. The
// connection's descriptor, or -1 (nothing waiting, or refused).
int local_peer_accept(int listen_fd);
