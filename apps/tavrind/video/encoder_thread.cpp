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

#include "video_settings.h"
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

constexpr time_t kNoVideoSeconds = 10;
constexpr int kSnapshotRetries = 3;
// An encoder that gives no frame for this long has stopped: the profile ends.
constexpr auto kFrameWaitLimit = std::chrono::seconds(2);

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
                    encoder_client_close(profile, c);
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
    encoder_clients_remove(profile, true);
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

void Videod_Encoder_ePTZ(ViewArea *area, EncoderProfile *profile)
{
    // One step of the pending command; the stored settings of the PTZ index then follow
    // the crop window while a command is pending.
    ViewArea_Eptz_Step(area, profile);
    if (area->pending_eptz.load() == 0 || area->config == nullptr)
        return;
    videod_settings_follow_crop(*area->config, area->ptz_index.load(), area->crop_width, area->crop_height, area->crop_x,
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
        encoder_clients_read_controls(profile);
        pass.removal = encoder_clients_flush_rests(profile);
        profile->bEncode = 0;

        if (profile->quit != 1) {
            if (profile->remove_flag) {
                profile->remove_flag = 0;
                pass.removal = true;
            }
            if (profile->started_count > 0) {
                profile->bEncode = frame_rate_control_gate(profile->frame_rate, videod_clock_now());
                if (!encode(profile, area)) {
                    encoder_clients_close_all(profile);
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
                const ClientFrame live_frame{live.bytes.data(), live.size};
                const ClientFrame snapshot_frame{snapshot.bytes.data(), snapshot.size};
                for (ClientInfo *c = profile->clients; c != nullptr; c = c->next) {
                    if (encoder_client_deliver(profile, c, live_frame, pass.snapshot_ready ? &snapshot_frame : nullptr,
                                               pass.key != 0))
                        pass.removal = true;
                }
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
                    encoder_clients_close_all(profile);
                    pass.removal = true;
                }
            }
        }

        if (!end && (pass.removal || profile->quit == 1)) {
            encoder_clients_remove(profile, profile->quit == 1);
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
