/*
 * Lets a source's Setup run without the record lock by giving it a snapshot, then merges the reply
 * back.
 */
#include "profile_source_setup.h"

#include "stream_state.h"

#include <cstring>
#include <mutex>

int Stream_Source_Setup(ProfileThread *thread, StreamSource *source, void *data, ClientNode *client, int track)
{
    StreamProfile *record = thread->profile;
    if (thread->index == kPlaybackProfileIndex)
        return source->Setup(data, client, record, track);
    StreamProfile copy = stream_profile_snapshot(*record);
    int result = source->Setup(data, client, &copy, track);
    std::lock_guard<std::mutex> lock(g_profileRecordMutex);
    // Track 0 selects video and any other number audio, for source and target alike, so the other
    // track's reply stays as it was.
    StreamTrack &to = track == 0 ? record->video : record->audio;
    const StreamTrack &from = track == 0 ? copy.video : copy.audio;
    std::memcpy(to.codecReply, from.codecReply, sizeof to.codecReply);
    return result;
}
