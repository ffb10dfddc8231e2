// The life of one encoder client: it joins a profile with its first reply, sends control
// words that the encoder thread reads, gets every frame whole or skips to the next key
// frame, and is closed and removed by the profile's own thread.
#include "encoder_client.h"

#include "unix_socket.h"

#include "video_control.h"
#include "videod_clock.h"
#include "videod_encoder.h"
#include "video_request.h"
#include "camera_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kControlChunk = 127;
// Send time-out of every started client: a reader that stops cannot hold the encoder
// thread (and the locks it holds) for longer than this per send.
constexpr long kSendTimeoutUs = 500000;
// A client that leaves part of a frame unread this long is closed.
constexpr time_t kStalledClientSeconds = 10;

bool keep_rest(ClientInfo *client, const uint8_t *data, std::size_t size);

void handle_control_text(EncoderProfile *profile, ClientInfo *client, const char *text)
{
    void *p = static_cast<void *>(profile);
    void *c = static_cast<void *>(client);
    switch (video_control_word(text)) {
    case VideoControlWord::Quit:
        VLOG(0, "%p-%p Got QUIT\n", p, c);
        encoder_client_close(profile, client);
        break;
    case VideoControlWord::Stop:
        VLOG(0, "%p-%p Got STOP\n", p, c);
        if (client->bStart == 1) {
            client->bStart = 0;
            --profile->started_count;
        }
        break;
    case VideoControlWord::Start: {
        time_t now = videod_clock_seconds();
        if (client->bStart == 1) {
            VLOG(0, "%p-%p Got START, time: %d Started already!! ignore this MSG\n", p, c, static_cast<int>(now));
            break;
        }
        VLOG(0, "%p-%p Got START, time: %d\n", p, c, static_cast<int>(now));
        set_send_timeout(client->output_fd, 0, kSendTimeoutUs);
        client->bStart = 1;
        ++profile->started_count;
        profile->last_frame_time = now;
        break;
    }
    case VideoControlWord::Iframe:
        profile->force_key_frame = 1;
        client->wait_for_key = 1;
        break;
    case VideoControlWord::Codec: {
        VLOG(0, "%p-%p Got CODEC\n", p, c);
        char reply[1024];
        std::size_t length = video_codec_reply(reply, sizeof reply, profile->codec->name, profile->context);
        // The reply never waits for a reader that does not read (the pass holds the view
        // area's lock) and never cuts into a frame whose rest is still owed: then it is
        // dropped, and the client may ask again. What the socket does not take at once is
        // owed like the rest of a frame.
        if (length > 0 && client->rest == nullptr) {
            ssize_t n = send(client->output_fd, reply, length, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0 && static_cast<std::size_t>(n) < length)
                keep_rest(client, reinterpret_cast<const uint8_t *>(reply) + n, length - static_cast<std::size_t>(n));
        }
        break;
    }
    case VideoControlWord::None: {
        auto changed = std::make_unique<EncoderContext>(profile->context);
        if (video_control_live_tags(text, changed.get())) {
            delete profile->pending_options;
            profile->pending_options = changed.release();
        }
        break;
    }
    }
}

// Sends what the socket takes now, without waiting. Returns the bytes sent; *error is
// the errno that stopped it (EPIPE for a peer that is gone), 0 when everything went.
std::size_t send_now(int fd, const uint8_t *data, std::size_t size, int *error)
{
    std::size_t sent = 0;
    *error = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        *error = n == 0 ? EPIPE : errno;
        break;
    }
    return sent;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Keeps the unsent rest of a frame; it goes out before any later frame of this client.
bool keep_rest(ClientInfo *client, const uint8_t *data, std::size_t size)
{
    auto *copy = static_cast<uint8_t *>(std::malloc(size));
    if (copy == nullptr)
        return false;
    std::memcpy(copy, data, size);
    std::free(client->rest);
    client->rest = copy;
    client->rest_size = static_cast<uint32_t>(size);
    client->rest_offset = 0;
    client->rest_since = videod_clock_seconds();
    return true;
}

void drop_rest(ClientInfo *client)
{
    std::free(client->rest);
    client->rest = nullptr;
    client->rest_size = client->rest_offset = 0;
}

