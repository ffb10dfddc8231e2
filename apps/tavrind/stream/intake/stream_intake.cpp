/*
 * Runs the intake: one thread that accepts connections, gathers the text of their first request
 * and passes each client on to the thread of the profile it asks for. Stream_Server_Loop drives
 * it; every pass does pending reload, reopen and hand-over work, polls, and then reads and judges
 * each slot. A client waits in servers[0].slots and is owned there until it is attached, which
 * empties the slot, or closed, which also frees the record. Request handling holds
 * g_streamConfigMutex and takes profileMutex[index] inside it, the same order as the hand-over
 * intake, and that order must stay.
 */
#include "stream_intake.h"

#include "common.h"
#include "fdipc.h"
#include "stream_state.h"
#include "stream_clock.h"
#include "stream_ipfilter.h"
#include "stream_log.h"
#include "stream_route.h"
#include "stream_profile.h"
#include "stream_server.h"
#include "stream_client.h"
#include "stream_handover.h"
#include "stream_playback_intake.h"
#include "stream_playback_tunnel.h"
#include "stream_start.h"
#include "unix_socket.h"
#include "unique_fd.h"

#include "camera_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

namespace {

// Longest wait of one poll. It also bounds how long a quiet loop takes to notice the stop flag, a
// pending reload, or an expired idle or piece limit, none of which wakes the poll.
constexpr int kPassMs = 250;
// How long the listener rests when the process is out of descriptors.
constexpr int64_t kAcceptPauseMs = 200;
constexpr int kReopenRetryMs = 1000;
constexpr int kSendBufferSize = 51200;

// The result points into the caller's buffer, so it is valid only as long as that buffer; an
// address that cannot be written gives an empty string.
const char *peer_text(const ClientNode &client, char (&buf)[INET_ADDRSTRLEN])
{
    if (inet_ntop(AF_INET, &client.peer.sin_addr, buf, sizeof buf) == nullptr)
        buf[0] = '\0';
    return buf;
}

// Gives null for a missing table, an index out of range and an empty slot alike, so callers need a
// single test.
ClientNode *slot_client(StreamInfo *info, int slot)
{
    StreamServer &server = info->servers[0];
    if (server.slots == nullptr || slot < 0 || slot >= server.slotCount)
        return nullptr;
    return server.slots[slot];
}

// Opens the server again when its port changed or its listening socket is closed. The
// new socket is opened before the old one is closed: a port that cannot be bound leaves
// the old one serving, and the open is tried again a second later.
void reopen_if_needed(StreamInfo *info, int64_t now)
{
    StreamServer &server = info->servers[0];
    std::lock_guard<std::mutex> config(g_streamConfigMutex);
    // Nothing to do while the server is disabled, while its socket is open and no reopen was asked
    // for, or until the retry time of a failed open has come.
    if (!server.enabled || (!server.reopen && server.listenFd > 0) || now < server.nextReopenMs)
        return;
    // A reopen request with an unchanged port is dropped here, so the waiting clients keep their
    // connections.
    if (server.listenFd > 0 && server.boundPort == server.port) {
        server.reopen = 0;
        return;
    }
    // Only transport 1 is opened; another value takes the failure path below and is tried again
    // after kReopenRetryMs.
    int fd = server.transport == 1 ? tcp_open(server.port) : -1;
    if (fd < 0) {
        VLOG(0, "Open Stream Port %d fail\n", server.port);
        server.nextReopenMs = now + kReopenRetryMs;
        return;
    }
    // Only clients still waiting in the slots are closed. Those already attached to a profile
    // thread have left the table and are not reached from here.
    Stream_Close_All_Clients(info);
    Stream_Server_Close(&server);
    server.listenFd = fd;
    server.boundPort = server.port;
    server.reopen = 0;
    VLOG(kLogAlways, "Stream type %d, reopen OK\n", server.type);
}

// Takes one connection per call. Further ones stay in the kernel's queue and keep the listener
// readable, so the next poll returns at once for them.
void accept_clients(StreamInfo *info, int64_t now)
{
    StreamServer &server = info->servers[0];
    char local[kLocalAddressSize];
    // Stream_Accept_Client also returns -1 for a peer the IP filter refuses, where accept4 itself
    // succeeded. Without the reset, an EMFILE left from an earlier call could then pause the
    // listener for no reason.
    errno = 0;
    int fd = Stream_Accept_Client(&server, local, sizeof local);
    if (fd <= 0) {
        VLOG(kLogAlways, "conn_type=%d stream_fd=%d, no accept client\n", server.type, server.listenFd);
        // Out of descriptors the connection stays queued and the listener stays readable:
        // polling it again at once would spin until a descriptor is free.
        if (errno == EMFILE || errno == ENFILE)
            server.acceptPausedUntilMs = now + kAcceptPauseMs;
        return;
    }
    // Closes the descriptor on the early return below: Stream_New_Client leaves it with the caller
    // whenever it fails.
    UniqueFd accepted(fd);
    if (Stream_New_Client(info, &server, fd, local) != 0)
        return;
    accepted.release(); // the client record owns it now
    // Stream_New_Client stamped the record with a clock reading later than this pass's now.
    // Setting it back to now keeps the differences taken later in the pass from going below zero.
    for (int i = 0; i < server.slotCount; ++i) {
        if (server.slots[i] != nullptr && server.slots[i]->fd == fd)
            server.slots[i]->idleSinceMs = now;
    }
    VLOG(kLogAlways, "conn_type=%d stream_fd=%d, accept new client_fd=%d\n", server.type, server.listenFd, fd);
}

// Connections of one source address that may wait in the intake at once: a share of the
// table, so that one host's connections that never make a request cannot fill it.
int per_address_limit(const StreamServer &server) { return std::max(4, server.slotCount / 2); }

// True when the new connection's source address holds fewer waiting connections than its
// share of the table.
bool intake_admits_peer(const StreamServer &server, int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // A peer whose address cannot be read cannot be counted, so it is let through to the slot
    // search.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return true;
    // Only clients still in the table count, not those already attached to a profile. With 20
    // slots the limit is max(4, 10) = 10, so an address holding 10 is refused its eleventh; with 6
    // slots it is max(4, 3) = 4.
    int held = 0;
    for (int i = 0; i < server.slotCount; ++i) {
        const ClientNode *c = server.slots[i];
        held += c != nullptr && c->peer.sin_addr.s_addr == peer.sin_addr.s_addr ? 1 : 0;
    }
    if (held < per_address_limit(server))
        return true;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    VLOG(kLogAlways, "%s holds %d connections without a request: one more refused\n", text, held);
    return false;
}

// A full table makes room for a new connection: the one that has waited longest for its
// request is closed (its idle limit would end it anyway). Its slot, or -1.
int make_room(StreamInfo *info, StreamServer &server)
{
    // The smallest idleSinceMs wins; on a tie the strict comparison keeps the lower slot. The
    // index stays -1 only when no slot is occupied, as in a table of size 0.
    int oldest = -1;
    for (int i = 0; i < server.slotCount; ++i) {
        if (server.slots[i] != nullptr && (oldest < 0 || server.slots[i]->idleSinceMs < server.slots[oldest]->idleSinceMs))
            oldest = i;
    }
    if (oldest < 0)
        return -1;
    char peer[INET_ADDRSTRLEN];
    VLOG(kLogAlways, "intake full: client %s waiting longest is closed\n", peer_text(*server.slots[oldest], peer));
    // Closing empties the slot, so the caller can store the new client in it directly.
    Stream_Close_Client(info, oldest);
    return oldest;
}

// A request is complete at its blank line or when the buffer is full. The second case matters
// because a request too long for the buffer could otherwise never be finished and would only run
// into the time limits.
bool request_complete(const ClientNode &client)
{
    return client.collected >= kRequestBufferSize - 1 ||
           std::string_view(client.request, client.collected).find("\r\n\r\n") != std::string_view::npos;
}

} // namespace

