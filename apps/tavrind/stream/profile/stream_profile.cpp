#include "stream_profile.h"

#include "camera_root.h"
#include "profile_inbox.h"
#include "stream_audio.h"
#include "stream_client.h"
#include "stream_client_io.h"
#include "stream_clock.h"
#include "stream_config.h"
#include "stream_files.h"
#include "stream_log.h"
#include "stream_playback_pass.h"
#include "stream_registry.h"
#include "stream_route.h"
#include "fanout_scheduling.h"
#include "send_workers.h"
#include "stream_state.h"
#include "stream_tunnel.h"
#include "tcp_send.h"
#include "unix_socket.h"

#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

std::atomic<ProfileThread *> g_profileThread[kStreamProfileMax];

namespace {

constexpr const char *kEventSocket = "/tmp/event.sck";

// Gives a client that joined the thread its protocol data and answers the request that
// came with it. false when the data cannot be allocated.
bool take_in(ClientNode *client)
{
    VLOG(0, "tClientNode:%p, get_protocol:%s\n", static_cast<void *>(client), client->protocol->name);
    client->privateSize = client->protocol->privateSize;
    if (client->privateSize > 0) {
        client->tdata = std::calloc(1, static_cast<std::size_t>(client->privateSize));
        if (client->tdata == nullptr) {
            VLOG(kLogAlways, "protocol tdata NULL\n");
            return false;
        }
        VLOG(0, "protocol tdata:%p\n", client->tdata);
        pthread_mutex_lock(&client->mutex);
        int opened = client->protocol->Open_Client != nullptr ? client->protocol->Open_Client(client) : 0;
        pthread_mutex_unlock(&client->mutex);
        if (opened != 0)
            return false;
    }
    return true;
}

// Answers the request in the client's buffer under the client's lock: the client's sender
// (a send worker, maybe) touches its sessions and connection only under it too, so a reply
// goes out before or after a frame, never inside one. The lock is held only here: a
// removal that follows waits for the client's sender, which may want the lock itself.
int parse_request(ClientNode *client)
{
    client->tInfo = &g_streamInfo;
    if (client->protocol == nullptr || client->protocol->Parse_Request == nullptr)
        return 0;
    pthread_mutex_lock(&client->mutex);
    int result = client->protocol->Parse_Request(client);
    pthread_mutex_unlock(&client->mutex);
    return result;
}

// The client's lock when no send holds it now (the profile thread's own checks, which can
// wait for the next pass); false when it is held.
bool try_lock_client(ClientNode *client) { return pthread_mutex_trylock(&client->mutex) == 0; }
void unlock_client(ClientNode *client) { pthread_mutex_unlock(&client->mutex); }

// The protocol of a client that has none yet. A tunnel carries RTSP whatever its text
// looks like (its requests come base64-encoded through the POST half): it is known once
// the POST half has arrived.
StreamProtocol *recognise(const ClientNode *client)
{
    if (stream_tunnel_is(client))
        return stream_tunnel_request_pending(client) || stream_tunnel_post_fd(client) > 0 ? Protocol_Find("RTSP")
                                                                                          : nullptr;
    return get_protocol(client->request);
}

// Everything one profile thread keeps from pass to pass.
struct PassState {
    int index = -1;
    bool playback = false;
    std::unique_ptr<uint8_t[]> frame;
    int codec = -1;
    StreamTimestamp stamp{};
    int key = 0;
    uint32_t previousSeconds = 0;
    int result = 0; // payload length of the last read
    bool playing = false;
    int64_t lastVideoMs = 0;
    int idle = 0;
    // What the thread waits on between passes, without the mutex: the wake descriptor,
    // the source, then every client connection. Empty: the source read waits itself.
    std::vector<pollfd> waitSet;
};

// Step of a pass: clients that joined since the last pass get their protocol and data,
// and their first request is answered. A client whose protocol is not known yet is
// skipped (and removed alone once it has waited too long), never holding up the others.
void take_in_new_clients(ProfileThread *thread, PassState &state, int64_t now)
{
    for (ClientNode *client = thread->clients, *next; client != nullptr; client = next) {
        next = client->next;
        state.idle = 0;
        if (client->protocol == nullptr) {
            client->protocol = recognise(client);
            if (client->protocol == nullptr) {
                if (now - client->joinedMs > kNoProtocolLimitMs)
                    Stream_Remove_ClientFromThread(thread, client, 0, "no protocol");
                continue;
            }
        }
        bool pending = stream_tunnel_is(client) && stream_tunnel_request_pending(client);
        if (client->tdata == nullptr) {
            if (!take_in(client))
                continue;
        } else if (!pending) {
            continue;
        }
        if (client->request[0] != '\0' && parse_request(client) != 0) {
            VLOG(kLogAlways, " Err!!! Parse_Request Fail\n");
            if (client->protocol->refusalEndsClient) {
                Stream_Remove_ClientFromThread(thread, client, 0, "http request refused");
                continue;
            }
        }
        inbox_note_cookie(thread, client);
        if (pending) {
            pthread_mutex_lock(&client->mutex);
            stream_tunnel_request_done(client);
            pthread_mutex_unlock(&client->mutex);
        }
        client->request[0] = '\0';
    }
}

void note_playing(const PassState &state, ClientNode *client, bool &playing)
{
    VLOG(2, "bPlayBackThread=%d, tClientNode->tClientInfo.start_to_sen=%d\n", state.playback ? 1 : 0,
         client->start_to_sen);
    if (state.playback)
        playing = client->start_to_sen != 0;
}

// A request on a tunnel's POST half.
void serve_tunnel_post(ProfileThread *thread, PassState &state, ClientNode *client)
{
    ssize_t n = stream_tunnel_read_post(client); // the POST half's text: base64 requests
    if (n > 0) {
        if (client->protocol == nullptr)
            client->protocol = Protocol_Find("RTSP");
        if (client->protocol != nullptr && client->tdata == nullptr && !take_in(client))
            return;
        if (parse_request(client) == 0) {
            note_playing(state, client, state.playing);
            client->request[0] = '\0';
            inbox_note_cookie(thread, client);
        } else {
            VLOG(kLogAlways, "Client Over HTTP Disconnected\n");
            Stream_Remove_ClientFromThread(thread, client, 0, "prasing http protocol failed");
        }
        return;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        VLOG(kLogAlways, "read error Client Over HTTP Disconnected\n");
        Stream_Remove_ClientFromThread(thread, client, 0, "read data failed");
    }
}

// What a client's connection holds now, without waiting for more: a request that is not
// complete yet is kept by the parser until the rest comes in a later pass. Waiting here
// would hold up every viewer of the profile for as long as one slow sender takes. The byte count, or 0 with `again` set when nothing is waiting.
int receive_ready(int fd, char *buf, int size, bool *again)
{
    *again = false;
    int collected = 0;
    while (collected < size - 1) {
        ssize_t n = recv(fd, buf + collected, static_cast<std::size_t>(size - 1 - collected), MSG_DONTWAIT);
        if (n > 0) {
            collected += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            *again = collected == 0;
        break; // 0: the peer closed; it is seen again, alone, at the next read
    }
    buf[collected] = '\0';
    return collected;
}

// A request on a client's own connection.
void serve_request(ProfileThread *thread, PassState &state, ClientNode *client)
{
    bool again = false;
    int received = receive_ready(client->fd, client->request, kRequestBufferSize, &again);
    if (received <= 0) {
        if (!again)
            Stream_Remove_ClientFromThread(thread, client, 0, "receive packet failed");
        return;
    }
    // Interleaved RTCP holds zero bytes: the parser takes the count, not the text's end.
    client->requestLength = received;
    if (client->protocol == nullptr || client->tdata == nullptr)
        return; // recognised and answered by the next pass's intake of new clients
    if (parse_request(client) == 0) {
        note_playing(state, client, state.playing);
        client->request[0] = '\0';
        inbox_note_cookie(thread, client); // a tunnel's GET names its cookie in its request
        return;
    }
    int profile_index = client->profileIndex;
    if (client->eConnectionType == 0 || client->multicastFollower) {
        VLOG(0, "Parse_Request Error, RTSP Client Disconnected\n");
        Stream_Remove_ClientFromThread(thread, client, 0, "parsing rtsp protocol failed");
    } else {
        VLOG(kLogAlways, "Client Disconnected\n");
        thread->pendingMulticast = client;
        client->request[0] = '\0';
    }
    if (profile_index >= 0 && profile_index < kStreamProfileMax &&
        std::atomic_ref<uint16_t>(g_streamInfo.multicastCount[profile_index]).load() == 0)
        thread->multicastTeardown = 1;
}

// A client's connection as the thread waits on it: for requests, and for room when the
// client owes bytes that its connection did not take at once. A client whose sender holds
// it now is waited on for requests only: its sender pushes what it owes on first, and
// wakes the thread when it leaves bytes owed.
short client_events(ClientNode *client)
{
    bool owed = false;
    if (try_lock_client(client)) {
        owed = stream_client_tail_pending(client);
        unlock_client(client);
    }
    return static_cast<short>(POLLIN | (owed ? POLLOUT : 0));
}

// Pushes on what a client owes once its connection has room; a client whose connection has
// taken nothing for the stall limit, or failed, is removed. Never waits (a client whose
// sender holds it now is served at a later pass). false when the client was removed.
bool serve_owed(ProfileThread *thread, ClientNode *client, bool room)
{
    if (!try_lock_client(client))
        return true;
    if (!stream_client_tail_pending(client)) {
        unlock_client(client);
        return true;
    }
    int flushed = room ? stream_client_flush(client) : kStreamWouldBlock;
    bool stalled = flushed == kStreamWouldBlock && stream_client_stalled(client);
    unlock_client(client);
    if (flushed < 0 && flushed != kStreamWouldBlock) {
        Stream_Remove_ClientFromThread(thread, client, 0, "send failed");
        return false;
    }
    if (stalled) {
        VLOG(kLogAlways, "client fd %d took nothing for %lld ms\n", client->fd,
             static_cast<long long>(kTcpSendStallMs));
        Stream_Remove_ClientFromThread(thread, client, 0, "stalled");
        return false;
    }
    return true;
}

// Adds a client's descriptors to a poll set: its connection (requests, and room for what
// it owes) and, for a tunnel, its POST half.
void poll_client(ClientNode *client, std::vector<pollfd> &polled)
{
    if (client->fd > 0)
        polled.push_back({client->fd, client_events(client), 0});
    stream_tunnel_poll_post(client, polled);
}

// Step of a pass: answers the requests that have arrived and serves the connections that
// have room for what their clients owe, each client's in the order they came.
void serve_requests(ProfileThread *thread, PassState &state)
{
    struct Readiness {
        ClientNode *client;
        bool request = false, post = false, room = false;
    };
    std::vector<pollfd> polled;
    std::vector<std::size_t> owner; // entry in `ready` of each polled descriptor
    std::vector<Readiness> ready;
    for (ClientNode *c = thread->clients; c != nullptr; c = c->next) {
        if (c->fd <= 0 && !stream_tunnel_has_post(c))
            continue;
        ready.push_back({c});
        poll_client(c, polled);
        owner.resize(polled.size(), ready.size() - 1);
    }
    // A playback pass waits here for its pacing; a live source with a descriptor has been
    // waited for between passes; any other live pass lingers a moment for requests.
    int wait_ms = state.playback ? Stream_Playback_Wait_Ms(state.playing) : (!state.waitSet.empty() ? 0 : 1);
    if (polled.empty() || poll(polled.data(), polled.size(), wait_ms) < 0)
        return;
    for (std::size_t k = 0; k < polled.size(); ++k) {
        Readiness &r = ready[owner[k]];
        bool input = (polled[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (polled[k].fd == r.client->fd) {
            r.request |= input;
            r.room |= (polled[k].revents & POLLOUT) != 0;
        } else {
            r.post |= input;
        }
    }
    // Only the client served is ever removed in its step, so the others stay valid.
    for (const Readiness &r : ready) {
        ClientNode *client = r.client;
        if (!serve_owed(thread, client, r.room))
            continue;
        if (r.post && stream_tunnel_is(client))
            serve_tunnel_post(thread, state, client);
        else if (r.request)
            serve_request(thread, state, client);
    }
}

// Step of a pass: reads one frame. The read result stays when nothing is read.
void read_frame(ProfileThread *thread, PassState &state)
{
    StreamSource *source = thread->source;
    if (source == nullptr)
        return;
    if (state.playback) {
        if (state.playing && source->Read != nullptr)
            state.result = source->Read(thread->sourceData, &state.codec, state.frame.get(), kFrameBufferSize,
                                        &state.stamp);
        return;
    }
    if (source->Start != nullptr)
        source->Start(thread->sourceData);
    state.key = 0;
    int wait = state.waitSet.empty() ? 1 : 0; // waited for already, between passes
    if (source->ReadFrame != nullptr)
        state.result = source->ReadFrame(thread->sourceData, &state.codec, state.frame.get(), kFrameBufferSize,
                                         &state.stamp, wait, &state.key);
    else if (source->Read != nullptr)
        state.result = source->Read(thread->sourceData, &state.codec, state.frame.get(), kFrameBufferSize,
                                    &state.stamp);
    else
        state.result = 0;
    if (state.result > 0) {
        int64_t back = static_cast<int64_t>(state.previousSeconds) - state.stamp.seconds;
        if (back > 5) {
            VLOG(kLogAlways, "pkt timestamp roll back in %d seconds\n", static_cast<int>(back));
            state.result = -1;
        }
        state.previousSeconds = state.stamp.seconds;
    }
}

// A frame not sent to a client that plays: counted for the client and its profile.
void note_skipped(ProfileThread *thread, ClientNode *client)
{
    ++client->skippedFrames;
    ++thread->skippedFrames;
}


// Step of a pass: every kSkipLogMs, the frames skipped since the last report, by profile
// and by client, in the debug log.
void log_skipped(ProfileThread *thread, int64_t now)
{
    if (now - thread->skipLogMs < kSkipLogMs)
        return;
    thread->skipLogMs = now;
    const uint64_t skipped = thread->skippedFrames;
    if (skipped == thread->skippedLogged)
        return;
    VLOG(1, "profile %d: %llu frames skipped in the last %lld s, %llu in all\n", thread->index,
         static_cast<unsigned long long>(skipped - thread->skippedLogged), static_cast<long long>(kSkipLogMs / 1000),
         static_cast<unsigned long long>(skipped));
    thread->skippedLogged = skipped;
    for (ClientNode *c = thread->clients; c != nullptr; c = c->next) {
        if (!try_lock_client(c))
            continue; // its sender holds it: reported with the next report
        uint64_t own = c->skippedFrames;
        unlock_client(c);
        if (own == c->skippedLogged)
            continue;
        char peer[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &c->peer.sin_addr, peer, sizeof peer);
        VLOG(1, "profile %d: client %s:%hu (fd %d) %llu frames skipped, %llu in all\n", thread->index, peer,
             ntohs(c->peer.sin_port), c->fd, static_cast<unsigned long long>(own - c->skippedLogged),
             static_cast<unsigned long long>(own));
        c->skippedLogged = own;
    }
}

// Whether the client's keep-alive still holds; checked when its sender does not hold it
// (a client being sent to is not one to time out now).
bool keeps_alive(ClientNode *client)
{
    StreamProtocol *protocol = client->protocol;
    if (protocol == nullptr || protocol->Check_Keepalive == nullptr || !try_lock_client(client))
        return true;
    bool alive = protocol->Check_Keepalive(client) != 0;
    unlock_client(client);
    return alive;
}

// A client a send worker may send to: a unicast client with its protocol data. A multicast
// client stays with the profile thread: handing the group from one client to the next
// touches both clients' sessions at once.
bool worker_may_send(const ClientNode *client)
{
    return client->tdata != nullptr && client->protocol != nullptr &&
           client->eConnectionType == RTSP_CONNECTION_UNICAST;
}

// A frame of a playback profile, handed to each client that wants it on the thread itself.
void serve_playback_frame(ProfileThread *thread, const StreamFrame &frame)
{
    for (ClientNode *client = thread->clients, *next; client != nullptr; client = next) {
        next = client->next;
        if (!keeps_alive(client)) {
            VLOG(kLogAlways, "Timeout for this client\n");
            Stream_Remove_ClientFromThread(thread, client, 0, "no keepalive");
            continue;
        }
        if (!client->videoWanted || !client->start_to_sen || (client->eConnectionType != 0 && client->multicastFollower))
            continue;
        if (client->tdata == nullptr) {
            VLOG(kLogAlways, "tdata NULL\n");
            continue;
        }
        StreamProtocol *protocol = client->protocol;
        bool failed = false;
        pthread_mutex_lock(&client->mutex);
        if (Stream_Playback_Frame_Wanted(client, frame)) {
            int sent = protocol->Send_Stream != nullptr ? protocol->Send_Stream(client, &frame) : 0;
            if (sent >= 0) {
                client->videoUnderWay = 1;
            } else if (sent == kStreamWouldBlock) {
                client->dropFlag = 1;
                note_skipped(thread, client);
                VLOG(0, "Drop P frame until next I frame\n");
            } else {
                VLOG(0, "#DBG# <%s,%d>\n", __func__, __LINE__);
                failed = true;
            }
        }
        pthread_mutex_unlock(&client->mutex);
        if (failed)
            Stream_Remove_ClientFromThread(thread, client, 0, "Send fail");
    }
}

// Step of a live pass before a frame goes out: clients whose keep-alive ran out or whose
// send failed are removed; the number of send workers follows the viewers, and each client
// a worker may send to has one. The viewers counted.
void prepare_senders(ProfileThread *thread)
{
    int viewers = 0;
    for (ClientNode *client = thread->clients, *next; client != nullptr; client = next) {
        next = client->next;
        if (client->sendFailed) {
            Stream_Remove_ClientFromThread(thread, client, 0, "Send fail");
            continue;
        }
        if (!keeps_alive(client)) {
            VLOG(kLogAlways, "Timeout for this client\n");
            Stream_Remove_ClientFromThread(thread, client, 0, "no keepalive");
            continue;
        }
        if (worker_may_send(client))
            ++viewers;
    }
    SendWorkers &workers = *thread->sendWorkers;
    static const int cores = send_worker_cores();
    workers.resize(send_workers_wanted(viewers, cores, workers.count()), thread->clients);
    if (workers.count() == 0)
        return;
    for (ClientNode *client = thread->clients; client != nullptr; client = client->next) {
        bool may = worker_may_send(client);
        if (may && client->sendWorker == nullptr)
            workers.attach(client);
        else if (!may && client->sendWorker != nullptr)
            SendWorkers::detach(client);
    }
}

// Step of a pass: hands the frame read to every playing client. A live frame goes to the
// send workers' clients through them (one shared copy), and to the others from here.
void serve_frame(ProfileThread *thread, PassState &state, int64_t now)
{
    const int kind = Stream_Codec_Type(state.codec);
    const StreamFrame frame{state.frame.get(), state.result, state.codec, kind, state.stamp, Stream_Next_Frame_Serial(),
                            kind == 1 ? &thread->tracks.audio : &thread->tracks.video};
    state.lastVideoMs = now;
    if (state.playback) {
        serve_playback_frame(thread, frame);
        return;
    }
    if (state.key)
        thread->keyFrameSeen = 1;
    DeliveryFrame delivery;
    delivery.frame = frame;
    delivery.key = state.key != 0;
    delivery.number = ++thread->frameNumber;
    prepare_senders(thread);
    if (thread->sendWorkers->count() > 0)
        thread->sendWorkers->post(delivery_frame_copy(delivery));
    // A key frame goes first to the viewers that wait for one, as in the workers.
    for (int round = delivery.key ? 0 : 1; round < 2; ++round) {
        for (ClientNode *client = thread->clients, *next; client != nullptr; client = next) {
            next = client->next;
            if (client->sendWorker != nullptr || (round == 0 && !waits_for_key_frame(client)))
                continue;
            if (deliver_frame(client, delivery) < 0)
                Stream_Remove_ClientFromThread(thread, client, 0, "Send fail");
        }
    }
}

// Ends the profile under its mutex, so that no client joins it meanwhile. false, for the
// pass that returns it.
bool end_profile(ProfileThread *thread)
{
    std::lock_guard lock(profileMutex[thread->index]);
    Stream_Close_Profile(thread);
    return false;
}

// Ends a profile whose clients have all gone, unless one is waiting to be taken in: the
// intake queues clients only under the profile's mutex, so the check and the end are one
// step for it. false when the profile has ended.
bool end_if_still_idle(ProfileThread *thread)
{
    std::lock_guard lock(profileMutex[thread->index]);
    if (!inbox_idle(thread))
        return true;
    Stream_Close_Profile(thread);
    return false;
}

// Step of a pass, under the profile's mutex: a pending profile change and a restart,
// which the configuration side asks for through the profile record. false when the
// profile has ended.
bool follow_profile_record(ProfileThread *thread, const PassState &state)
{
    std::lock_guard lock(profileMutex[thread->index]);
    if (thread->ptModifiedInfo != nullptr) {
        Stream_Profile_Update(thread);
        delete thread->ptModifiedInfo;
        thread->ptModifiedInfo = nullptr;
    }
    int restart;
    {
        std::lock_guard record(g_profileRecordMutex); // a reload may copy the record meanwhile
        restart = thread->profile->restart;
        if (restart && !state.playback)
            thread->profile->restart = 0;
    }
    if (restart) {
        VLOG(kLogAlways, "To release thread\n");
        Stream_Close_Profile(thread);
        return false;
    }
    Stream_Take_Tracks(thread);
    return true;
}

// Step of a pass: what the intake queued. Joining clients are appended to the thread's
// own list; POST halves go to their tunnels; an end of every viewer shuts their
// connections, after which their reads fail and they are removed.
void take_inbox(ProfileThread *thread, PassState &state, int64_t now)
{
    InboxTake take = inbox_take(thread);
    if (take.joined != nullptr) {
        ClientNode **tail = &thread->clients;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = take.joined;
        for (ClientNode *c = take.joined; c != nullptr; c = c->next) {
            c->joinedMs = now;
            ++thread->clientCount;
        }
        state.idle = 0;
    }
    for (TunnelPost &post : take.posts)
        inbox_attach_post(post); // a later POST of the same tunnel replaces the earlier one
    for (auto &visit : take.visits)
        visit();
    if (take.endViewers) {
        for (ClientNode *c = thread->clients; c != nullptr; c = c->next) {
            if (c->fd > 0)
                shutdown(c->fd, SHUT_RDWR);
            stream_tunnel_shutdown_post(c);
        }
    }
}

// One pass; false when the profile has ended. Only the profile record is read under the
// profile's mutex: requests, the frame read and the sends run without it.
bool run_pass(ProfileThread *thread, PassState &state)
{
    int64_t now = stream_now_ms();
    if (now - state.lastVideoMs > kNoVideoLimitMs) {
        VLOG(kLogAlways, "No Video in %d seconds\n", static_cast<int>((now - state.lastVideoMs) / 1000));
        return end_profile(thread);
    }
    if (!follow_profile_record(thread, state))
        return false;
    take_inbox(thread, state, now);
    if (thread->multicastTeardown && thread->pendingMulticast != nullptr) {
        Stream_Remove_ClientFromThread(thread, thread->pendingMulticast, 0, "removed multicast connection");
        thread->pendingMulticast = nullptr;
        thread->multicastTeardown = 0;
    }
    take_in_new_clients(thread, state, now);
    if (!state.playback && thread->iframeWanted.exchange(0) != 0) {
        if (thread->keyFrameSeen) {
            VLOG(0, "Stream_Process : IFRAME_MSG\n");
            if (thread->source != nullptr && thread->source->Command != nullptr)
                thread->source->Command(thread->sourceData, "IFRAME", 6);
            thread->keyFrameSeen = 0;
        }
    }
    serve_requests(thread, state);
    if (state.playback && !state.playing)
        state.lastVideoMs = now; // a paused playback keeps its thread
    read_frame(thread, state);
    if (state.result > 0)
        serve_frame(thread, state, stream_now_ms());
    log_skipped(thread, now);
    if (state.result < 0) {
        VLOG(kLogAlways, "errno: %d, %s\n", errno, std::strerror(errno));
        VLOG(kLogAlways, "Stream_Process Stream_Source_Read Error\n");
        return end_profile(thread);
    }
    if (state.idle >= kIdlePassLimit) {
        if (!end_if_still_idle(thread)) {
            VLOG(0, "No connection more than 5 sec\n");
            return false;
        }
        state.idle = 0;
        return true;
    }
    if (thread->clientCount == 0) {
        if (state.playback) {
            if (!end_if_still_idle(thread)) {
                VLOG(0, "No playback connection\n");
                return false;
            }
            return true;
        }
        ++state.idle;
        usleep(kIdlePassSleepMs * 1000);
    }
    return true;
}

// At the end of a pass: the descriptors of the next wait. Clients are the thread's own,
// so their descriptors stay valid while it waits; one that joins meanwhile wakes it.
void gather_wait_set(ProfileThread *thread, PassState &state)
{
    state.waitSet.clear();
    StreamSource *source = thread->source;
    int source_fd = source != nullptr && source->Descriptor != nullptr && thread->sourceData != nullptr
                        ? source->Descriptor(thread->sourceData)
                        : -1;
    if (state.playback || source_fd < 0 || thread->wakeFd < 0)
        return;
    state.waitSet.push_back({thread->wakeFd, POLLIN, 0});
    state.waitSet.push_back({source_fd, POLLIN, 0});
    for (ClientNode *c = thread->clients; c != nullptr; c = c->next)
        poll_client(c, state.waitSet);
}

// Waits until a frame can be read, a client sent something or joined, a connection took
// room for what its client owes, or a frame time passed. Requests are answered as they
// arrive.
void wait_for_work(ProfileThread *thread, PassState &state)
{
    if (state.waitSet.empty())
        return;
    if (poll(state.waitSet.data(), state.waitSet.size(), kFrameWaitMs) > 0 && (state.waitSet[0].revents & POLLIN)) {
        uint64_t count;
        while (read(thread->wakeFd, &count, sizeof count) > 0) {
        }
    }
}

} // namespace

void Stream_Take_Tracks(ProfileThread *thread)
{
    if (thread == nullptr || thread->profile == nullptr)
        return;
    std::lock_guard record(g_profileRecordMutex);
    thread->tracks.video = thread->profile->video;
    thread->tracks.audio = thread->profile->audio;
    thread->tracks.audioOn = thread->profile->audioOn;
}

uint64_t Stream_Next_Frame_Serial()
{
    static std::atomic<uint64_t> serials{0};
    return ++serials;
}

void *Stream_Process(void *argument)
{
    auto *thread = static_cast<ProfileThread *>(argument);
    pthread_detach(pthread_self());
    if (thread == nullptr) {
        VLOG(0, "#DBG# <%s,%d>\n", __func__, __LINE__);
        Stream_Close_Profile(nullptr);
        return nullptr;
    }
    PassState state;
    state.index = thread->index;
    SendWorkers workers(thread->index);
    thread->sendWorkers = &workers;
    state.playback = state.index == kPlaybackProfileIndex;
    char name[16];
    std::snprintf(name, sizeof name, "profile-%d", state.index);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    if (!state.playback)
        fanout_profile_thread_first(send_worker_cores());
    std::mutex &mutex = profileMutex[state.index];

    state.frame.reset(new (std::nothrow) uint8_t[kFrameBufferSize]());
    if (state.frame == nullptr) {
        std::lock_guard<std::mutex> lock(mutex);
        Stream_Close_Profile(thread);
    } else {
        int image;
        {
            std::lock_guard<std::mutex> lock(mutex);
            image = thread->profile->imageSource;
            Stream_Take_Tracks(thread);
        }
        state.lastVideoMs = stream_now_ms();
        Stream_Send_Event(1, image);
        for (;;) {
            Stream_Audio_Service(thread);
            wait_for_work(thread, state);
            if (!run_pass(thread, state))
                break;
            gather_wait_set(thread, state);
        }
    }
    thread->sendWorkers = nullptr; // ended with the profile (Stream_Close_Profile)
    VLOG(0, "Stream_Process finish_thread\n");
    state.frame.reset();
    VLOG(0, "Stream_Process free input_bufferd\n");
    if (thread->wakeFd >= 0)
        close(thread->wakeFd);
    delete thread->inbox;
    delete thread;
    VLOG(0, "Stream_Process free tProfile\n");
    VLOG(0, "Stream_Process pthread_exit\n");
    return nullptr;
}

void Stream_Remove_ClientFromThread(ProfileThread *thread, ClientNode *client, int reason, const char *text)
{
    if (thread == nullptr || client == nullptr) {
        VLOG(kLogAlways, "Stream_Remove_ClientFromThread Error\n");
        return;
    }
    ClientNode **link = &thread->clients;
    while (*link != nullptr && *link != client)
        link = &(*link)->next;
    if (*link == nullptr) {
        // Not one of this thread's clients: freeing it here could free a record twice.
        VLOG(kLogAlways, "Stream_Remove_ClientFromThread: client %p not in profile %d\n", static_cast<void *>(client),
             thread->index);
        return;
    }
    SendWorkers::detach(client); // waits out a send to it under way
    VLOG(0, "client fd %d bye bye cause %s:%d\n", client->fd, text, reason);
    if (client->skippedFrames > 0)
        VLOG(1, "client fd %d: %llu frames skipped in all\n", client->fd,
             static_cast<unsigned long long>(client->skippedFrames));
    if (stream_tunnel_post_fd(client) > 0)
        VLOG(0, "clien post %d bye bye cause %s:%d\n", stream_tunnel_post_fd(client), text, reason);
    if (client->protocol != nullptr && client->protocol->Close_Client != nullptr)
        client->protocol->Close_Client(client);
    *link = client->next;
    --thread->clientCount;
    inbox_forget(thread, client);
    VLOG(kLogAlways, "Delete Client for Profile-%p : %d, clientNode(should NULL):%p\n", static_cast<void *>(thread),
         thread->clientCount, static_cast<void *>(*link));
    char peer[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &client->peer.sin_addr, peer, sizeof peer);
    STREAM_CONNLOG(kStreamLogConnection, "Client IP : %s , Port : %hu disconnected\n", peer,
                   ntohs(client->peer.sin_port));
    if (thread->pendingMulticast == client)
        thread->pendingMulticast = nullptr;
    Stream_Client_Free(client);
}

void Stream_Close_Profile(ProfileThread *thread)
{
    if (thread == nullptr) {
        VLOG(kLogAlways, "Null profile!\n");
        return;
    }
    if (thread->ptModifiedInfo != nullptr) {
        Stream_Profile_Update(thread);
        delete thread->ptModifiedInfo;
        thread->ptModifiedInfo = nullptr;
    }
    Stream_Send_Event(0, thread->profile->imageSource);
    if (thread->sendWorkers != nullptr)
        thread->sendWorkers->resize(0, thread->clients); // the clients are the thread's alone again
    inbox_adopt_all(thread); // clients still queued end with the others
    Stream_Remove_AllClients(thread);
    Stream_Clear_ThreadSlot(thread);
    if (thread->sourceData != nullptr) {
        VLOG(0, "Close stream source %p\n", thread->sourceData);
        if (thread->source != nullptr && thread->source->Close != nullptr)
            thread->source->Close(thread->sourceData);
        std::free(thread->sourceData);
        thread->sourceData = nullptr;
    }
    Stream_Audio_Close(thread);
    VLOG(0, "Close audio stream\n");
}

int Stream_Send_Event(int flag, int number)
{
    std::string path = camera_socket_path(kEventSocket);
    int fd = unix_socket_connect(path.c_str());
    if (fd <= 0)
        return -1;
    char text[64];
    int length = std::snprintf(text, sizeof text, "EVENT: EVT_TRIGGER_OP Type=T%d:%s", number, flag ? "/" : "\\");
    int written = static_cast<int>(send(fd, text, static_cast<std::size_t>(length), MSG_NOSIGNAL));
    close(fd);
    return written;
}

void Stream_Resend_Events()
{
    bool streaming[kStreamProfileMax] = {};
    int highest = -1;
    for (int i = 0; i < kStreamProfileMax; ++i) {
        std::lock_guard<std::mutex> lock(profileMutex[i]);
        ProfileThread *thread = g_profileThread[i];
        if (thread == nullptr || thread->profile == nullptr)
            continue;
        int image = thread->profile->imageSource;
        if (image < 0 || image >= kStreamProfileMax)
            continue;
        streaming[image] = true;
        highest = std::max(highest, image);
    }
    for (int number = 0; number <= highest; ++number)
        Stream_Send_Event(streaming[number] ? 1 : 0, number);
}
