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
// Threads waiting for a profile's mutex to attach a client: the profile's thread, which
// takes the mutex again at once after each pass, lets them have it first.
extern std::atomic<int> profileMutexWaiters[kStreamProfileMax];
// The profile records' own lock, taken last (inside any other): held by a configuration
// commit while it rewrites a record, and by a thread that reads another profile's record
// than its own (whose profile mutex it does not hold).
extern std::mutex g_profileRecordMutex;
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