// Decides from times alone and changes nothing. Once bytes have arrived the idle limit no longer
// applies: the text is handled when complete, after a pause of pieceGapMs, or requestDeadlineMs
// after its first piece. Say the gap is 500 and the deadline 5000: a piece every 400 ms never
// trips the gap, but at 5000 ms the text is handled as it stands. With nothing collected, only
// idleMs counts, and it leads to Evict.
IntakeVerdict stream_intake_verdict(const ClientNode &client, bool complete, int64_t now,
                                    const StreamIntakeLimits &limits)
{
    if (client.collected > 0) {
        if (complete || now - client.lastPieceMs >= limits.pieceGapMs ||
            now - client.requestStartMs >= limits.requestDeadlineMs)
            return IntakeVerdict::Handle;
        return IntakeVerdict::Wait;
    }
    return now - client.idleSinceMs >= limits.idleMs ? IntakeVerdict::Evict : IntakeVerdict::Wait;
}

// Returns a descriptor the caller owns, or -1. From the accept on, UniqueFd holds it, so a refusal
// by the filter or a failed option closes it.
int Stream_Accept_Client(StreamServer *server, char *buf, std::size_t size)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // SOCK_CLOEXEC sets close-on-exec in the same step as the accept, so a program started from
    // another thread at that moment cannot inherit the connection.
    int fd = accept4(server->listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (fd <= 0)
        return -1;
    UniqueFd accepted(fd);
    JCOMM_bind_ifa(fd, buf, static_cast<int>(size));
    if (!stream_ip_filter_admits(Stream_IP_Filter(&peer))) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        STREAM_CONNLOG(kStreamLogConnection, "IP blocked: %s\n", text);
        return -1;
    }
    if (server->transport == 1) {
        set_nodelay(fd);
        // The loop serves all its clients from one thread, so a recv that blocked on one of them
        // would hold up the rest.
        if (set_nonblocking(fd) != 0) {
            VLOG(kLogAlways, "Set non-block Error\n");
            return -1;
        }
        set_send_buffer_size(fd, kSendBufferSize);
    }
    return accepted.release();
}

