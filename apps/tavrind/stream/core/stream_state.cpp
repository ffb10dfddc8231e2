#include "stream_state.h"

#include "camera_log.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

StreamInfo g_streamInfo;
std::mutex profileMutex[kStreamProfileMax];
std::mutex g_streamConfigMutex;
std::mutex g_profileRecordMutex;
std::mutex g_rtpPortMutex;
std::atomic<int> g_streamReloadPending{0};
std::atomic<int> g_streamTotalClients{0};
std::atomic<int> g_profileClientCount[kStreamProfileMax];

void Stream_Wake_Thread(ProfileThread *thread)
{
    if (thread == nullptr || thread->wakeFd < 0)
        return;
    uint64_t one = 1;
    if (write(thread->wakeFd, &one, sizeof one) < 0 && errno != EAGAIN)
        VLOG(0, "profile %d: wake failed (%s)\n", thread->index, std::strerror(errno));
}

StreamProfile stream_profile_snapshot(const StreamProfile &record)
{
    std::lock_guard<std::mutex> lock(g_profileRecordMutex);
    return record;
}

void Stream_Count_Clients()
{
    int total = 0;
    for (int i = 0; i < kStreamConfiguredProfileMax; ++i)
        total += g_profileClientCount[i];
    g_streamTotalClients = total;
}

std::atomic<int> g_streamViewers[kStreamProfileMax];

namespace {

// The profile whose places the client takes: the one it was matched to, else the one whose
// thread holds it.
int viewer_profile(const ClientNode *client)
{
    if (client->profileIndex >= 0 && client->profileIndex < kStreamProfileMax)
        return client->profileIndex;
    if (client->thread != nullptr && client->thread->index >= 0 && client->thread->index < kStreamProfileMax)
        return client->thread->index;
    return 0;
}

} // namespace

bool stream_viewer_take(ClientNode *client, int limit)
{
    if (client->viewer)
        return true;
    int index = viewer_profile(client);
    std::atomic<int> &count = g_streamViewers[index];
    int taken = count.load();
    do {
        if (taken >= limit)
            return false;
    } while (!count.compare_exchange_weak(taken, taken + 1));
    client->viewer = index + 1;
    return true;
}

void stream_viewer_release(ClientNode *client)
{
    if (!client->viewer)
        return;
    g_streamViewers[client->viewer - 1].fetch_sub(1);
    client->viewer = 0;
}
