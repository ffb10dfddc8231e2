/*
 * Takes a single JPEG picture from an encoder's snapshot channel into a buffer owned by the
 * context, and shuts the encoder down. A snapshot opens the channel on first use, sets the
 * quality, draws the overlay, then receives, copies and releases one stream. The channel and the
 * buffer stay for the next snapshot until venc_SnapshotFree gives both up. Stopping the codec goes
 * through that function before the main channel is closed, and releasing the codec stops it first
 * and then deletes the encoder.
 */
#include "venc_snapshot.h"

#include "venc_common.h"
#include "videod_clock.h"
#include "zosd_overlay.h"
#include "camera_log.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Applies to each poll separately. A time-out is final; only poll errors are retried, so there are
// at most ten polls.
constexpr int kSnapshotWaitMs = 2000;
constexpr int kSelectRetries = 9;

// Stops the receiving after a snapshot; a failure turns the result into -1.
int stop_receiving(int channel, int result)
{
    // Every exit of venc_Snapshot after a successful start passes through here, so the channel is
    // not left receiving.
    if (HI_S32 e = HI_MPI_VENC_StopRecvPic(channel); e != HI_SUCCESS) {
        VLOG(kLogAlways, "H264_SnapshotFree HI_MPI_VENC_StopRecvPic failed with %#x!\n", static_cast<unsigned>(e));
        return -1;
    }
    return result;
}

// Waits for the snapshot picture: 1 ready, -1 time-out or repeated errors.
int wait_picture(const VencEncoder &enc)
{
    for (int retry = 0;; ++retry) {
        pollfd readable{enc.SnapFd, POLLIN, 0};
        int n = poll(&readable, 1, kSnapshotWaitMs);
        if (n > 0)
            return 1;
        if (n == 0) {
            VLOG(kLogAlways, "snap time out!\n");
            return -1;
        }
        if (retry >= kSelectRetries) {
            VLOG(kLogAlways, "snap select failed!\n");
            return -1;
        }
        VLOG(kLogAlways, "VencChn %d(fd=%d) snap select failed %s!, retry %d\n", enc.SnapVencChn, enc.SnapFd,
             std::strerror(errno), retry + 1);
        usleep(10);
    }
}

// Makes room for `bytes` in the snapshot buffer, which is kept between snapshots.
bool reserve(EncoderContext *context, VencEncoder *enc, uint64_t bytes)
{
    // The capacity and the snapshot size are kept in 32 bits, so a larger picture is refused
    // before the cast below could cut its size.
    if (bytes > UINT32_MAX)
        return false;
    if (context->snapshot != nullptr && enc->snapshot_capacity >= bytes)
        return true;
    uint32_t capacity = std::max<uint32_t>(kSnapshotBufferSize, static_cast<uint32_t>(bytes));
    // With no buffer yet, realloc acts as malloc. On failure the old block stays valid and still
    // belongs to the context, which is why the result goes into its own pointer first.
    auto *grown = static_cast<uint8_t *>(std::realloc(context->snapshot, capacity));
    if (grown == nullptr)
        return false;
    context->snapshot = grown;
    enc->snapshot_capacity = capacity;
    return true;
}

} // namespace

