// Encoder channels of the chip's video encoder: which VPSS channel and which VENC group
// and channel each encoder index uses, creating and tearing down those channels, the
// quality tables, and the process-wide pixel-rate budget that lowers the frame rates of
// channels 1 and 2 when the three video channels together ask for more than the encoder
// delivers (channel 0 always gets its full rate).
#pragma once

#include "encoder_codec.h"
#include "mpi_venc.h"

#include <cstdint>

// Private record of one codec instance (both codecs), allocated by Init, freed by Release.
struct VencEncoder {
    int started;        // 1 while the video VENC channel exists
    int index;          // encoder index 0..2 (the view area)
    int VencFd;         // select-able descriptor of the video channel
    int VpssGrp, VpssChn, VencGrp, VencChn;
    int SnapFd;
    int SnapVpssGrp, SnapVpssChn, SnapVencGrp, SnapVencChn;
    int snap_open;      // 1 while the snapshot channel exists
    uint32_t snapshot_capacity; // bytes allocated for the context's snapshot buffer
    int64_t last_key_second;    // wall-clock second of the last key frame (H.264)
};

struct VencChannelRow {
    int32_t VpssGrp, VpssChn, VencGrp, VencChn;
};

enum class VencChannelKind { Video, Snapshot };

inline constexpr int kVencIndexCount = 3;

// The row of encoder `index` (0..2); null for any other index.
const VencChannelRow *VencChannelLookup(int index, VencChannelKind kind);

struct VencQualityRow {
    const char *word;
    uint32_t max, min;     // QP (H.264) or Q-factor (MJPEG) bounds
    uint32_t max_bitrate;  // kbit/s, MJPEG only
};

// Exact (case-sensitive) lookups of the five quality words; null when not found.
const VencQualityRow *VencQualityLookup(const char *word);
const VencQualityRow *JpegQualityLookup(const char *word);
// MJPEG rate-control bounds for a word, with the fallback row for an unknown word.
VencQualityRow JpegQualityOrDefault(const char *word);
bool JpegQualityKnown(const char *word);
// QP of a quality level 0..10: floor(51 * (10 - level) / 10); levels above 10 give 0.
uint32_t VencVbrQuality(uint32_t level);

// The budget: the pixel rate the encoder delivers (1920 x 1080 at 35 frames per second).
inline constexpr uint64_t kVencPixelRate = 72576000;

struct VencFpsRow {
    uint32_t fps;     // asked
    uint32_t fps_new; // granted
    uint32_t nWidth, nHeight;
    uint64_t need;    // fps_new * width * height
};

struct VencFpsBudgetView {
    uint64_t nRest;
    VencFpsRow rows[kVencIndexCount];
};

// Admits a channel's frame rate; may lower *fps. -1 channel outside 0..2, -2 frame rate
// 0, -3 width or height 0, else 0. The rate handed back is at least 1.
int venc_FPSAdj(int nVencChn, uint32_t *fps, uint32_t nWidth, uint32_t nHeight);
// Gives a channel's budget back and raises the lowered channels again; -1 for a bad channel.
int s_VencFPSRelease(int nVencChn);
// Sets a running channel's target frame rate. Call with the budget lock held (the budget
// functions do); -1..-5 or the kit's code, as the callers log them.
int s_UpdateVencFPS(int nVencChn, int fps);
// Tests: read or reset the budget.
VencFpsBudgetView venc_fps_budget_view();
void venc_fps_budget_reset();

