/*
 * Implements an encoder codec that makes predictable frames at a timer's pace. Init builds the
 * per-instance state behind the context's priv pointer, FrameFd hands out the descriptor to wait
 * on, GetBuffer allocates the next frame and FreeBuffer gives it back, and Release closes the
 * descriptors. The functions read the shared switches in g_test_codec when they are called, so a
 * test can change the behaviour of encoders that are already running. The three codec entries
 * share the same functions and differ in name and id.
 */
#include "test_codec.h"

#include "videocomm.h"
#include "videod_clock.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

TestCodecControl g_test_codec;

// Leaves `instances` alone: it counts encoders still alive, and clearing it would let their later
// release take it below zero.
void TestCodecControl::reset()
{
    fail_init = fail_encode = fail_get_buffer = fail_snapshot = no_frames = 0;
    max_instances = 0;
    frame_size = 1000;
    key_interval = 10;
    set_options_calls = 0;
    hold_frames = held_waits = 0;
}

namespace {

struct TestState {
    uint32_t frame_number = 0;
    bool force_key = false;
    int timer_fd = -1; // readable when the next frame is due
    int held_fd = -1;  // never readable: the descriptor while frames are held
};

// Arms the frame timer at the stream's frame rate (a rate change applies at once).
void arm_timer(const EncoderContext *context)
{
    auto *state = static_cast<TestState *>(context->priv);
    // A rate of 0 would divide by zero below, so it is paced as 25 fps.
    int fps = context->dwFrameRate > 0 ? static_cast<int>(context->dwFrameRate) : 25;
    long period_ns = 1000000000L / fps;
    itimerspec spec{};
    // tv_nsec has to stay below one second, so the period is split: 30 fps gives 0 s and 33333333
    // ns, 1 fps gives 1 s and 0 ns.
    spec.it_interval.tv_sec = period_ns / 1000000000L;
    spec.it_interval.tv_nsec = period_ns % 1000000000L;
    // A zero first expiry would disarm the timer, so the first frame comes one full period after
    // arming.
    spec.it_value = spec.it_interval;
    timerfd_settime(state->timer_fd, 0, &spec, nullptr);
}

int test_frame_fd(const EncoderContext *context)
{
    auto *state = static_cast<TestState *>(context->priv);
    // The hold is looked at on each call; a caller that already has the timer descriptor meets it
    // in GetBuffer instead.
    if (g_test_codec.hold_frames) {
        ++g_test_codec.held_waits;
        return state->held_fd;
    }
    return state->timer_fd;
}

int test_init(EncoderContext *context, uintptr_t, const VideoStreamOpt *settings)
{
    // Both refusals come before anything is allocated, so a failed Init leaves nothing to release.
    if (g_test_codec.max_instances > 0 && g_test_codec.instances >= g_test_codec.max_instances)
        return -1;
    if (g_test_codec.fail_init)
        return -1;
    std::memset(context, 0, sizeof *context);
    auto *state = new TestState{};
    state->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // This timer is never armed, so it has no expiry that could wake a poll.
    state->held_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    context->priv = state;
    context->width = static_cast<uint32_t>(settings->req_width);
    context->height = static_cast<uint32_t>(settings->req_height);
    context->jpeg_quality = settings->jpeg_quality;
    context->dwFrameRate = static_cast<uint32_t>(settings->fps);
    context->dwBitRate = static_cast<uint32_t>(settings->bitrate);
    context->bMode = settings->bMode;
    context->snapshot_quality = settings->squality;
    std::memcpy(context->config, kTestCodecConfig, sizeof kTestCodecConfig);
    context->config_size = sizeof kTestCodecConfig;
    // Has to follow the settings of priv and dwFrameRate, because arming reads both from the
    // context.
    arm_timer(context);
    ++g_test_codec.instances;
    return 0;
}

int test_encode(EncoderContext *context, void *, int force_key)
{
    if (g_test_codec.fail_encode)
        return -1;
    // The request stays pending until GetBuffer makes a frame; a later call without force_key does
    // not cancel it.
    if (force_key)
        static_cast<TestState *>(context->priv)->force_key = true;
    return 0;
}

int test_get_buffer(EncoderContext *context, uint32_t *size, int *key)
{
    if (g_test_codec.fail_get_buffer)
        return -1;
    auto *state = static_cast<TestState *>(context->priv);
    *size = 0;
    *key = 0;
    // A caller that did not wait on the descriptor waits here, as a chip's GetBuffer does.
    if (g_test_codec.hold_frames)
        ++g_test_codec.held_waits;
    // The hold is looked at every 5 ms, and the frame timer keeps running meanwhile.
    while (g_test_codec.hold_frames)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pollfd due{state->timer_fd, POLLIN, 0};
    poll(&due, 1, -1);
    uint64_t expirations = 0;
    // One read takes all expirations gathered so far, so a late caller gets one frame and not a
    // backlog. The descriptor is non-blocking: with nothing to read this fails instead of waiting.
    if (read(state->timer_fd, &expirations, sizeof expirations) < 0)
        return -1;
    // The expiry is already used up here, so empty results are paced like frames, but the frame
    // number does not advance.
    if (g_test_codec.no_frames)
        return 0;
    uint32_t n = state->frame_number++;
    // With an interval of 10, frames 0, 10 and 20 are key frames; one forced at 13 does not move
    // the next regular one from 20. The interval is a divisor and must not be 0.
    bool is_key = state->force_key || n % static_cast<uint32_t>(g_test_codec.key_interval.load()) == 0;
    state->force_key = false;
    auto bytes = static_cast<uint32_t>(g_test_codec.frame_size.load());
    // The context owns this memory until FreeBuffer. The pointer is simply overwritten here, so
    // each frame has to be freed before the next is fetched.
    context->frame = static_cast<uint8_t *>(std::malloc(bytes));
    for (uint32_t i = 0; i < bytes; ++i)
        context->frame[i] = test_codec_payload_byte(n, i);
    // The flag replaces the pattern byte at offset 4, so a reader comparing with
    // test_codec_payload_byte must treat that offset apart. Frames of 4 bytes or fewer carry no
    // flag.
    if (bytes > 4)
        context->frame[4] = is_key ? 1 : 0;
    context->frame_size = bytes;
    timeval stamp = videod_clock_now();
    context->pts_sec = static_cast<uint32_t>(stamp.tv_sec);
    context->pts_usec = static_cast<uint32_t>(stamp.tv_usec);
    *size = bytes;
    *key = is_key ? 1 : 0;
    return 0;
}

int test_free_buffer(EncoderContext *context)
{
    // free accepts null and the pointer is cleared afterwards, so a second call does no harm;
    // Release depends on that when the last frame is already freed.
    std::free(context->frame);
    context->frame = nullptr;
    context->frame_size = 0;
    return 0;
}

int test_set_options(EncoderContext *context, const EncoderContext *settings)
{
    ++g_test_codec.set_options_calls;
    // Compared before the new rate is copied in. Arming restarts the period, so doing it for an
    // unchanged rate would push back the next frame.
    bool rate_changed = context->dwFrameRate != settings->dwFrameRate;
    context->dwFrameRate = settings->dwFrameRate;
    if (rate_changed)
        arm_timer(context);
    context->dwBitRate = settings->dwBitRate;
    context->bMode = settings->bMode;
    context->gop = settings->gop;
    context->crop_x = settings->crop_x;
    context->crop_y = settings->crop_y;
    return 0;
}

int test_snapshot(EncoderContext *context, int quality)
{
    if (g_test_codec.fail_snapshot)
        return -1;
    context->snapshot = static_cast<uint8_t *>(std::malloc(100));
    // Bytes 2 to 97 keep the quality value, so a test can tell which quality was asked for; the
    // JPEG start and end markers then go over the two ends.
    std::memset(context->snapshot, quality, 100);
    context->snapshot[0] = 0xFF;
    context->snapshot[1] = 0xD8;
    context->snapshot[98] = 0xFF;
    context->snapshot[99] = 0xD9;
    context->snapshot_size = 100;
    return 0;
}

int test_snapshot_free(EncoderContext *context)
{
    std::free(context->snapshot);
    context->snapshot = nullptr;
    context->snapshot_size = 0;
    return 0;
}

int test_release(EncoderContext *context)
{
    // Frees a frame the caller still held; it does not need priv, which goes away below.
    test_free_buffer(context);
    auto *state = static_cast<TestState *>(context->priv);
    close(state->timer_fd);
    close(state->held_fd);
    delete state;
    context->priv = nullptr;
    --g_test_codec.instances;
    return 0;
}

EncoderCodec make_codec(const char *name, uint32_t id)
{
    return EncoderCodec{
        .name = name,
        .codec_id = id,
        .Init = test_init,
        .Encode = test_encode,
        .GetBuffer = test_get_buffer,
        .FreeBuffer = test_free_buffer,
        .Stop = nullptr,
        .SetOptions = test_set_options,
        .Snapshot = test_snapshot,
        .SnapshotFree = test_snapshot_free,
        .Release = test_release,
        .FrameFd = test_frame_fd,
        .next = nullptr,
    };
}

// These have static storage, so the addresses given to registration stay valid until the program
// ends.
EncoderCodec codec_a = make_codec("TEST", 200);
EncoderCodec codec_b = make_codec("TESTB", 201);
EncoderCodec codec_jpeg = make_codec("JPEG", kCodecIdJpeg);

} // namespace

uint8_t test_codec_payload_byte(uint32_t frame_number, uint32_t offset)
{
    // Little-endian: frame 258 starts with 2, 1, 0, 0. After that, frame 3 at offset 10 gives 3 *
    // 7 + 10 = 31.
    if (offset < 4)
        return static_cast<uint8_t>(frame_number >> (8 * offset));
    return static_cast<uint8_t>((frame_number * 7 + offset) & 0xFF);
}

void test_codec_register()
{
    Videod_Encoder_Register_Codec(&codec_a);
    Videod_Encoder_Register_Codec(&codec_b);
    Videod_Encoder_Register_Codec(&codec_jpeg);
}
