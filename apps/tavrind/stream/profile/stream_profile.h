// Profile stream threads: one thread `Stream_Process` per stream profile that has clients.
// It owns the profile's stream source and clients, answers the clients' requests through
// their protocol, reads frames and hands each to every playing client, ends the profile
// when its video stops, its source fails or it stays without clients, and announces the
// profile's start and stop to the event daemon.
#pragma once

#include "stream_types.h"

#include <atomic>
#include <mutex>

// Limits of a profile thread.
inline constexpr int kFrameBufferSize = 3110400;
inline constexpr int kNoVideoLimitMs = 10000;  // no frame for longer ends the profile
inline constexpr int kIdlePassLimit = 150;     // passes without a client end a live profile
inline constexpr int kIdlePassSleepMs = 33;
inline constexpr int kNoProtocolLimitMs = 10000; // a client whose protocol stays unknown is removed
inline constexpr int kFrameWaitMs = 33;          // longest wait between passes

// The running profile threads by profile index (null: none). Written under the index's
// profileMutex; read by other threads only as a pointer.
extern std::atomic<ProfileThread *> g_profileThread[kStreamProfileMax];

void *Stream_Process(void *thread);
// Wakes the profile's thread from its wait between passes (a client joined, or changed).
void Stream_Wake_Thread(ProfileThread *thread);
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
// "EVENT: EVT_TRIGGER_OP Type=T<number>:/" (flag 1) or ":\" (flag 0) to the event
// daemon; the bytes written, or -1 when it cannot be reached.
int Stream_Send_Event(int flag, int number);

// Shared with the profile-update module.
void Stream_Remove_AllClients(ProfileThread *thread);
void Stream_Clear_ThreadSlot(ProfileThread *thread);
// Applies a pending changed profile (the profile-update module); 0 or -1.
int Stream_Profile_Update(ProfileThread *thread);
