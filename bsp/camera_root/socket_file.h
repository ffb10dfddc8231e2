// The file of a listening Unix-domain socket is shared by every process that may serve it:
// a daemon started a second time on the same camera root must neither take it over nor, on
// its way out, remove the one the first daemon still serves.
#pragma once

#include <string>

// Removes the file at `path` unless a process serves a socket of `type` (SOCK_STREAM or
// SOCK_DGRAM) there. True when nothing is left in the way of bind(): no file, or a stale one
// removed. False with errno EADDRINUSE when a process serves it (the file is left alone).
// A daemon calls it before bind(), and again after closing its own socket on the way out.
bool socket_file_remove_stale(const std::string &path, int type);
