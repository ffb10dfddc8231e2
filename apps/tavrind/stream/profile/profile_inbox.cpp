/*
 * Passes clients, tunnel POST halves, visits and end requests from other threads to the profile
 * thread that serves them. Calls that add, post, visit or end leave their work in the profile's
 * inbox under its lock and wake the thread; inbox_take then empties the inbox in one step. A
 * client counts from the moment it is queued, so the published number can run ahead of the
 * thread's clientCount. Where both locks are needed, profileMutex is taken before the inbox's
 * mutex.
 */
#include "profile_inbox.h"

#include "stream_client.h"
#include "stream_files.h"
#include "stream_profile.h"
#include "stream_state.h"
#include "stream_tunnel.h"

#include "camera_log.h"

#include <algorithm>
#include <future>
#include <memory>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// With the inbox's lock held: the profile's client count as the rest of the server sees it.
void publish_locked(const ProfileThread *thread)
{
    // A thread whose index lies outside the table has no slot, so its count is not published.
    if (thread->index >= 0 && thread->index < kStreamProfileMax)
        g_profileClientCount[thread->index] = thread->inbox->total;
}

// After the lock is released: the totals and the counts file follow.
void publish_done()
{
    Stream_Count_Clients();
    Stream_UpdateRtspConnectionFile();
}

// An empty held cookie matches nothing, so a client without a tunnel is never found by one.
bool cookie_matches(const char *held, const char *cookie) { return held[0] != '\0' && std::strcmp(held, cookie) == 0; }

// With the inbox's lock held: the client of the profile that holds the cookie, or null.
ClientNode *find_cookie_locked(ProfileInbox &inbox, const char *cookie)
{
    for (auto &[client, held] : inbox.cookies) {
        if (cookie_matches(held.c_str(), cookie))
            return client;
    }
    // Clients still waiting to be taken in are not the thread's yet: read in place.
    for (ClientNode *c = inbox.joining; c != nullptr; c = c->next) {
        if (cookie_matches(stream_tunnel_cookie(c), cookie))
            return c;
    }
    return nullptr;
}

} // namespace

ProfileInbox::~ProfileInbox()
{
    // Only halves still queued are closed: inbox_take moves the others out, and their descriptors
    // go with them.
    for (TunnelPost &post : posts)
        close(post.fd);
}

InboxTake inbox_take(ProfileThread *thread)
{
    InboxTake take;
    if (thread->inbox == nullptr)
        return take;
    std::lock_guard lock(thread->inbox->mutex);
    // The whole chain is detached at once; a client queued after this starts a new one for the
    // next pass.
    take.joined = std::exchange(thread->inbox->joining, nullptr);
    // Listed in the same step, so that a POST half never misses a client in between.
    for (ClientNode *c = take.joined; c != nullptr; c = c->next) {
        if (stream_tunnel_cookie(c)[0] != '\0')
            thread->inbox->cookies.emplace_back(c, stream_tunnel_cookie(c));
    }
    take.posts = std::move(thread->inbox->posts);
    // A moved-from vector is only promised to be valid, so it is cleared to be surely empty.
    thread->inbox->posts.clear();
    // Reading the flag also resets it, so one end request reaches one pass.
    take.endViewers = std::exchange(thread->inbox->endViewers, false);
    take.visits = std::move(thread->inbox->visits);
    thread->inbox->visits.clear();
    return take;
}

void inbox_adopt_all(ProfileThread *thread)
{
    InboxTake take = inbox_take(thread);
    ClientNode **tail = &thread->clients;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = take.joined;
    // Only the thread's own count grows here; the inbox's total already rose when each client was
    // queued.
    for (ClientNode *c = take.joined; c != nullptr; c = c->next)
        ++thread->clientCount;
    // Done after the splice, so a half whose client was still queued finds that client in the
    // thread's list.
    for (TunnelPost &post : take.posts)
        inbox_attach_post(post); // closed with its client
}

void inbox_attach_post(TunnelPost &post)
{
    // The descriptor changes hands here and the post keeps -1, so it has a single owner.
    stream_tunnel_attach_post(post.client, std::exchange(post.fd, -1), post.request);
}

bool inbox_idle(ProfileThread *thread)
{
    if (thread->inbox == nullptr)
        return true;
    std::lock_guard lock(thread->inbox->mutex);
    // A queued POST half also makes the inbox busy, while a pending visit or end request does not.
    return thread->inbox->joining == nullptr && thread->inbox->posts.empty();
}

void inbox_note_cookie(ProfileThread *thread, const ClientNode *client)
{
    const char *cookie = stream_tunnel_cookie(client);
    if (thread->inbox == nullptr || cookie[0] == '\0')
        return;
    std::lock_guard lock(thread->inbox->mutex);
    auto &cookies = thread->inbox->cookies;
    // Entries are matched by client, not by cookie, so a client whose cookie changes keeps one
    // entry with the newer text.
    auto listed = std::find_if(cookies.begin(), cookies.end(), [&](const auto &entry) { return entry.first == client; });
    if (listed == cookies.end())
        cookies.emplace_back(const_cast<ClientNode *>(client), cookie);
    else if (listed->second != cookie)
        listed->second = cookie;
}