// Tries to finish a frame left half sent, without waiting. true when nothing is left;
// a single-snapshot client whose picture is then complete is closed.
bool flush_rest(EncoderProfile *profile, ClientInfo *client, bool *closed)
{
    if (client->rest == nullptr)
        return true;
    int error = 0;
    client->rest_offset += static_cast<uint32_t>(
        send_now(client->output_fd, client->rest + client->rest_offset, client->rest_size - client->rest_offset, &error));
    if (client->rest_offset == client->rest_size) {
        drop_rest(client);
        if (client->bSingle) {
            encoder_client_close(profile, client);
            *closed = true;
        }
        return true;
    }
    if (!would_block(error) || videod_clock_seconds() - client->rest_since > kStalledClientSeconds) {
        VLOG(0, "[Encoder] (%d) client stalled inside a frame, closing\n", client->output_fd);
        drop_rest(client);
        encoder_client_close(profile, client);
        *closed = true;
    }
    return false;
}

// Gives every started client with an unsent rest the chance to finish it.
} // namespace

bool encoder_clients_flush_rests(EncoderProfile *profile)
{
    bool closed = false;
    for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
        if (c->output_fd > 0 && c->rest != nullptr)
            flush_rest(profile, c, &closed);
    }
    return closed;
}

bool encoder_client_deliver(EncoderProfile *profile, ClientInfo *client, const ClientFrame &live,
                            const ClientFrame *snapshot, bool key)
{
    bool closed = false;
    if (client->output_fd > 0 && client->rest != nullptr) {
        if (!flush_rest(profile, client, &closed)) {
            // Still busy with an earlier frame: this one is skipped, so the next one it
            // gets must be a key frame.
            client->wait_for_key = 1;
            return closed;
        }
        if (client->output_fd <= 0)
            return closed; // its snapshot went out whole and it was closed
    }
    const ClientFrame *data = &live;
    bool is_snapshot = false;
    if (client->bSingle) {
        if (snapshot == nullptr) {
            if (profile->pending_snapshots == 0)
                profile->pending_snapshots = 1;
            VLOG(1, "Snapshot : Not encode ready...(%p, output_fd=%d, bStart=%d, bSingle=%d)\n",
                 static_cast<void *>(client), client->output_fd, client->bStart, client->bSingle);
            return closed;
        }
        data = snapshot;
        is_snapshot = true;
    }
    if (client->output_fd <= 0 || client->bStart != 1)
        return closed;
    if (client->wait_for_key && !key && !is_snapshot)
        return closed;

    int error = 0;
    std::size_t sent = send_now(client->output_fd, data->bytes, data->size, &error);
    if (sent == data->size) {
        client->wait_for_key = 0;
        if (is_snapshot) {
            VLOG(1, "dwSnapshot: %d %p\n\n", profile->pending_snapshots, static_cast<void *>(client));
            encoder_client_close(profile, client);
            closed = true;
        }
        return closed;
    }
    if (would_block(error) && sent == 0) {
        VLOG(0, "[Encoder] (%d) Error in Sending, no complete: %d (%s)\n", client->output_fd, error,
             std::strerror(error));
        client->wait_for_key = 1; // nothing of this frame went out: skip to a key frame
        return closed;
    }
    if (would_block(error) && keep_rest(client, data->bytes + sent, data->size - sent)) {
        client->wait_for_key = 0; // part went out: the rest follows before anything else
        return closed;
    }
    VLOG(0, "[Encoder] (%d) Error in Sending, errno: %d (%s)\n", client->output_fd, error, std::strerror(error));
    encoder_client_close(profile, client);
    closed = true;
    return closed;
}

void encoder_clients_read_controls(EncoderProfile *profile)
{
    std::vector<pollfd> fds;
    std::vector<ClientInfo *> owners;
    for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
        if (c->output_fd > 0) {
            fds.push_back({c->output_fd, POLLIN, 0});
            owners.push_back(c);
        }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0)
        return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        ClientInfo *client = owners[i];
        if (fds[i].revents == 0 || client->output_fd <= 0)
            continue;
        char text[kControlChunk + 1];
        ssize_t waiting = recv(client->output_fd, text, kControlChunk, MSG_PEEK | MSG_DONTWAIT);
        std::size_t want = waiting > 0 ? static_cast<std::size_t>(waiting) : kControlChunk;
        ssize_t n = recv(client->output_fd, text, want, MSG_DONTWAIT);
        if (n <= 0) {
            encoder_client_close(profile, client);
            continue;
        }
        text[n] = '\0';
        VLOG(1, "Recv from Client-%p : %s [%d]\n", static_cast<void *>(client), text, static_cast<int>(n));
        handle_control_text(profile, client, text);
    }
}