// On 0 the new record in the slot owns the descriptor; on -1 it is still the caller's to close.
int Stream_New_Client(StreamInfo *info, StreamServer *server, int fd, const char *local_address)
{
    int slot = -1;
    for (int i = 0; server->slots != nullptr && i < server->slotCount; ++i) {
        if (server->slots[i] == nullptr) {
            slot = i;
            break;
        }
    }
    // The address check comes before make_room, so a source already at its share is refused
    // without pushing out another waiting client.
    if (server->slots == nullptr || !intake_admits_peer(*server, fd))
        return -1;
    if (slot < 0)
        slot = make_room(info, *server);
    if (slot < 0)
        return -1;
    ClientNode *client = Stream_Client_New(info, fd);
    if (client == nullptr) {
        STREAM_CONNLOG(kStreamLogError, "Malloc for New client Fail\n");
        return -1;
    }
    // Sends the first handled request through protocol detection; later requests on this
    // connection start from the state the earlier one left.
    client->state = CLIENT_CONNECTION_UNKNOWN;
    client->serverIndex = server->type;
    client->videoUnderWay = 0;
    std::snprintf(client->localAddress, sizeof client->localAddress, "%s", local_address ? local_address : "");
    client->skipParameterSets = 1;
    // No profile is chosen until a request has been routed; Stream_Attach_Client refuses a client
    // that still has -1.
    client->requestedProfile = -1;
    client->idleSinceMs = stream_now_ms();
    server->slots[slot] = client;
    return 0;
}

// Returns 1 when the request is complete, 0 when more is needed and -1 when the connection has
// ended or failed. It does not free the client: it sets the error state, and Stream_Handle_Client
// then closes it.
int Stream_Read_Request(ClientNode *client, int64_t now)
{
    // One byte is kept back for the terminating NUL written below.
    int room = kRequestBufferSize - 1 - client->collected;
    ssize_t got = room > 0 ? recv(client->fd, client->request + client->collected, room, 0) : 0;
    // Nothing to read is no failure. The answer then rests on what the buffer already holds.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return request_complete(*client) ? 1 : 0;
    // A recv result of 0 means the peer has closed its side.
    if (got <= 0) {
        if (got < 0)
            VLOG(kLogAlways, "fail to recv data, ret=%d, %s\n", static_cast<int>(got), std::strerror(errno));
        client->state = CLIENT_CONNECTION_ERROR;
        return -1;
    }
    // The deadline runs from the first piece only, so this test must come before collected grows.
    // lastPieceMs moves with every piece instead.
    if (client->collected == 0)
        client->requestStartMs = now;
    client->lastPieceMs = now;
    client->collected += static_cast<int>(got);
    client->request[client->collected] = '\0';
    return request_complete(*client) ? 1 : 0;
}

// A parser's failure is logged but not returned. What happens to the client next depends on the
// state the parser leaves in the record.
int Stream_Parse_Request(StreamInfo *, ClientNode *client)
{
    StreamProtocol *protocol = client->protocol;
    if (protocol != nullptr && protocol->Parse_Request != nullptr && protocol->Parse_Request(client) != 0)
        VLOG(kLogAlways, "Protocol %s Parse_Request Fail\n", protocol->name);
    return 0;
}

