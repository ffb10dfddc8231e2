// The encoder thread of one profile: reads its clients' control words, encodes when the
// frame-rate gate admits a pass, and writes every frame behind a MediaPacketHeader to each
// started client. A frame reaches a client whole or not at all, so the reader stays in
// step. Sends never wait (the pass holds the view area's and the profile's locks): what a
// socket does not take at once is kept as the client's unsent rest and goes out on later
// passes, and a client still busy with it when the next frame comes skips to the next key
// frame, so one slow reader never slows the others. Between passes the thread waits with
// no lock held: on the encoder's descriptor for the next frame, on its clients' control
// words and on the sockets that owe a rest.
#include "media_packet_header.h"
#include "unix_socket.h"

#include "video_control.h"
#include "videocomm.h"
#include "videod_clock.h"
#include "videod_encoder.h"
#include "view_area_eptz.h"
#include "camera_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kControlChunk = 127;
constexpr long kSendTimeoutUs = 500000;
constexpr time_t kNoVideoSeconds = 10;
// A client that leaves part of a frame unread this long is closed.
constexpr time_t kStalledClientSeconds = 10;
constexpr int kSnapshotRetries = 3;
// An encoder that gives no frame for this long has stopped: the profile ends.
constexpr auto kFrameWaitLimit = std::chrono::seconds(2);

bool keep_rest(ClientInfo *client, const uint8_t *data, std::size_t size);

struct FrameBuffer {
    std::vector<uint8_t> bytes; // header + payload; grows, never shrinks
    std::size_t size = 0;

    void fill(const MediaPacketHeader &header, const uint8_t *payload, uint32_t payload_size)
    {
        size = kMediaPacketHeaderSize + payload_size;
        if (bytes.size() < size)
            bytes.resize(size);
        media_packet_header_encode(header, std::span<uint8_t, kMediaPacketHeaderSize>(bytes.data(), kMediaPacketHeaderSize));
        if (payload_size > 0)
            std::memcpy(bytes.data() + kMediaPacketHeaderSize, payload, payload_size);
    }
};

struct PassState {
    bool removal = false;
    int key = 0;
    bool snapshot_ready = false;
    int frame_fd = -1; // the encoder's descriptor, when the pass found no frame waiting
};

