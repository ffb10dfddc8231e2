#include "stream_state.h"

StreamInfo g_streamInfo;
std::mutex profileMutex[kStreamProfileMax];
std::atomic<int> profileMutexWaiters[kStreamProfileMax];
std::mutex g_streamConfigMutex;
std::mutex g_profileRecordMutex;
std::mutex g_rtpPortMutex;
std::atomic<int> g_streamReloadPending{0};
std::atomic<int> g_streamTotalClients{0};
std::atomic<int> g_profileClientCount[kStreamProfileMax];

void Stream_Count_Clients()
{
    int total = 0;
    for (int i = 0; i < kStreamConfiguredProfileMax; ++i)
        total += g_profileClientCount[i];
    g_streamTotalClients = total;
}
