/*
 * Drives one hardware Motion JPEG channel through the function table at the end. Init starts the
 * channel and leaves it running, so Encode has work to do only when the started flag is not set.
 * GetBuffer copies each fetched picture to the heap, releases the driver's stream and leaves the
 * copy with the context until FreeBuffer. SetOptions changes the frame rate and the quality word
 * of the running channel.
 */
#include "jpeg_encoder.h"

#include "venc_common.h"
#include "venc_snapshot.h"
#include "venc_videoin.h"
#include "videocomm.h"
#include "camera_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// Exceeding this only causes a log line; the picture is delivered all the same.
constexpr uint64_t kLargeFrameBytes = 3170304;

int Jpeg_InitEncoder(EncoderContext *context)
{
    return venc_start_video_channel(context, PT_MJPEG, "JPEG");
}

// A null context is accepted and ignored. On any other failure the new encoder is freed and not
// left in priv, so the caller has nothing to undo.
int Jpeg_Init(EncoderContext *context, uintptr_t, const VideoStreamOpt *opt)
{
    if (context == nullptr)
        return 0;
    VLOG_RAW(0, "Init JPEG\n");
    auto *enc = new (std::nothrow) VencEncoder{};
    // Covers missing options as well as a failed allocation, before the context is cleared.
    if (enc == nullptr || opt == nullptr) {
        delete enc;
        VLOG_RAW(kLogAlways, "[JPEG] Allocate Encoder fail\n");
        return -1;
    }
    std::memset(context, 0, sizeof *context);
    context->priv = enc;
    // Descriptor 0 is valid, so "not open" needs -1.
    enc->VencFd = enc->SnapFd = -1;
    context->width = static_cast<uint32_t>(std::max(opt->req_width, 0));
    context->height = static_cast<uint32_t>(std::max(opt->req_height, 0));
    // Rounds the crop offsets up to a multiple of 16: 20 becomes 32, 32 stays.
    context->crop_x = (opt->crop_x + 15) & ~15;
    context->crop_y = (opt->crop_y + 15) & ~15;
    context->jpeg_quality = opt->jpeg_quality;
    context->dwFrameRate = static_cast<uint32_t>(std::max(opt->fps, 0));
    std::snprintf(context->qstr, sizeof context->qstr, "%s", opt->quality);
    enc->index = opt->index;
    VLOG_RAW(1, "[JPEG] Encode %ux%u\n[JPEG] FPS %u\n", context->width, context->height, context->dwFrameRate);
    if (Jpeg_InitEncoder(context) != 0) {
        delete enc;
        context->priv = nullptr;
        return -1;
    }
    enc->started = 1;
    return 0;
}

// The key frame argument is ignored because every JPEG picture stands alone.
int Jpeg_Encode(EncoderContext *context, void *, int)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    if (enc->started != 1) {
        if (Jpeg_InitEncoder(context) != 0)
            return -1;
        enc->started = 1;
    }
    return 0;
}

int Jpeg_FreeBuffer(EncoderContext *context)
{
    venc_free_frame(context);
    return 0;
}

int Jpeg_GetBuffer(EncoderContext *context, uint32_t *size, int *key)
{
    VencEncoder *enc = venc_encoder(context);
    VencFetchedStream fetched;
    int ready = venc_next_frame(enc, &fetched, __func__);
    if (ready < 0)
        return -1;
    *key = 1;
    if (ready == 0) {
        *size = context->frame_size;
        return 0;
    }
    // Read while the stream is still held. The time is split without any shift: 2345678 us gives 2
    // s and 345678 us.
    const uint64_t pts = fetched.packs[0].u64PTS;
    context->pts_sec = static_cast<uint32_t>(pts / 1000000);
    context->pts_usec = static_cast<uint32_t>(pts % 1000000);
    const uint64_t total = fetched.bytes();
    uint8_t *frame = venc_copy_frame(context, fetched);
    if (frame != nullptr) {
        if (total > kLargeFrameBytes)
            VLOG_RAW(kLogAlways, "HI_MPI_VENC_GetStream warnning due to large frame size is %llu bytes!\n",
                     static_cast<unsigned long long>(total));
    }
    // The release is tested first so that it also happens after a failed copy. The local copy is
    // freed here since the context does not own it yet.
    if (HI_MPI_VENC_ReleaseStream(enc->VencChn, &fetched.stream) != HI_SUCCESS || frame == nullptr) {
        VLOG_RAW(1, "DBG : <%s,%d>\n", __func__, __LINE__);
        std::free(frame);
        *size = 0;
        return -1;
    }
    context->frame = frame;
    context->frame_size = static_cast<uint32_t>(total);
    *size = context->frame_size;
    return 0;
}

