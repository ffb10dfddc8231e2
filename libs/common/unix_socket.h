// Unix-domain socket openers and socket-option setters shared by every daemon.
//
// They are C symbols: tavrind exports them from its dynamic symbol table, so that shared
// libraries it loads bind these names to the program's own copies.
//
// Setters: a descriptor of 0 or less is invalid (-1, no system call); a failing system
// call gives the negated errno; success gives 0.
#pragma once

extern "C" {

int set_nodelay(int fd);
int set_nonblocking(int fd);
int set_send_timeout(int fd, long seconds, long microseconds);
int set_receive_timeout(int fd, long seconds, long microseconds);
int set_send_buffer_size(int fd, int bytes);
int set_receive_buffer_size(int fd, int bytes);

// Listening AF_UNIX stream socket at `path` (a stale file there is removed first),
// backlog 1, 0.5 s send and receive time-outs. -1 on failure, when the path does not fit
// a socket address (longer than 107 bytes: never cut), or when another process serves
// the path (errno EADDRINUSE; its file is left alone).
int unix_socket_open(const char *path);
// Connected AF_UNIX stream socket (2 s send time-out, 32000-byte send buffer), or -1.
int unix_socket_connect(const char *path);

} // extern "C"
