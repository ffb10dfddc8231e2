// The stream server's own state: its StreamInfo instance and the locks and counters its
// threads share.
#pragma once

#include "stream_types.h"

#include <atomic>
#include <mutex>

// The stream server's state; Stream_Thread copies the block main filled into it.
extern StreamInfo g_streamInfo;
// One mutex per profile index: held by a profile's thread for each pass, by whoever
// attaches a client to that profile, and by a configuration commit of its record.
extern std::mutex profileMutex[kStreamProfileMax];
// The profile records' own lock, taken last (inside any other): held by a configuration
// commit while it rewrites a record, and by a thread that reads another profile's record
// than its own (whose profile mutex it does not hold).
extern std::mutex g_profileRecordMutex;
// Wakes a profile's thread from its wait between passes (a client joined or changed, or a
// send worker left it work); for the profile loop and the send workers alike.
void Stream_Wake_Thread(ProfileThread *thread);
// A consistent copy of a profile record, taken under the record lock: for a thread that
// reads several of its fields while a configuration commit may rewrite it.
StreamProfile stream_profile_snapshot(const StreamProfile &record);
// The RTP port range and its next port: held by the SETUP port search and by a
// configuration commit of the range.
extern std::mutex g_rtpPortMutex;
// The configuration lock: held by every configuration read and by the stream thread
// while it routes a client over the profile table.
extern std::mutex g_streamConfigMutex;
// Set by the profile-update thread: the next intake pass re-reads the configuration.
extern std::atomic<int> g_streamReloadPending;
// Sum of the client counts of the running profile threads.
extern std::atomic<int> g_streamTotalClients;
// Client counts of the running profile threads by index, so that other threads can read
// them without touching a record that its own thread may free.
extern std::atomic<int> g_profileClientCount[kStreamProfileMax];

// Sums the configured profiles' client counts into g_streamTotalClients.
void Stream_Count_Clients();

// Viewers of each profile: connections that hold a viewer place, an RTSP client from its
// first SETUP and an HTTP push from its start, however they came (RTSP port or web port).
// The viewer limit (StreamProfile.MaxViewers) holds for each profile against this, not
// against every open connection: one that never asks for a stream holds no place.
extern std::atomic<int> g_streamViewers[kStreamProfileMax];
// Gives the client a place among its profile's viewers (the profile it was matched to, else
// its thread's) when fewer than `limit` are taken (true; also when it holds one already),
// else false.
bool stream_viewer_take(ClientNode *client, int limit);
// Gives the client's place back, if it holds one.
void stream_viewer_release(ClientNode *client);