// Waiting for the encoder's next frame, on its descriptor, outside the locks.
struct FrameWait {
    bool waiting = false;
    std::chrono::steady_clock::time_point since;
};

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Whether GetBuffer may be called now: a codec with a descriptor only when a frame waits
// there (GetBuffer then returns at once). Otherwise the pass leaves the descriptor in
// `pass.frame_fd` for the wait after it; *stalled when the encoder gave nothing in time.
bool frame_due(EncoderProfile *profile, FrameWait &wait, PassState &pass, bool *stalled)
{
    *stalled = false;
    EncoderCodec *codec = profile->codec;
    int fd = codec->FrameFd != nullptr ? codec->FrameFd(&profile->context) : -1;
    if (fd < 0 || readable(fd)) {
        wait.waiting = false;
        return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (!wait.waiting) {
        wait.waiting = true;
        wait.since = now;
    }
    if (now - wait.since >= kFrameWaitLimit) {
        VLOG(kLogAlways, "%s: no frame from the encoder in 2 s(%d)\n", codec->name, fd);
        *stalled = true;
        return false;
    }
    pass.frame_fd = fd;
    return false;
}

// Between passes, with no lock held: wakes on a frame of the encoder, a control word or
// hang-up of a client, a socket that can take more of an owed rest, or the time-out.
// Only this thread closes its clients' outputs, so the descriptors stay valid here.
void wait_between_passes(std::vector<pollfd> &fds, int timeout_ms)
{
    if (fds.empty()) {
        if (timeout_ms > 0)
            usleep(static_cast<useconds_t>(timeout_ms) * 1000);
        return;
    }
    poll(fds.data(), fds.size(), timeout_ms);
}

void handle_control_text(EncoderProfile *profile, ClientInfo *client, const char *text)
{
    void *p = static_cast<void *>(profile);
    void *c = static_cast<void *>(client);
    switch (video_control_word(text)) {
    case VideoControlWord::Quit:
        VLOG(0, "%p-%p Got QUIT\n", p, c);
        videod_encoder_close_output(profile, client);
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
bool flush_rest(EncoderProfile *profile, ClientInfo *client, PassState &pass)
{
    if (client->rest == nullptr)
        return true;
    int error = 0;
    client->rest_offset += static_cast<uint32_t>(
        send_now(client->output_fd, client->rest + client->rest_offset, client->rest_size - client->rest_offset, &error));
    if (client->rest_offset == client->rest_size) {
        drop_rest(client);
        if (client->bSingle) {
            videod_encoder_close_output(profile, client);
            pass.removal = true;
        }
        return true;
    }
    if (!would_block(error) || videod_clock_seconds() - client->rest_since > kStalledClientSeconds) {
        VLOG(0, "[Encoder] (%d) client stalled inside a frame, closing\n", client->output_fd);
        drop_rest(client);
        videod_encoder_close_output(profile, client);
        pass.removal = true;
    }
    return false;
}

// Gives every started client with an unsent rest the chance to finish it.
void flush_rests(EncoderProfile *profile, PassState &pass)
{
    for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
        if (c->output_fd > 0 && c->rest != nullptr)
            flush_rest(profile, c, pass);
    }
}

void deliver(EncoderProfile *profile, ClientInfo *client, const FrameBuffer &live, const FrameBuffer &snapshot,
             PassState &pass)
{
    if (client->output_fd > 0 && client->rest != nullptr) {
        if (!flush_rest(profile, client, pass)) {
            // Still busy with an earlier frame: this one is skipped, so the next one it
            // gets must be a key frame.
            client->wait_for_key = 1;
            return;
        }
        if (client->output_fd <= 0)
            return; // its snapshot went out whole and it was closed
    }
    const FrameBuffer *data = &live;
    bool is_snapshot = false;
    if (client->bSingle) {
        if (!pass.snapshot_ready) {
            if (profile->pending_snapshots == 0)
                profile->pending_snapshots = 1;
            VLOG(1, "Snapshot : Not encode ready...(%p, output_fd=%d, bStart=%d, bSingle=%d)\n",
                 static_cast<void *>(client), client->output_fd, client->bStart, client->bSingle);
            return;
        }
        data = &snapshot;
        is_snapshot = true;
    }
    if (client->output_fd <= 0 || client->bStart != 1)
        return;
    if (client->wait_for_key && !pass.key && !is_snapshot)
        return;

    int error = 0;
    std::size_t sent = send_now(client->output_fd, data->bytes.data(), data->size, &error);
    if (sent == data->size) {
        client->wait_for_key = 0;
        if (is_snapshot) {
            VLOG(1, "dwSnapshot: %d %p\n\n", profile->pending_snapshots, static_cast<void *>(client));
            videod_encoder_close_output(profile, client);
            pass.removal = true;
        }
        return;
    }
    if (would_block(error) && sent == 0) {
        VLOG(0, "[Encoder] (%d) Error in Sending, no complete: %d (%s)\n", client->output_fd, error,
             std::strerror(error));
        client->wait_for_key = 1; // nothing of this frame went out: skip to a key frame
        return;
    }
    if (would_block(error) && keep_rest(client, data->bytes.data() + sent, data->size - sent)) {
        client->wait_for_key = 0; // part went out: the rest follows before anything else
        return;
    }
    VLOG(0, "[Encoder] (%d) Error in Sending, errno: %d (%s)\n", client->output_fd, error, std::strerror(error));
    videod_encoder_close_output(profile, client);
    pass.removal = true;
}

// Takes the pending snapshot. A failed one is not delivered: the next pass tries again,
// and after a few failures the waiting snapshot clients are closed without data.
bool take_snapshot(EncoderProfile *profile, FrameBuffer &snapshot, PassState &pass)
{
    EncoderContext &context = profile->context;
    VLOG(1, "DBG : %d\n", profile->pending_snapshots);
    if (profile->codec->Snapshot(&context, context.snapshot_quality) != 0) {
        if (++profile->snapshot_failures >= kSnapshotRetries) {
            profile->snapshot_failures = 0;
            profile->pending_snapshots = 0;
            for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
                if (c->bSingle)
                    videod_encoder_close_output(profile, c);
            }
            pass.removal = true;
        }
        return true;
    }
    profile->snapshot_failures = 0;
    --profile->pending_snapshots;
    VLOG(1, "DBG : %d bEncode=%d\n", profile->pending_snapshots, profile->bEncode);
    pass.snapshot_ready = true;
    timeval now = videod_clock_now();
    MediaPacketHeader header{};
    header.magic = kMediaPacketMagic;
    header.codec_id = kCodecIdJpeg;
    header.width = static_cast<uint16_t>(context.width);
    header.height = static_cast<uint16_t>(context.height);
    header.fps = static_cast<uint8_t>(context.dwFrameRate);
    header.key_frame = 1;
    header.seconds = static_cast<uint32_t>(now.tv_sec);
    header.microseconds = static_cast<uint32_t>(now.tv_usec);
    header.sequence = 0;
    header.payload_size = context.snapshot_size;
    snapshot.fill(header, context.snapshot, context.snapshot_size);
    return true;
}

// Applies live changes and the crop position, then encodes. false when Encode failed.
bool encode(EncoderProfile *profile, ViewArea *area)
{
    EncoderContext &context = profile->context;
    if (profile->pending_options != nullptr) {
        bool rate_changed = profile->pending_options->dwFrameRate != context.dwFrameRate;
        if (profile->codec->SetOptions != nullptr)
            profile->codec->SetOptions(&context, profile->pending_options);
        if (rate_changed &&
            frame_rate_control_update(profile->frame_rate, static_cast<int>(profile->pending_options->dwFrameRate)) != 0)
            VLOG(kLogAlways, "[VENC_ENCODER] Update Frame rate control object fail !!\n");
        delete profile->pending_options;
        profile->pending_options = nullptr;
    }
    if (!profile->bEncode)
        return true;
    Videod_Encoder_ePTZ(area, profile);
    if (area->crop_x != profile->applied_crop_x || area->crop_y != profile->applied_crop_y) {
        EncoderContext moved = context;
        moved.crop_x = area->crop_x;
        moved.crop_y = area->crop_y;
        profile->applied_crop_x = area->crop_x;
        profile->applied_crop_y = area->crop_y;
        if (profile->codec->SetOptions != nullptr)
            profile->codec->SetOptions(&context, &moved);
    }
    int result = profile->codec->Encode ? profile->codec->Encode(&context, nullptr, profile->force_key_frame) : -1;
    profile->force_key_frame = 0;
    return result == 0;
}

void end_thread(EncoderProfile *profile)
{
    videod_encoder_remove_clients(profile, true);
    videod_encoder_unlink_profile(profile);
    VLOG(0, "Free Encoder Object\n");
    // The codec is released while the view area is still held, as every codec call is.
    if (profile->codec != nullptr && profile->codec->Release != nullptr)
        profile->codec->Release(&profile->context);
    profile->codec = nullptr;
    if (frame_rate_control_destroy(profile->frame_rate) != 0)
        VLOG(kLogAlways, "[VENC_ENCODER] Release Frame rate control object fail !!\n");
    profile->frame_rate = nullptr;
}

} // namespace