namespace {

void send_first_reply(const EncoderProfile &profile, const ClientInfo &client)
{
    if (client.bSilent || client.command_fd <= 0)
        return;
    const EncoderContext &context = profile.context;
    ssize_t ignored;
    if (context.config_size > 0 && context.config_size <= kCodecConfigMax)
        ignored = send(client.command_fd, context.config, context.config_size, MSG_NOSIGNAL);
    else
        ignored = send(client.command_fd, "none", 4, MSG_NOSIGNAL);
    (void)ignored;
}

void append_client(EncoderProfile *profile, ClientInfo *client)
{
    ClientInfo **link = &profile->clients;
    bool first = *link == nullptr;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = client;
    ++profile->view_area->total_clients;
    ++profile->client_count;
    if (client->bSingle) {
        // A snapshot client starts at once, with the same send time-out as START gives.
        set_send_timeout(client->output_fd, 0, kSendTimeoutUs);
        client->bStart = 1;
        ++profile->started_count;
        ++profile->pending_snapshots;
    }
    VLOG(1, "Add Client for Profile-%p\n", static_cast<void *>(profile));
    VLOG(1, "Add ClientInfo-%d: %p, fd: %d\n", first ? 1 : 2, static_cast<void *>(client), client->output_fd);
    VLOG(0, "add fd-%d\n", client->output_fd);
    VLOG(0, "[Add] Profile Client: %d, Total Client: %d, snap=%d\n", profile->client_count,
         profile->view_area->total_clients.load(), client->snap);
}

} // namespace

void encoder_client_join(EncoderProfile *profile, ClientInfo *client, const InitOpt &opt)
{
    const VideoStreamOpt &settings = opt.stream;
    client->command_fd = opt.fd;
    bool named_socket = settings.socket[0] != '\0';
    if (named_socket)
        std::snprintf(client->socket_name, sizeof client->socket_name, "%s", settings.socket);
    else
        client->output_fd = opt.fd;
    VLOG(1, "bSilent mode=%d\n", client->bSilent);
    send_first_reply(*profile, *client);
    client->bSingle = settings.single;
    client->snap = settings.snap;
    if (named_socket) {
        // Nothing is ever sent to a named socket: the client has its reply and leaves
        // at once instead of keeping the profile alive without being read.
        close(client->command_fd);
        encoder_client_free(client);
        return;
    }
    append_client(profile, client);
}

void encoder_client_free(ClientInfo *client)
{
    std::free(client->rest);
    delete client;
}


void encoder_client_close(EncoderProfile *profile, ClientInfo *client)
{
    if (client->output_fd > 0) {
        VLOG(3, "Close ClientInfo-%p fd: %d\n", static_cast<void *>(client), client->output_fd);
        close(client->output_fd);
    }
    client->output_fd = 0;
    if (client->bStart == 1) {
        client->bStart = 0;
        --profile->started_count;
    }
    profile->remove_flag = 1;
}

void encoder_clients_close_all(EncoderProfile *profile)
{
    for (ClientInfo *c = profile->clients; c != nullptr; c = c->next)
        encoder_client_close(profile, c);
}

void encoder_clients_remove(EncoderProfile *profile, bool all)
{
    ClientInfo **link = &profile->clients;
    while (*link != nullptr) {
        ClientInfo *client = *link;
        if (client->output_fd > 0 && !all) {
            link = &client->next;
            continue;
        }
        encoder_client_close(profile, client);
        *link = client->next;
        VLOG(3, "%d Free ClientInfo: %p\n", link == &profile->clients ? 1 : 2, static_cast<void *>(client));
        encoder_client_free(client);
        --profile->view_area->total_clients;
        --profile->client_count;
        VLOG(0, "[DEL] Profile client: %d, Total Client: %d\n", profile->client_count,
             profile->view_area->total_clients.load());
    }
}

