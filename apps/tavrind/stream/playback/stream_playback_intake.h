// The intake of a playback request (profile index 10): the login is checked before
// anything about the file is looked up, one playback runs at a time, and a recording that
// cannot be played is answered rather than dropped.
#pragma once

#include "stream_types.h"

// The request was answered 401: the client stays in the table for its retry.
inline constexpr int kPlaybackLoginWanted = 1;

// The checks of a playback request before anything about its file is looked up, for
// the RTSP port and for tunnels alike: 0 admitted; kPlaybackLoginWanted (answered 401);
// -1 another playback runs (answered 503): the caller closes it.
int Stream_Admit_Playback(StreamInfo *info, ClientNode *client);
// Attaches an admitted playback client through `attach` (the intake's Stream_Attach_Client:
// the intake sits above this folder). 0 attached; kPlaybackLoginWanted (answered 401); -1
// refused and answered (503 while another playback runs, 404 for a path outside the
// recordings or a file that cannot be played): the caller closes it.
int Stream_Attach_Playback(StreamInfo *info, ClientNode *client, int (*attach)(StreamInfo *, ClientNode *));
