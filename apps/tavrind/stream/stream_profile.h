// Profile stream threads: one thread `Stream_Process` per stream profile that has clients.
// It owns the profile's stream source and clients, answers the clients' requests through
// their protocol, reads frames and hands each to every playing client, ends the profile
// when its video stops, its source fails or it stays without clients, and announces the
// profile's start and stop to the event daemon.
#pragma once

#include "stream_types.h"

#include <atomic>
#include <mutex>

struct ProfileThread {
    StreamSource *source;
    void *sourceData;
    StreamSource *audioSource;
    void *audioData;
    ClientNode *clients;      // linked through ClientNode::next
    int32_t highestFd;        // highest descriptor of the clients ever added
    int32_t clientCount;
    int32_t iframeWanted;     // a client waits for a key frame: ask the source for one
    int32_t keyFrameSeen;     // a key frame came since the last request (one request per key frame)
    int32_t bPlayBackThread;
    StreamProfile *profile;
    StreamProfile *ptModifiedInfo; // pending changed copy of the profile, or null
    int32_t index;                 // profile index: the slot of g_profileThread
    // A multicast client whose RTP session feeds the group: its removal waits until no
    // multicast client of the profile plays. Cleared whenever that client is removed.
    ClientNode *pendingMulticast;
    int32_t multicastTeardown;
};

// Limits of a profile thread.
inline constexpr int kFrameBufferSize = 3110400;
inline constexpr int kNoVideoLimitMs = 10000;  // no frame for longer ends the profile
inline constexpr int kIdlePassLimit = 150;     // passes without a client end a live profile
inline constexpr int kIdlePassSleepMs = 33;
inline constexpr int kNoProtocolLimitMs = 10000; // a client whose protocol stays unknown is removed

// The running profile threads by profile index (null: none). Written under the index's
// profileMutex; read by other threads only as a pointer.
extern std::atomic<ProfileThread *> g_profileThread[kStreamProfileMax];
// Client counts of the running threads by index, so that other threads can read them
// without touching a record that its own thread may free.
extern std::atomic<int> g_profileClientCount[kStreamProfileMax];

void *Stream_Process(void *thread);
// Both with the profile's mutex held by the caller.
void Stream_Add_ClientToThread(ProfileThread *thread, ClientNode *client);
void Stream_Remove_ClientFromThread(ProfileThread *thread, ClientNode *client, int reason, const char *text);
// The first client of any running thread whose session cookie equals `cookie`. On success
// `lock` holds that profile's mutex, so the caller can update the client before the thread
// sees it; the lock releases itself on every path. 0 found, -1 not found.
int Stream_Find_ClientByCookie(ProfileThread **thread, ClientNode **client, const char *cookie,
                               std::unique_lock<std::mutex> *lock);
// Ends a profile: stop event, every client removed, slot emptied, sources closed. The
// caller holds the profile's mutex; the record itself is freed by its thread.
void Stream_Close_Profile(ProfileThread *thread);
void Stream_Count_Clients();
// "EVENT: EVT_TRIGGER_OP Type=T<number>:/" (flag 1) or ":\" (flag 0) to the event
// daemon; the bytes written, or -1 when it cannot be reached.
int Stream_Send_Event(int flag, int number);

// Shared with the profile-update module.
void Stream_Remove_AllClients(ProfileThread *thread);
void Stream_Clear_ThreadSlot(ProfileThread *thread);
void Stream_Add_ClientFds(ProfileThread *thread, ClientNode *client);
// Collects a request up to `pattern` (or an interleaved packet starting with '$');
// the bytes collected. `again` (when given) tells whether the last receive only found
// nothing waiting, as opposed to a closed or failed connection.
int Stream_Recv_Until(int fd, const char *pattern, char *buf, int size, bool *again = nullptr);
// Applies a pending changed profile (the profile-update module); 0 or -1.
int Stream_Profile_Update(ProfileThread *thread);
