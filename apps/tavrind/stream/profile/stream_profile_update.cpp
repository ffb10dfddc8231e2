// The profile thread's client-list helpers that the profile-update module shares, and the
// application of a pending profile change. Live profile changes are not received yet
// (no profile-update thread), so no change is ever pending.
#include "stream_profile.h"

#include "stream_files.h"
#include "stream_state.h"
#include "camera_log.h"


int Stream_Profile_Update(ProfileThread *thread)
{
    if (thread == nullptr || thread->index < 0 || thread->index >= kStreamConfiguredProfileMax)
        return -1;
    VLOG(kLogAlways, "profile %d: live profile changes are not applied\n", thread->index);
    return 0;
}

void Stream_Remove_AllClients(ProfileThread *thread)
{
    if (thread == nullptr)
        return;
    while (thread->clients != nullptr)
        Stream_Remove_ClientFromThread(thread, thread->clients, 0, "remove all");
    thread->clientCount = 0;
    thread->pendingMulticast = nullptr;
}

void Stream_Clear_ThreadSlot(ProfileThread *thread)
{
    if (thread == nullptr)
        return;
    for (int i = 0; i < kStreamProfileMax; ++i) {
        ProfileThread *expected = thread;
        if (g_profileThread[i].compare_exchange_strong(expected, nullptr))
            g_profileClientCount[i] = 0;
    }
    Stream_Count_Clients();
    Stream_UpdateRtspConnectionFile();
}
