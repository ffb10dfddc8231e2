// What the intake hands a running profile thread: clients that join, the POST halves of
// their tunnels, and a request to end every viewer. The intake only queues, under the
// inbox's own small lock; the thread takes the lot at the start of a pass and owns its
// clients from then on. It waits for frames, reads and sends them with no lock that the
// intake needs, so the intake never waits behind a pass.
//
// Lock order: the profile's mutex (profileMutex) before the inbox's; the thread never
// takes the profile's mutex while it holds the inbox's.
#pragma once

#include "stream_types.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The POST half of a tunnel, for a client of the profile.
struct TunnelPost {
    ClientNode *client;
    int fd;              // owned until taken
    std::string request; // the text that came with it (may be empty)
};

struct ProfileInbox {
    std::mutex mutex;
    ClientNode *joining = nullptr; // linked through ClientNode::next, in arrival order
    int total = 0;                 // the profile's clients: joining and taken in
    std::vector<TunnelPost> posts;
    // Tunnel cookies of the clients taken in, copied: the intake matches POST halves
    // against them while the thread may be writing its clients.
    std::vector<std::pair<ClientNode *, std::string>> cookies;
    bool endViewers = false;
    std::vector<std::function<void()>> visits; // run on the thread (Stream_Visit_Clients)

    ~ProfileInbox(); // closes the descriptors of POST halves never taken
};

// What one pass takes from the inbox.
struct InboxTake {
    ClientNode *joined = nullptr; // in arrival order
    std::vector<TunnelPost> posts;
    bool endViewers = false;
    std::vector<std::function<void()>> visits;
};

// The profile thread's side. All take the inbox's lock for a moment.
InboxTake inbox_take(ProfileThread *thread);
// Moves every waiting client into the thread's list as it is (no request answered) and
// gives the POST halves never taken to their tunnels: for a profile that ends (or never
// started), so that a tunnel's waiting request can still be answered before it closes.
void inbox_adopt_all(ProfileThread *thread);
// Gives a POST half to its tunnel client (the thread's own): it replaces an earlier one,
// and the text that came with it waits as the client's pending request.
void inbox_attach_post(TunnelPost &post);
// True when no client waits to be taken in.
bool inbox_idle(ProfileThread *thread);
// A client taken in or whose request named a tunnel cookie: listed for POST halves.
void inbox_note_cookie(ProfileThread *thread, const ClientNode *client);
// A client leaves: its cookie and untaken POST halves go, and the profile's count drops.
void inbox_forget(ProfileThread *thread, const ClientNode *client);