void inbox_forget(ProfileThread *thread, const ClientNode *client)
{
    if (thread->inbox == nullptr)
        return;
    {
        std::lock_guard lock(thread->inbox->mutex);
        ProfileInbox &inbox = *thread->inbox;
        // Once the entry is gone, a lookup cannot hand out the departing client through this list.
        std::erase_if(inbox.cookies, [&](const auto &entry) { return entry.first == client; });
        // The predicate runs once per element, so closing the descriptor inside it closes each
        // dropped half exactly once.
        std::erase_if(inbox.posts, [&](const TunnelPost &post) {
            if (post.client != client)
                return false;
            close(post.fd);
            return true;
        });
        --inbox.total;
        publish_locked(thread);
    }
    publish_done();
}

void Stream_Add_ClientToThread(ProfileThread *thread, ClientNode *client)
{
    if (thread == nullptr || client == nullptr)
        return;
    client->thread = thread;
    client->profile = thread->profile;
    // The client becomes the end of a list, so a link left from another list would drag strangers
    // in.
    client->next = nullptr;
    if (thread->inbox == nullptr) {
        // A record that no thread serves (one being put together by its owner): the
        // client goes straight into its list.
        ClientNode **tail = &thread->clients;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = client;
        ++thread->clientCount;
        return;
    }
    int total;
    {
        std::lock_guard lock(thread->inbox->mutex);
        // The walk holds the address of the link, so an empty list needs no special case: the tail
        // is then the head itself.
        ClientNode **tail = &thread->inbox->joining;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = client;
        // With two clients taken in and one waiting, this gives 4 while clientCount is still 2.
        // The copy is for the log line, which runs after the unlock.
        total = ++thread->inbox->total;
        publish_locked(thread);
    }
    publish_done();
    VLOG(kLogAlways, "Add Client for Profile-%p : %d ptNewList:%p\n", static_cast<void *>(thread), total,
         static_cast<void *>(client));
    Stream_Wake_Thread(thread);
}

int Stream_Find_ClientByCookie(ProfileThread **thread, ClientNode **client, const char *cookie,
                               std::unique_lock<std::mutex> *lock)
{
    if (cookie == nullptr || cookie[0] == '\0' || thread == nullptr || client == nullptr || lock == nullptr)
        return -1;
    for (int i = 0; i < kStreamProfileMax; ++i) {
        // One profile is locked at a time, and a miss releases it before the next is tried.
        std::unique_lock<std::mutex> held(profileMutex[i]);
        ProfileThread *t = g_profileThread[i];
        if (t == nullptr || t->inbox == nullptr)
            continue;
        ClientNode *found;
        {
            std::lock_guard inbox_lock(t->inbox->mutex);
            found = find_cookie_locked(*t->inbox, cookie);
        }
        // The profile's mutex goes to the caller still locked, so both pointers can be used under
        // it. On a miss the outputs stay untouched.
        if (found != nullptr) {
            *thread = t;
            *client = found;
            *lock = std::move(held);
            return 0;
        }
    }
    return -1;
}

bool Stream_Visit_Clients(int index, const std::function<void(const ClientNode &)> &visit)
{
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        // Both locks are released before the wait below, since the thread needs the inbox's lock
        // to collect the visit. The profile thread must not call this itself: it would wait for
        // its own later work.
        std::lock_guard lock(profileMutex[index]);
        ProfileThread *thread = g_profileThread[index];
        if (thread == nullptr || thread->inbox == nullptr)
            return false;
        std::lock_guard inbox_lock(thread->inbox->mutex);
        thread->inbox->visits.push_back([thread, visit, done] {
            // Each under its lock: a send worker may be sending to the client meanwhile.
            for (ClientNode *c = thread->clients; c != nullptr; c = c->next) {
                pthread_mutex_lock(&c->mutex);
                visit(*c);
                pthread_mutex_unlock(&c->mutex);
            }
            done->set_value();
        });
        Stream_Wake_Thread(thread);
    }
    // A profile that ends first drops the visit unrun: its promise is then broken.
    finished.wait();
    try {
        finished.get();
        return true;
    } catch (const std::future_error &) {
        return false;
    }
}

void Stream_Hand_TunnelPost(ProfileThread *thread, ClientNode *client, int fd, const char *request)
{
    // The descriptor is taken over even when the post is refused, so the caller never closes it.
    if (thread == nullptr || thread->inbox == nullptr || client == nullptr) {
        if (fd >= 0)
            close(fd);
        return;
    }
    {
        std::lock_guard lock(thread->inbox->mutex);
        // The text is copied, so the caller's buffer may go at once; null becomes an empty
        // request.
        thread->inbox->posts.push_back({client, fd, request != nullptr ? request : ""});
    }
    Stream_Wake_Thread(thread);
}

int Stream_End_Viewers(ProfileThread *thread)
{
    if (thread == nullptr || thread->inbox == nullptr)
        return 0;
    int total;
    {
        std::lock_guard lock(thread->inbox->mutex);
        // Clients still waiting are not the thread's yet: their connections are shut here.
        for (ClientNode *c = thread->inbox->joining; c != nullptr; c = c->next) {
            // shutdown ends the connection but leaves the descriptor open, so it still belongs to
            // the client.
            if (c->fd > 0)
                shutdown(c->fd, SHUT_RDWR);
            stream_tunnel_shutdown_post(c);
        }
        thread->inbox->endViewers = true;
        // Counts waiting and taken-in clients at the moment of asking, not those already ended.
        total = thread->inbox->total;
    }
    Stream_Wake_Thread(thread);
    return total;
}