// Mode, bit rates and quality limits are only printed for comparison; a difference in them alone
// ends in "no change".
int Jpeg_SetOptions(EncoderContext *t, const EncoderContext *s)
{
    VencEncoder *enc = venc_encoder(t);
    if (enc == nullptr || s == nullptr)
        return 0;
    VLOG_RAW(1, "%20s | %20s | %20s\n", "item", "tEncoder", "ptEncodeSettings");
    VLOG_RAW(1, "%20s | %20d | %20d\n%20s | %20f | %20f\n%20s | %20u | %20u\n", "bMode", t->bMode, s->bMode,
             "dwIFramePeriod", static_cast<double>(t->dwIFramePeriod), static_cast<double>(s->dwIFramePeriod),
             "dwBitRate", t->dwBitRate, s->dwBitRate);
    VLOG_RAW(1, "%20s | %20u | %20u\n%20s | %20u | %20u\n%20s | %20u | %20u\n%20s | %20s | %20s\n", "dwMaxBitRate",
             t->dwMaxBitRate, s->dwMaxBitRate, "dwMinQuality", t->dwMinQuality, s->dwMinQuality, "dwFrameRate",
             t->dwFrameRate, s->dwFrameRate, "qstr", t->qstr, s->qstr);
    bool changed = false;
    if (strncasecmp(t->qstr, s->qstr, sizeof t->qstr) != 0) {
        // At most 15 characters are taken from the wanted word, plus the terminator.
        std::snprintf(t->qstr, sizeof t->qstr, "%.15s", s->qstr);
        changed = true;
    }
    bool rate_changed = false;
    uint32_t granted = s->dwFrameRate;
    if (t->dwFrameRate != s->dwFrameRate) {
        t->dwFrameRate = s->dwFrameRate;
        granted = venc_cap_frame_rate(granted, venc_input_frame_rate());
        // True only if the channel accepted the rate. On failure the target below stays the
        // channel's current one, but the rate control is still rewritten.
        rate_changed = venc_FPSAdj(enc->VencChn, &granted, t->width, t->height) == 0;
        changed = true;
    }
    if (!changed) {
        VLOG_RAW(1, "%s: setting no change.\n", __func__);
        return 0;
    }
    // Bounds the stored rate only: 2 and 30 stay, 1 and 31 become 30. The target for the channel
    // comes from `granted` or its own attributes.
    if (t->dwFrameRate > 30 || t->dwFrameRate < 2)
        t->dwFrameRate = 30;
    // Replaces an unknown word before venc_mjpeg_rc derives the rate control from it.
    if (!JpegQualityKnown(t->qstr))
        std::snprintf(t->qstr, sizeof t->qstr, "%s", "Standard");
    // The attributes are read, changed in their rate control part and written back, so the rest of
    // the channel's setup is kept.
    VENC_CHN_ATTR_S attr{};
    if (HI_S32 e = HI_MPI_VENC_GetChnAttr(enc->VencChn, &attr); e != HI_SUCCESS) {
        VLOG_RAW(kLogAlways, "%s: get chn attr failed.(0x%x)\n", __func__, static_cast<unsigned>(e));
        return 0;
    }
    // The input rate is the one the sensor really runs at (25 or 30 frames per second).
    uint32_t target = rate_changed ? granted : attr.stRcAttr.stAttrMjpegeVbr.fr32TargetFrmRate;
    attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGVBR;
    // Replaces the whole structure, which is why the old target had to be read from it beforehand.
    attr.stRcAttr.stAttrMjpegeVbr = venc_mjpeg_rc(t->qstr, target, venc_input_frame_rate());
    if (HI_S32 e = HI_MPI_VENC_SetChnAttr(enc->VencChn, &attr); e != HI_SUCCESS)
        VLOG_RAW(kLogAlways, "[MJPEG] HI_MPI_VENC_SetChnAttr fail (%d, 0x%x)\n", __LINE__, static_cast<unsigned>(e));
    return 0;
}

int Jpeg_Stop(EncoderContext *context) { return venc_codec_stop(context, __func__); }

int Jpeg_Release(EncoderContext *context) { return venc_codec_release(context, __func__); }

} // namespace

// Snapshot, SnapshotFree and FrameFd point to the same shared functions as in the H.264 table, so
// changing those affects both codecs.
EncoderCodec JPEG_Codec{
    .name = "JPEG",
    .codec_id = kCodecIdJpeg,
    .Init = Jpeg_Init,
    .Encode = Jpeg_Encode,
    .GetBuffer = Jpeg_GetBuffer,
    .FreeBuffer = Jpeg_FreeBuffer,
    .Stop = Jpeg_Stop,
    .SetOptions = Jpeg_SetOptions,
    .Snapshot = venc_Snapshot,
    .SnapshotFree = venc_SnapshotFree,
    .Release = Jpeg_Release,
    .FrameFd = venc_frame_fd,
    .next = nullptr,
};
