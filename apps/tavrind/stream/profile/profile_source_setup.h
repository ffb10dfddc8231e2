// A source's Setup for a profile's track, without racing a configuration commit that
// rewrites the profile's record on another thread while the source waits for its reply.
#pragma once

#include "stream_types.h"

// Runs `source`'s Setup (which must be present) for `track` (0 video, 1 audio) of the
// thread's profile; its result. A live profile's source works on a copy of the record taken
// under the record lock, and only what it brings back, the track's codec reply, is written
// into the record under the lock. The playback profile's record is the playback thread's
// own (only the login fields are written elsewhere): its sources describe the file into it
// and keep it, so they are given the record itself.
int Stream_Source_Setup(ProfileThread *thread, StreamSource *source, void *data, ClientNode *client, int track);