// Returns 0 when a profile thread has taken the client, kProfileRestarting when the request should
// be tried again later, and -1 when it is refused. In the last two cases the record still belongs
// to the intake.
int Stream_Attach_Client(StreamInfo *info, ClientNode *client)
{
    if (client == nullptr || client->requestedProfile < 0 || client->requestedProfile >= kStreamProfileMax)
        return -1;
    int total = g_streamTotalClients.load();
    VLOG(kLogAlways, "Clients=%d\n", total);
    if (total >= info->servers[client->serverIndex].slotCount) {
        STREAM_CONNLOG(kStreamLogConnection, "Maximum accept clients: %d\n", total);
        return -1;
    }
    if (std::strstr(client->request, "User-Agent: LibVLC/") != nullptr) {
        client->skipParameterSets = 0;
        VLOG(kLogAlways, "noskip sps/pps header for I frame\n");
    }
    int index = client->requestedProfile;
    VLOG(2, "profileIndex = %d\n", index);
    VLOG(0, "mutex lock(%d)\n", index);
    // Held from the lookup to the add or start, so two clients asking for an idle profile cannot
    // both find it without a thread and start it twice.
    std::lock_guard<std::mutex> lock(profileMutex[index]);
    // Once attached the record belongs to the profile thread, which may free it as soon
    // as the mutex is released: its state is set while the intake still owns it.
    client->state = CLIENT_CONNECTION_STREAM_READY;
    int result = 0;
    if (ProfileThread *thread = g_profileThread[index];
        thread != nullptr && (thread->ptModifiedInfo != nullptr || thread->profile->restart)) {
        // The client was not attached after all, so the ready state set above is taken back.
        client->state = CLIENT_CONNECTION_STREAM;
        VLOG(kLogAlways, "profile %d restarts: client waits for it\n", index);
        result = kProfileRestarting;
    } else if (thread != nullptr) {
        stream_log_connected(client);
        Stream_Add_ClientToThread(thread, client);
    } else if (Stream_Start(index, client) != 0) {
        // A failed start leaves the client with the intake, and the -1 makes Stream_Handle_Client
        // close it.
        client->state = CLIENT_CONNECTION_STREAM;
        result = -1;
    }
    VLOG(0, "mutex unlock(%d)\n", index);
    return result;
}

// Steps the client through its states until one pass leaves the state unchanged. A first request
// for a live profile goes UNKNOWN, MESSAGE_READY, STREAM and is attached within this one call.
// When no protocol matches, or a parser leaves the state alone, the loop ends and the client stays
// in its slot for more input.
void Stream_Handle_Client(StreamInfo *info, int slot)
{
    ClientNode *client = slot_client(info, slot);
    if (client == nullptr)
        return;
    for (int previous = -1; client->state != previous && client->state != CLIENT_CONNECTION_ERROR;) {
        previous = client->state;
        switch (client->state) {
        case CLIENT_CONNECTION_UNKNOWN:
            VLOG(0, "CLIENT_CONNECTION_UNKNOWN\n");
            // The length comes from requestLength because the loop has already set collected back
            // to 0; the clamp keeps the view inside the buffer.
            client->protocol = get_protocol_of(std::string_view(
                client->request, static_cast<std::size_t>(std::clamp(client->requestLength, 0, kRequestBufferSize - 1))));
            if (client->protocol != nullptr)
                client->state = CLIENT_CONNECTION_MESSAGE_READY;
            break;
        case CLIENT_CONNECTION_MESSAGE_READY:
            VLOG(0, "CLIENT_CONNECTION_MESSAGE_READY\n");
            // A request that names a profile goes straight on to be attached; one that names none
            // goes to the protocol's own parser.
            client->requestedProfile = Stream_Get_ProfileIndex(info, client->request);
            if (client->requestedProfile < 0)
                Stream_Parse_Request(info, client);
            else
                client->state = CLIENT_CONNECTION_STREAM;
            break;
        case CLIENT_CONNECTION_STREAM:
            VLOG(0, "CLIENT_CONNECTION_STREAM\n");
            // Playback requests go through their own step, which is given Stream_Attach_Client as
            // a callback. Its result is read in the same way, with kPlaybackLoginWanted as an
            // additional outcome.
            if (int attached = client->requestedProfile == kPlaybackProfileIndex ? Stream_Attach_Playback(info, client, Stream_Attach_Client)
                                                                                 : Stream_Attach_Client(info, client);
                attached == 0) {
                // The profile thread owns the record now: it is not touched again.
                Stream_Release_Client(info, slot);
                VLOG(0, "CLIENT_CONNECTION_STREAM_READY\n");
                return;
            } else if (attached == kPlaybackLoginWanted) {
                client->state = CLIENT_CONNECTION_MESSAGE_READY; // answered 401: waits for the retry
                return;
            } else if (attached == kProfileRestarting) {
                // The request is handled again on the next pass of the intake, routed anew.
                client->state = CLIENT_CONNECTION_MESSAGE_READY;
                // Makes the text count as collected but not yet handled. A complete 300-byte
                // request gets collected = 300, so the next pass finds it complete and handles it
                // again without a new byte from the socket.
                client->collected = client->requestLength;
                return;
            }
            // Any other result is a refusal; the state change ends the loop and the client is
            // closed below.
            client->state = CLIENT_CONNECTION_ERROR;
            break;
        default:
            break;
        }
    }
    if (client->state == CLIENT_CONNECTION_ERROR) {
        VLOG(kLogAlways, "CLIENT_CONNECTION_ERROR\n");
        Stream_Close_Client(info, slot);
    }
}

