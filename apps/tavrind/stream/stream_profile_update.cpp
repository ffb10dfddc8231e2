// The profile thread's client-list helpers that the profile-update module shares, and the
// application of a pending profile change. Live profile changes are not received yet
// (no profile-update thread), so no change is ever pending.
#include "stream_profile.h"

#include "stream_files.h"
#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {
constexpr int kRecvCalls = 10;
constexpr int kRecvWaitMs = 100;
} // namespace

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

void Stream_Add_ClientFds(ProfileThread *thread, ClientNode *client)
{
    // The thread polls its clients' descriptors from its client list; only the highest
    // one is kept for the record.
    if (thread == nullptr || client == nullptr)
        return;
    thread->highestFd = std::max({thread->highestFd, client->fd, client->tunnelPostFd});
}

int Stream_Recv_Until(int fd, const char *pattern, char *buf, int size, bool *again)
{
    if (again != nullptr)
        *again = false;
    if (buf == nullptr || size <= 1)
        return 0;
    std::memset(buf, 0, static_cast<std::size_t>(size));
    int collected = 0;
    for (int call = 0; call < kRecvCalls && collected < size - 1; ++call) {
        ssize_t n = recv(fd, buf + collected, static_cast<std::size_t>(size - 1 - collected), MSG_DONTWAIT);
        if (n > 0) {
            collected += static_cast<int>(n);
            buf[collected] = '\0';
            if (again != nullptr)
                *again = false;
            if (buf[0] == '$' || (pattern != nullptr && std::strstr(buf, pattern) != nullptr))
                break;
        } else {
            bool waiting = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
            if (again != nullptr)
                *again = waiting;
            if (!waiting)
                break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kRecvWaitMs) <= 0)
            break;
    }
    return collected;
}
