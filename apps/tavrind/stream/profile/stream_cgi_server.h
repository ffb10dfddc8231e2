// The profile-update socket (tavrind -u PATH): the thread "Cgi_Process" takes one
// message of the web configuration per connection and applies it to the stream server
// (stream_cgi.h reads it). No reply is sent.
//
// Only the daemon's own user and root may change the server: the socket is created mode
// 0660 and a connection from any other user is closed unread. A message is read until its
// sender closes, 1023 bytes or the read deadline; one that is longer is refused whole.
#pragma once

// Opens the listening socket at `path` and starts the thread. 0, or -1 (logged) when
// the socket cannot be opened or the thread cannot start.
int Stream_Cgi_Start(const char *path);

// Thread body; argument: the listening socket (as an intptr_t). Runs until the process ends.
void *Cgi_Process(void *listen_fd);

// Reads one message from an accepted connection, at most kProfileUpdateMax bytes within
// `deadline_ms`: the text (NUL-terminated in `buffer`, which holds kProfileUpdateMax + 1
// bytes) and its length, or -1 when nothing usable came (silent, failed or too long).
int Stream_Cgi_Read(int fd, char *buffer, int deadline_ms);

// Applies one message: server-wide items, then the audio-codec part or the profile part.
void Stream_Cgi_Apply(const char *message);