// Empties the slot without freeing the record, for a client that now belongs to a profile thread.
// Stream_Close_Client is the counterpart that frees it too.
int Stream_Release_Client(StreamInfo *info, int slot)
{
    if (slot_client(info, slot) == nullptr)
        return -1;
    info->servers[0].slots[slot] = nullptr;
    return 0;
}

int Stream_Close_Client(StreamInfo *info, int slot)
{
    ClientNode *client = slot_client(info, slot);
    if (client == nullptr)
        return -1;
    // The slot is emptied before the record is freed, so the table does not point to freed memory.
    info->servers[0].slots[slot] = nullptr;
    Stream_Client_Free(client);
    return 0;
}

void Stream_Close_All_Clients(StreamInfo *info)
{
    for (int i = 0; i < info->servers[0].slotCount; ++i)
        Stream_Close_Client(info, i);
}

// The clients must go before the table that lists them. With slotCount at 0, later walks over the
// slots do nothing and slot_client gives null.
void Stream_Destroy_Clients(StreamInfo *info)
{
    Stream_Close_All_Clients(info);
    stream_held_tunnels_close_all();
    delete[] info->servers[0].slots;
    info->servers[0].slots = nullptr;
    info->servers[0].slotCount = 0;
}

int Stream_Server_Loop(StreamInfo *info)
{
    VLOG(kLogAlways, "profileMutex init!\n");
    StreamServer &server = info->servers[0];
    std::vector<pollfd> polled;
    // Two more marks are in use: -2 for the hand-over socket and -3 for held tunnels. Each entry
    // must stand at the same index as its pollfd.
    std::vector<int> polled_slot; // slot of each polled client; -1 for the listening socket
    // The flag is read atomically, so another thread can set it while the loop runs.
    while (std::atomic_ref<int32_t>(info->stop).load() == 0) {
        int64_t now = stream_now_ms();
        // The exchange clears the flag as it reads it, so a request made during the reload stays
        // pending for the next pass.
        if (g_streamReloadPending.exchange(0) != 0)
            Stream_Reload();
        reopen_if_needed(info, now);
        Stream_Handover_Process(&info->handover);

        // Built anew after the reopen and hand-over steps, because those can close clients or
        // replace the listening socket.
        polled.clear();
        polled_slot.clear();
        if (server.listenFd > 0 && now >= server.acceptPausedUntilMs) {
            polled.push_back({server.listenFd, POLLIN, 0});
            polled_slot.push_back(-1);
        }
        if (info->handover.fd > 0) {
            // A hand-over wakes the loop; it is taken by the next pass's hand-over step.
            polled.push_back({info->handover.fd, POLLIN, 0});
            polled_slot.push_back(-2);
        }
        // A true result makes the poll below return at once instead of waiting, as the sockets may
        // have nothing new to report.
        bool held_text_waiting = stream_held_tunnels_poll_set(polled);
        // The call above may append any number of entries, so the marks are filled up to the same
        // length. With a listener, a hand-over socket and two held tunnels they read -1, -2, -3,
        // -3, and the slots follow.
        polled_slot.resize(polled.size(), -3); // held tunnels: served after every poll
        for (int i = 0; i < server.slotCount; ++i) {
            if (server.slots[i] != nullptr && server.slots[i]->fd > 0) {
                polled.push_back({server.slots[i]->fd, POLLIN, 0});
                polled_slot.push_back(i);
            }
        }
        int ready = poll(polled.data(), polled.size(), held_text_waiting ? 0 : kPassMs);
        // A signal only cuts the wait short: the pass goes on with no socket marked readable.
        // Another error ends the loop, and the cleanup after it still runs.
        if (ready < 0 && errno != EINTR) {
            VLOG(kLogAlways, "poll: %s\n", std::strerror(errno));
            break;
        }
        // Read again because the poll may have slept for up to kPassMs, and the limits below are
        // measured against this time.
        now = stream_now_ms();
        StreamIntakeLimits limits;
        {
            // Copied under the mutex so that the whole pass works with one consistent set of
            // limits and need not hold the lock while reading clients.
            std::lock_guard<std::mutex> config(g_streamConfigMutex);
            limits = info->limits;
        }

        {
            std::lock_guard<std::mutex> config(g_streamConfigMutex); // as for the hand-over intake
            stream_held_tunnels_serve(info, now, limits.idleMs);
        }

        std::vector<bool> readable(server.slotCount, false);
        for (std::size_t k = 0; ready > 0 && k < polled.size(); ++k) {
            // A hang-up or error counts as readable too, so that the following recv reports it and
            // the client is closed.
            if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            // The listener is the first entry when polled, so this runs before any slot is marked.
            // If make_room then reuses a polled slot, the newcomer may inherit its mark; its
            // non-blocking recv finds no data and it simply waits.
            if (polled_slot[k] == -1)
                accept_clients(info, now);
            else if (polled_slot[k] == -2 || polled_slot[k] == -3)
                continue;
            else
                readable[polled_slot[k]] = true;
        }

        for (int i = 0; i < server.slotCount; ++i) {
            ClientNode *client = server.slots[i];
            if (client == nullptr)
                continue;
            // Judged without reading first, since a request put back for a restarting profile can
            // be complete although its socket is silent.
            bool complete = request_complete(*client);
            if (i < static_cast<int>(readable.size()) && readable[i]) {
                int read = Stream_Read_Request(client, now);
                if (read < 0) {
                    Stream_Handle_Client(info, i); // closes the failed client
                    continue;
                }
                complete = read > 0;
            }
            IntakeVerdict verdict = stream_intake_verdict(*client, complete, now, limits);
            // Bytes that never form a request of a known protocol are no activity: once the
            // idle limit has passed since the last real request, such a client is closed
            // rather than handled, however often it sends.
            if (verdict == IntakeVerdict::Handle && get_protocol(client->request) == nullptr &&
                now - client->idleSinceMs >= limits.idleMs)
                verdict = IntakeVerdict::Evict;
            switch (verdict) {
            case IntakeVerdict::Wait:
                break;
            case IntakeVerdict::Evict: {
                char peer[INET_ADDRSTRLEN];
                VLOG(kLogAlways, "client %s sent no request in %d ms: closed\n", peer_text(*client, peer),
                     limits.idleMs);
                Stream_Close_Client(info, i);
                break;
            }
            case IntakeVerdict::Handle: {
                // The count moves to requestLength and collected starts at 0, so the next piece
                // begins a new request and this one is not handled twice. It must come before
                // Stream_Handle_Client, which may restore collected.
                client->requestLength = client->collected;
                client->collected = 0;
                // Only a request of a known protocol counts as activity: bytes that never
                // form one must not keep a slot of the intake for ever.
                if (get_protocol(client->request) != nullptr)
                    client->idleSinceMs = now;
                VLOG(1, "recv client data len=%d\n%s\n", client->requestLength,
                     stream_mask_credentials(client->request).c_str());
                std::lock_guard<std::mutex> config(g_streamConfigMutex);
                Stream_Handle_Client(info, i);
                break;
            }
            }
        }
    }
    // Reached after a stop as well as after a poll error, so waiting clients and held tunnels are
    // closed either way.
    Stream_Destroy_Clients(info);
    return 0;
}
