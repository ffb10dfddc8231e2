/*
 * Small decisions for a playback profile's pass: how long to poll, who gets a frame and whether
 * audio is read; they change nothing and walk the thread's own client list without a lock.
 */
#include "stream_playback_pass.h"

#include "stream_state.h"

#include <mutex>

namespace {

constexpr int kPausedWaitMs = 10;

} // namespace

int Stream_Playback_Wait_Ms(bool playing) { return playing ? 0 : kPausedWaitMs; }

bool Stream_Playback_Frame_Wanted(const ClientNode *client, const StreamFrame &frame)
{
    if (frame.kind == 0)
        return true;
    return frame.kind == 1 && client->audioWanted;
}

bool Stream_Playback_Audio_Wanted(ProfileThread *thread)
{
    for (const ClientNode *client = thread->clients; client != nullptr; client = client->next) {
        if (client->start_to_sen && client->audioWanted)
            return true;
    }
    return false;
}