// Rate control of an H.264 channel at start from the context's settings, for target
// frame rate `fps` and input rate `vi_rate`. false for an unknown rate-control mode.
bool venc_h264_start_rc(const EncoderContext &context, uint32_t fps, uint32_t vi_rate, VENC_RC_ATTR_S *rc);
// Rewrites `rc` for a live change to `settings` (rate-control mode, quality, bit rates,
// key-frame period) with target frame rate `target`; false leaves `rc` as it was
// (fixed QP or an unknown mode).
bool venc_h264_live_rc(const EncoderContext &settings, uint32_t target, uint32_t vi_rate, VENC_RC_ATTR_S *rc);
// MJPEG rate control for a quality word.
VENC_ATTR_MJPEG_VBR_S venc_mjpeg_rc(const char *qstr, uint32_t fps, uint32_t vi_rate);
// Input frame rate of the encoder: 30 or 25 by IspFrameRate30.
uint32_t venc_input_frame_rate();
// A requested frame rate capped at the input rate `vi_rate` (logged when capped): no
// channel encodes faster than pictures arrive, nor takes budget for more.
uint32_t venc_cap_frame_rate(uint32_t fps, uint32_t vi_rate);

// Creates, registers and starts the video channel of the context's record for payload
// PT_H264 or PT_MJPEG. On failure everything this call created is undone (group,
// channel, budget row) and -1, the kit's code, or HI_ERR_VENC_NOT_SUPPORT is returned.
int SAMPLE_COMM_VENC_Start(EncoderContext *context, int payload, int isp_frame_rate_30);
// Stops, unregisters and destroys a channel, releases its budget row, destroys the group.
int VencStopChannel(int VencGrp, int VencChn);
int SAMPLE_COMM_VENC_BindVpss(int VencGrp, int VpssGrp, int VpssChn);
int SAMPLE_COMM_VENC_UnBindVpss(int VencGrp, int VpssGrp, int VpssChn);
// The snapshot JPEG channel of the context's record; a failed start undoes itself.
// Starts the video encoder channel of the context's encoder index for `payload` (H.264 or
// MJPEG), binds it to its VPSS channel and takes its descriptor; a failure undoes what
// was created. `who` names the codec in the messages. 0 or -1.
int venc_start_video_channel(EncoderContext *context, int payload, const char *who);

int VencStartSnapChannel(EncoderContext *context);
int VencStopSnapChannel(EncoderContext *context);

// Waits for an encoded frame on `fd` with one 2 s budget for up to three tries (a try
// ends early only when a signal interrupts it). 1 readable, 0 still not readable after
// the tries, -1 on a time-out or an error; `who` names the caller in the messages.
int venc_wait_stream(int fd, const char *who);

// One fetched frame of a channel: its pack array (owned) and the stream record. The
// stream is released by venc_release_stream; the array is freed with the record.
struct VencFetchedStream {
    VENC_PACK_S *packs = nullptr;
    VENC_STREAM_S stream{};
    VencFetchedStream() = default;
    VencFetchedStream(const VencFetchedStream &) = delete;
    VencFetchedStream &operator=(const VencFetchedStream &) = delete;
    ~VencFetchedStream();
    // Bytes of every part of every pack.
    uint64_t bytes() const;
    // Copies every pack, first part then second part, into `out` (room for bytes()).
    void copy_to(uint8_t *out) const;
};

// Queries the pack count and fetches the next frame (blocking). 0 or -1 (logged).
int venc_fetch_stream(int channel, VencFetchedStream *fetched, const char *who);

// Waits for the channel's next frame and fetches it: 1 with `fetched` filled, 0 when the
// wait was interrupted and nothing came, -1 on an error (logged).
int venc_next_frame(const VencEncoder *enc, VencFetchedStream *fetched, const char *who);
// The codecs' FrameFd: the running video channel's descriptor, or -1.
int venc_frame_fd(const EncoderContext *context);

// Frees the context's frame buffer (none: nothing to do).
void venc_free_frame(EncoderContext *context);
// Replaces the context's frame buffer (a frame the caller did not free is not leaked) by a
// new one holding the fetched frame; null when the frame is empty or no memory is left. The
// context's frame and size are set by the caller once the stream is released.
uint8_t *venc_copy_frame(EncoderContext *context, const VencFetchedStream &fetched);

// The private record of a context (null when none).
inline VencEncoder *venc_encoder(const EncoderContext *context)
{
    return context != nullptr ? static_cast<VencEncoder *>(context->priv) : nullptr;
}