// Returns 0 with the picture in context->snapshot and its length in snapshot_size, otherwise -1.
// After a failure the channel stays open if it was opened, and the next call uses it again.
int venc_Snapshot(EncoderContext *context, int quality)
{
    VLOG(1, "DBG : <%s,%d>(%d)\n", __func__, __LINE__, quality);
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    const VencChannelRow *row = VencChannelLookup(enc->index, VencChannelKind::Snapshot);
    if (row == nullptr)
        return -1;
    // The row is copied into the encoder because wait_picture and the later shutdown in
    // venc_codec_stop work from these fields.
    enc->SnapVpssGrp = row->VpssGrp;
    enc->SnapVpssChn = row->VpssChn;
    enc->SnapVencGrp = row->VencGrp;
    enc->SnapVencChn = row->VencChn;
    VLOG(1, "Snapshot VencGrp = %d\nSnapshot VencChn = %d\nSnapshot VpssGrp = %d\nSnapshot VpssChn = %d\n",
         enc->SnapVencGrp, enc->SnapVencChn, enc->SnapVpssGrp, enc->SnapVpssChn);
    if (!enc->snap_open) {
        if (VencStartSnapChannel(context) != 0) {
            VLOG(kLogAlways, "Start snap failed!\n");
            return -1;
        }
        // Set only after the start succeeded, so a failed start is tried again by the next
        // snapshot.
        enc->snap_open = 1;
    }
    ZOSD_Open(enc->SnapVencGrp, int(context->width), int(context->height));
    enc->SnapFd = HI_MPI_VENC_GetFd(enc->SnapVencChn);
    if (enc->SnapFd < 0) {
        VLOG(kLogAlways, "snapshot : HI_MPI_VENC_GetFd failed %d!\n", enc->SnapFd);
        return -1;
    }
    VENC_PARAM_JPEG_S param{};
    if (HI_S32 e = HI_MPI_VENC_GetJpegParam(enc->SnapVencChn, &param); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_GetJpegParam err 0x%x\n", static_cast<unsigned>(e));
        return -1;
    }
    // Quality 0 stands for the default of 50; any other number is handed to the kit unchanged.
    param.u32Qfactor = quality == 0 ? 50 : static_cast<uint32_t>(quality);
    if (HI_S32 e = HI_MPI_VENC_SetJpegParam(enc->SnapVencChn, &param); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_SetJpegParam err 0x%x\n", static_cast<unsigned>(e));
        return -1;
    }
    const timeval now = videod_clock_now();
    // The overlay is drawn with the current time before receiving starts, so that it is in place
    // for the picture.
    ZOSD_DrawPicture(enc->SnapVencGrp, &now);
    if (HI_S32 e = HI_MPI_VENC_StartRecvPic(enc->SnapVencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_StartRecvPic faild with%#x!\n", static_cast<unsigned>(e));
        return -1;
    }
    if (wait_picture(*enc) < 0)
        return stop_receiving(enc->SnapVencChn, -1);
    VencFetchedStream fetched;
    if (venc_fetch_stream(enc->SnapVencChn, &fetched, "snapshot") != 0)
        return stop_receiving(enc->SnapVencChn, -1);
    // The buffer is sized from the packs before anything is copied into it.
    const uint64_t bytes = fetched.bytes();
    // From here a failure is noted in `result` instead of returned, because the fetched stream
    // must be released in either case.
    int result = 0;
    if (reserve(context, enc, bytes)) {
        fetched.copy_to(context->snapshot);
        context->snapshot_size = static_cast<uint32_t>(bytes);
    } else {
        VLOG(kLogAlways, "malloc memory failed!\n");
        result = -1;
    }
    // Comes after the copy, since the packs belong to the kit again once the stream is released.
    if (HI_S32 e = HI_MPI_VENC_ReleaseStream(enc->SnapVencChn, &fetched.stream); e != HI_SUCCESS) {
        VLOG(kLogAlways, "snapshot : HI_MPI_VENC_ReleaseStream failed with %#x!\n", static_cast<unsigned>(e));
        result = -1;
    }
    return stop_receiving(enc->SnapVencChn, result);
}

int venc_SnapshotFree(EncoderContext *context)
{
    VLOG(1, "DBG : <%s,%d>\n", __func__, __LINE__);
    if (context == nullptr)
        return -1;
    std::free(context->snapshot);
    context->snapshot = nullptr;
    context->snapshot_size = 0;
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return 0;
    // The capacity must go to 0 together with the freed buffer, so that the two fields keep
    // agreeing.
    enc->snapshot_capacity = 0;
    if (enc->snap_open) {
        if (VencStopSnapChannel(context) != 0) {
            VLOG(kLogAlways, "Stop snap failed!\n");
            return -1;
        }
        // Cleared only when the stop succeeded; after a failure the flag stays set and a later
        // call tries again.
        enc->snap_open = 0;
    }
    return 0;
}

int venc_codec_stop(EncoderContext *context, const char *who)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return 0;
    // The snapshot channel is closed whenever it is open, also after a snapshot that
    // failed before any buffer existed, so that the next encoder of this index can open it.
    if (enc->snap_open)
        ZOSD_Close(enc->SnapVencGrp);
    // Must follow the overlay close above, because a successful call clears snap_open. If it
    // fails, the main channel below is left running and started stays 1.
    if (venc_SnapshotFree(context) != 0)
        return -1;
    // The overlay goes first, then the binding to the VPSS, then the channel itself. Clearing
    // started makes a second call skip this block.
    if (enc->started == 1) {
        ZOSD_Close(enc->VencGrp);
        SAMPLE_COMM_VENC_UnBindVpss(enc->VencGrp, enc->VpssGrp, enc->VpssChn);
        VencStopChannel(enc->VencGrp, enc->VencChn);
        enc->started = 0;
        enc->VencFd = -1;
    }
    VLOG(1, "DBG : <%s,%d>\n", who, __LINE__);
    return 0;
}

int venc_codec_release(EncoderContext *context, const char *who)
{
    if (context == nullptr || venc_encoder(context) == nullptr)
        return 0;
    // When the stop fails the encoder is kept and still attached to the context, so the release
    // can be called again.
    if (venc_codec_stop(context, who) != 0) {
        VLOG(kLogAlways, "Stop snap failed!\n");
        return -1;
    }
    venc_free_frame(context);
    delete venc_encoder(context);
    // Keeps the deleted encoder from being reached through the context, so a second release finds
    // none and returns 0.
    context->priv = nullptr;
    return 0;
}
