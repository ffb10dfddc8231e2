// Profile stream threads: one thread `Stream_Process` per stream profile that has clients.
// It owns the profile's stream source and clients, answers the clients' requests through
// their protocol, reads frames and hands each to every playing client, ends the profile
// when its video stops, its source fails or it stays without clients, and announces the
// profile's start and stop to the event daemon.
#pragma once

#include "stream_types.h"

#include <atomic>
#include <functional>
#include <mutex>

// Limits of a profile thread.
inline constexpr int kFrameBufferSize = 3110400;
inline constexpr int kNoVideoLimitMs = 10000;  // no frame for longer ends the profile
inline constexpr int kIdlePassLimit = 150;     // passes without a client end a live profile
inline constexpr int kIdlePassSleepMs = 33;
inline constexpr int kNoProtocolLimitMs = 10000; // a client whose protocol stays unknown is removed
inline constexpr int kFrameWaitMs = 33;          // longest wait between passes
inline constexpr int64_t kSkipLogMs = 5000;      // skipped frames are reported this often

// The running profile threads by profile index (null: none). Written under the index's
// profileMutex; read by other threads only as a pointer.
extern std::atomic<ProfileThread *> g_profileThread[kStreamProfileMax];

void *Stream_Process(void *thread);
// A new serial for a frame a profile thread hands to its clients (never 0): what is worked
// out once for the frame is shared by all of them.
uint64_t Stream_Next_Frame_Serial();
// Copies the profile record's tracks into the thread's own (ProfileThread::tracks); the
// caller holds the profile's mutex.
void Stream_Take_Tracks(ProfileThread *thread);
// Queues a client for the thread, which takes it in at its next pass (the caller holds
// the profile's mutex, under which it found the thread in its slot). From here on the
// record belongs to the thread.
void Stream_Add_ClientToThread(ProfileThread *thread, ClientNode *client);
// On the profile's own thread only.
void Stream_Remove_ClientFromThread(ProfileThread *thread, ClientNode *client, int reason, const char *text);
// The client of any running thread that holds the tunnel cookie `cookie`. On success
// `lock` holds that profile's mutex, so the thread stays while the caller hands it the
// POST half; the lock releases itself on every path. 0 found, -1 not found. The caller
// reads only what the intake set before the client joined (its peer address).
int Stream_Find_ClientByCookie(ProfileThread **thread, ClientNode **client, const char *cookie,
                               std::unique_lock<std::mutex> *lock);
// Hands the POST half `fd` of a tunnel (and the request text that came with it, may be
// null) to the thread of its GET client found by Stream_Find_ClientByCookie. The thread
// owns the descriptor from here on, and replaces an earlier POST half with it.
void Stream_Hand_TunnelPost(ProfileThread *thread, ClientNode *client, int fd, const char *request);
// Runs `visit` on every client of the running profile `index`, on the profile's own
// thread at its next pass, each under its client's lock, and waits for it. For looking at
// clients from another thread without a race; the caller holds no profile mutex. false when no profile runs there.
bool Stream_Visit_Clients(int index, const std::function<void(const ClientNode &)> &visit);
// Shuts the connections of every viewer of the profile down (the caller holds the
// profile's mutex); the thread then removes them. The number of viewers ended.
int Stream_End_Viewers(ProfileThread *thread);
// Ends a profile: stop event, slot emptied, every client (also those still queued)
// removed, sources closed. The caller, the profile's thread, holds the profile's mutex;
// the record itself is freed by its thread.
void Stream_Close_Profile(ProfileThread *thread);
// "EVENT: EVT_TRIGGER_OP Type=T<number>:/" (flag 1) or ":\" (flag 0) to the event
// daemon; the bytes written, or -1 when it cannot be reached.
int Stream_Send_Event(int flag, int number);

// Shared with the profile-update module.
void Stream_Remove_AllClients(ProfileThread *thread);
void Stream_Clear_ThreadSlot(ProfileThread *thread);
// Applies a pending changed profile (the profile-update module); 0 or -1.
int Stream_Profile_Update(ProfileThread *thread);