void Videod_Encoder_Client_Msg(EncoderProfile *profile)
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
            videod_encoder_close_output(profile, client);
            continue;
        }
        text[n] = '\0';
        VLOG(1, "Recv from Client-%p : %s [%d]\n", static_cast<void *>(client), text, static_cast<int>(n));
        handle_control_text(profile, client, text);
    }
}

void Videod_Encoder_ePTZ(ViewArea *area, EncoderProfile *profile)
{
    // One step of the pending command; the stored settings of the PTZ index then follow
    // the crop window while a command is pending.
    ViewArea_Eptz_Step(area, profile);
    if (area->pending_eptz.load() == 0)
        return;
    videod_settings_follow_crop(area->ptz_index.load(), area->crop_width, area->crop_height, area->crop_x,
                                area->crop_y);
}

void *Videod_Encoder_Thread(void *arg)
{
    auto *profile = static_cast<EncoderProfile *>(arg);
    pthread_detach(pthread_self());
    setpriority(PRIO_PROCESS, 0, -11); // this thread only; refused without privilege
    char name[16];
    std::snprintf(name, sizeof name, "video-%d", profile->index);
    prctl(PR_SET_NAME, name);

    ViewArea *area = profile->view_area;
    EncoderCodec *codec = profile->codec;
    FrameBuffer live, snapshot;
    uint32_t sequence = 0;
    FrameWait frame_wait;

    for (;;) {
        std::unique_lock area_lock(area->mutex);
        std::unique_lock profile_lock(profile->mutex);
        PassState pass;
        bool end = false;
        Videod_Encoder_Client_Msg(profile);
        flush_rests(profile, pass);
        profile->bEncode = 0;

        if (profile->quit != 1) {
            if (profile->remove_flag) {
                profile->remove_flag = 0;
                pass.removal = true;
            }
            if (profile->started_count > 0) {
                profile->bEncode = frame_rate_control_gate(profile->frame_rate, videod_clock_now());
                if (!encode(profile, area)) {
                    videod_encoder_close_all_outputs(profile);
                    pass.removal = true;
                    profile->bEncode = 0;
                }
            }
        }

        bool stalled = false;
        if (profile->bEncode && !frame_due(profile, frame_wait, pass, &stalled)) {
            profile->bEncode = 0; // nothing to fetch in this pass
            end = stalled;
        }
        if (profile->bEncode) {
            EncoderContext &context = profile->context;
            time_t now = videod_clock_seconds();
            uint32_t size = 0;
            if (codec->GetBuffer == nullptr || codec->GetBuffer(&context, &size, &pass.key) != 0) {
                VLOG(1, "GetBuffer fail!!\n");
                end = true;
            } else if (size > 0) {
                MediaPacketHeader header{};
                header.magic = kMediaPacketMagic;
                header.codec_id = codec->codec_id;
                header.width = static_cast<uint16_t>(context.width);
                header.height = static_cast<uint16_t>(context.height);
                header.fps = static_cast<uint8_t>(context.dwFrameRate);
                header.key_frame = pass.key ? 1 : 0;
                header.seconds = context.pts_sec;
                header.microseconds = context.pts_usec;
                header.sequence = sequence++;
                header.payload_size = size;
                live.fill(header, context.frame, size);
                bool snapshot_taken = false;
                if (profile->pending_snapshots > 0 && codec->Snapshot != nullptr)
                    snapshot_taken = take_snapshot(profile, snapshot, pass);
                for (ClientInfo *c = profile->clients; c != nullptr; c = c->next)
                    deliver(profile, c, live, snapshot, pass);
                if (snapshot_taken && codec->SnapshotFree != nullptr)
                    codec->SnapshotFree(&context);
                profile->last_frame_time = now;
                if (codec->FreeBuffer != nullptr)
                    codec->FreeBuffer(&context);
            } else {
                VLOG(kLogAlways, "%s diff time: %ld, last time: %ld\n", codec->name,
                     static_cast<long>(now - profile->last_frame_time), static_cast<long>(profile->last_frame_time));
                if (now - profile->last_frame_time > kNoVideoSeconds) {
                    VLOG(1, "No video in 10 seconds, close all client\n\n");
                    videod_encoder_close_all_outputs(profile);
                    pass.removal = true;
                }
            }
        }

        if (!end && (pass.removal || profile->quit == 1)) {
            videod_encoder_remove_clients(profile, profile->quit == 1);
            end = profile->clients == nullptr;
        }
        if (end) {
            end_thread(profile);
            profile_lock.unlock();
            area_lock.unlock();
            videod_encoder_free_profile(profile);
            videod_encoder_thread_ended();
            return nullptr;
        }
        // What the wait after the pass wakes on: the clients (a control word, a hang-up,
        // room for an owed rest) and, while a frame is awaited, the encoder.
        std::vector<pollfd> fds;
        for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
            if (c->output_fd > 0)
                fds.push_back({c->output_fd, static_cast<short>(POLLIN | (c->rest != nullptr ? POLLOUT : 0)), 0});
        }
        int wait_ms;
        if (pass.frame_fd >= 0) {
            fds.push_back({pass.frame_fd, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                frame_wait.since + kFrameWaitLimit - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0)) + 1;
        } else if (profile->bEncode) {
            // A frame went out: the next may already wait. A codec that waits inside
            // GetBuffer leaves a moment for requests to take the locks.
            wait_ms = codec->FrameFd != nullptr ? 0 : 1;
        } else {
            // Between frames of a slow frame rate, or with nobody started.
            wait_ms = 10 + (profile->started_count == 0 ? 100 : 0);
        }
        profile_lock.unlock();
        area_lock.unlock();
        // Requests and the dump take the locks while this thread waits.
        wait_between_passes(fds, wait_ms);
    }
}
