// What a playback profile thread does differently from a live one in its passes.
#pragma once

#include "stream_types.h"

// How long a playback pass waits for requests: not at all while a client plays (the
// source paces the pass), up to 10 ms while none plays, so that a paused playback does
// not spin.
int Stream_Playback_Wait_Ms(bool playing);

// Whether a frame of a playback file goes to a client: a frame of a class the description
// does not carry goes to nobody, an audio frame only to a client that set up audio.
bool Stream_Playback_Frame_Wanted(const ClientNode *client, const StreamFrame &frame);

// Whether the playback's audio source should be read now: only while a client that set
// up audio plays, so that a pause holds the audio where it is. On the profile's thread.
bool Stream_Playback_Audio_Wanted(ProfileThread *thread);
