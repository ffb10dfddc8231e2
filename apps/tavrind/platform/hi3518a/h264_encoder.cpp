/*
 * Drives one hardware H.264 channel through the function table at the end. Init copies the options
 * into the context, starts the channel, fetches one frame to build the configuration block and
 * stops the channel again; Encode restarts it, and GetBuffer then hands out frames until Stop. The
 * calls share a VencEncoder kept in the context's priv, whose started flag decides whether Encode
 * has to start the channel. A fetched frame is a heap copy held by the context, so the driver's
 * stream goes back before GetBuffer returns. SetOptions compares wanted settings with the context
 * and changes the channel in place.
 */
#include "h264_encoder.h"

#include "venc_common.h"
#include "venc_snapshot.h"
#include "venc_videoin.h"
#include "videocomm.h"
#include "videod_clock.h"
#include "camera_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <unistd.h>

namespace {

// Only a threshold for a log line: a larger frame is still delivered whole.
constexpr uint32_t kLargeFrameBytes = 524288;
constexpr uint64_t kPtsOffsetUs = 200000;

// Near the 32-bit limit there is no multiple of 16 above the value: the largest below it.
int32_t round_up_16(int32_t value) { return value > INT32_MAX - 15 ? INT32_MAX & ~15 : (value + 15) & ~15; }

void put_le32(uint8_t *at, uint32_t value)
{
    // Shifting instead of copying memory gives the same bytes on any processor: 26 becomes 1A 00
    // 00 00.
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool start_code_at(std::span<const uint8_t> frame, std::size_t p)
{
    // The length test must stay first, since it keeps the four reads inside the span. A start code
    // that ends exactly at the end of the frame still counts.
    return p + 4 <= frame.size() && frame[p] == 0 && frame[p + 1] == 0 && frame[p + 2] == 0 && frame[p + 3] == 1;
}

int H264_InitEncoder(EncoderContext *context)
{
    return venc_start_video_channel(context, PT_H264, "H264");
}

int H264_FreeBuffer(EncoderContext *context)
{
    venc_free_frame(context);
    return 0;
}

// Returns -1 on failure and 0 otherwise, also when no new frame was ready. After a success with a
// new frame the context holds the copy, and the caller gives it back with H264_FreeBuffer.
int H264_GetBuffer(EncoderContext *context, uint32_t *size, int *key)
{
    VencEncoder *enc = venc_encoder(context);
    *key = 0;
    VencFetchedStream fetched;
    int ready = venc_next_frame(enc, &fetched, __func__);
    if (ready < 0)
        return -1;
    // Nothing was fetched, so there is no stream to release. The size is the one the context still
    // holds, and the key flag stays 0.
    if (ready == 0) {
        *size = context->frame_size;
        return 0;
    }
    // Must come before the release, because the packs belong to the fetched stream. The first
    // pack's time stands for the whole picture.
    H264_FrameTime(fetched.packs[0].u64PTS, &context->pts_sec, &context->pts_usec);
    const uint64_t total = fetched.bytes();
    uint8_t *frame = venc_copy_frame(context, fetched);
    if (frame != nullptr) {
        if (total > kLargeFrameBytes)
            VLOG(kLogAlways, "HI_MPI_VENC_GetStream warnning due to large frame size is %llu bytes!\n",
                 static_cast<unsigned long long>(total));
        for (uint32_t i = 0; i < fetched.stream.u32PackCount; ++i) {
            if (fetched.packs[i].DataType.enH264EType == H264E_NALU_ISLICE)
                *key = 1;
        }
    }
    // The release is the left operand so that it runs even when the copy failed; otherwise the
    // stream would stay checked out of the encoder.
    if (HI_MPI_VENC_ReleaseStream(enc->VencChn, &fetched.stream) != HI_SUCCESS || frame == nullptr) {
        VLOG(kLogAlways, "%s\n", frame ? "HI_MPI_VENC_ReleaseStream failed!" : "[H264] frame buffer allocation failed");
        std::free(frame);
        *size = 0;
        *key = 0;
        return -1;
    }
    // Ownership passes to the context here. Up to this point a failure frees the copy locally and
    // leaves the context's frame and size as they were.
    context->frame = frame;
    context->frame_size = static_cast<uint32_t>(total);
    // A probe that got no frame at Init (a loaded machine) left the parameter sets empty,
    // and every codec reply would say "none": the first key frame, which carries them,
    // fills them in. Under the profile's lock, as the replies read them.
    if (*key != 0 && context->config_size == 0)
        context->config_size = H264_BuildConfig(std::span<const uint8_t>(frame, context->frame_size), context->config);
    // Needs pts_sec from the frame just fetched. A refused request is only logged, and the frame
    // in hand is still returned.
    if (H264_MinuteKeyDue(videod_clock_seconds(), *key != 0, context->pts_sec, &enc->last_key_second)) {
        if (HI_S32 e = HI_MPI_VENC_RequestIDR(enc->VencChn); e != HI_SUCCESS)
            VLOG(kLogAlways, "HI_MPI_VENC_RequestIDR err 0x%x\n", static_cast<unsigned>(e));
    }
    *size = context->frame_size;
    return 0;
}

// Probes the running channel for its parameter sets; 0 with the block filled, else -1.
int H264_GetParameterSets(EncoderContext *context)
{
    uint32_t size = 0;
    int key = 0;
    // A return of 0 may also mean that no frame was ready, hence the second test on the size.
    if (H264_GetBuffer(context, &size, &key) != 0 || size == 0)
        return -1;
    context->config_size = H264_BuildConfig(std::span<const uint8_t>(context->frame, size), context->config);
    // Freed only after the block is built, as H264_BuildConfig reads straight from the context's
    // frame.
    H264_FreeBuffer(context);
    return context->config_size > 0 ? 0 : -1;
}

// A null context counts as success and does nothing. The context is zeroed as a whole, so an
// encoder still attached to its priv would be lost.
int H264_Init(EncoderContext *context, uintptr_t, const VideoStreamOpt *opt)
{
    if (context == nullptr)
        return 0;
    auto *enc = new (std::nothrow) VencEncoder{};
    // One branch serves both cases: deleting null is harmless, and with missing options the new
    // encoder is freed. The context has not been touched yet.
    if (enc == nullptr || opt == nullptr) {
        delete enc;
        VLOG(kLogAlways, "[H264] Allocate Encoder fail\n");
        return -1;
    }
    std::memset(context, 0, sizeof *context);
    context->priv = enc;
    // 0 is a valid descriptor, so -1 has to mark "not open" after the zero initialisation.
    enc->VencFd = enc->SnapFd = -1;
    VLOG(0, "[H264] Init Codec\n");
    // Negative options are raised to 0 before the cast; -1 would otherwise become 4294967295.
    context->width = static_cast<uint32_t>(std::max(opt->req_width, 0));
    context->height = static_cast<uint32_t>(std::max(opt->req_height, 0));
    // Crop offsets move up to a multiple of 16: 16 stays 16, 17 becomes 32.
    context->crop_x = round_up_16(opt->crop_x);
    context->crop_y = round_up_16(opt->crop_y);
    context->dwFrameRate = static_cast<uint32_t>(std::max(opt->fps, 0));
    context->bMode = opt->bMode;
    context->dwIFramePeriod = opt->IFramePeriod;
    context->dwBitRate = static_cast<uint32_t>(std::max(opt->bitrate, 0));
    context->dwMaxBitRate = static_cast<uint32_t>(std::max(opt->MaxBitRate, 0));
    context->dwMinQuality = static_cast<uint32_t>(std::max(opt->MinQuality, 0));
    context->dwMaxQuality = static_cast<uint32_t>(std::max(opt->MaxQuality, 0));
    std::snprintf(context->qstr, sizeof context->qstr, "%s", opt->quality);
    context->gop = opt->gop;
    context->snapshot_quality = opt->squality;
    enc->index = opt->index;
    VLOG(1, "[H264] Encode %ux%u\n[H264] FPS %u\n[H264] mode %d\n[H264] dwIFramePeriod %f\n", context->width,
         context->height, context->dwFrameRate, context->bMode, static_cast<double>(context->dwIFramePeriod));
    VLOG(1, "[H264] Bitrate %u\n[H264] Quality %s\n[H264] GOP %d\n[H264] Snapshot Quality %d\n", context->dwBitRate,
         context->qstr, context->gop, context->snapshot_quality);
    if (H264_InitEncoder(context) != 0) {
        delete enc;
        context->priv = nullptr;
        return -1;
    }
    enc->started = 1;
    // A failed probe does not fail Init. The size is set to 0 because that is the value
    // H264_GetBuffer tests before it builds the block from a later key frame.
    if (H264_GetParameterSets(context) != 0) {
        usleep(10000);
        context->config_size = 0;
    }
    SAMPLE_COMM_VENC_UnBindVpss(enc->VencGrp, enc->VpssGrp, enc->VpssChn);
    VencStopChannel(enc->VencGrp, enc->VencChn);
    // Makes the next H264_Encode start the channel again; the descriptor is dropped because it
    // belonged to the stopped channel.
    enc->started = 0;
    enc->VencFd = -1;
    return 0;
}

// Takes no picture data: the channel is fed by the video processing unit bound to it. The call
// only makes sure the channel runs and passes on a key frame request. After a failed start the
// flag stays unset, so the next call tries again.
int H264_Encode(EncoderContext *context, void *, int force_key_frame)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    if (enc->started != 1) {
        if (H264_InitEncoder(context) != 0)
            return -1;
        enc->started = 1;
    }
    if (force_key_frame) {
        VLOG(1, "HI_MPI_VENC_RequestIDR\n");
        if (HI_S32 e = HI_MPI_VENC_RequestIDR(enc->VencChn); e != HI_SUCCESS)
            VLOG(kLogAlways, "HI_MPI_VENC_RequestIDR err 0x%x\n", static_cast<unsigned>(e));
    }
    return 0;
}

// Each rate control mode has its own attribute structure, so the member read must match enRcMode.
// Other modes are read as constant bit rate, and set_gop makes the same choice.
uint32_t current_target(const VENC_RC_ATTR_S &rc)
{
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264VBR:
        return rc.stAttrH264Vbr.fr32TargetFrmRate;
    case VENC_RC_MODE_H264FIXQP:
        return rc.stAttrH264FixQp.fr32TargetFrmRate;
    default:
        return rc.stAttrH264Cbr.fr32TargetFrmRate;
    }
}

void set_gop(VENC_RC_ATTR_S &rc, uint32_t gop)
{
    if (rc.enRcMode == VENC_RC_MODE_H264VBR)
        rc.stAttrH264Vbr.u32Gop = gop;
    else if (rc.enRcMode == VENC_RC_MODE_H264FIXQP)
        rc.stAttrH264FixQp.u32Gop = gop;
    else
        rc.stAttrH264Cbr.u32Gop = gop;
}

// `t` is the running context, `s` the wanted settings. Picture size and crop are not compared or
// changed here.
int H264_SetOptions(EncoderContext *t, const EncoderContext *s)
{
    VencEncoder *enc = venc_encoder(t);
    if (enc == nullptr || s == nullptr)
        return 0;
    VENC_CHN_ATTR_S attr{};
    // Read before `t` changes, so that after a failure the same request still differs and can be
    // tried again.
    if (HI_S32 e = HI_MPI_VENC_GetChnAttr(enc->VencChn, &attr); e != HI_SUCCESS) {
        VLOG(kLogAlways, "%s: get chn attr failed.(0x%x)\n", __func__, static_cast<unsigned>(e));
        return 0;
    }
    if (t->bMode == s->bMode && t->dwIFramePeriod == s->dwIFramePeriod && t->dwBitRate == s->dwBitRate &&
        t->dwMaxBitRate == s->dwMaxBitRate && t->dwMinQuality == s->dwMinQuality &&
        t->dwMaxQuality == s->dwMaxQuality && t->dwFrameRate == s->dwFrameRate && t->gop == s->gop &&
        strncasecmp(t->qstr, s->qstr, sizeof t->qstr) == 0)
        return 0;
    t->bMode = s->bMode;
    t->dwBitRate = s->dwBitRate;
    t->dwIFramePeriod = s->dwIFramePeriod;
    t->dwMinQuality = s->dwMinQuality;
    t->dwMaxQuality = s->dwMaxQuality;
    t->dwMaxBitRate = s->dwMaxBitRate;
    std::snprintf(t->qstr, sizeof t->qstr, "%.15s", s->qstr);
    // Taken before the attributes are rewritten below; it stays in force if the rate is unchanged
    // or the adjustment fails.
    uint32_t target = current_target(attr.stRcAttr);
    if (t->dwFrameRate != s->dwFrameRate) {
        // Keeps the requested rate, not the granted one. If 30 were granted as 25, storing 25
        // would make the same request look like a change every time.
        t->dwFrameRate = s->dwFrameRate;
        uint32_t granted = venc_cap_frame_rate(s->dwFrameRate, venc_input_frame_rate());
        if (venc_FPSAdj(enc->VencChn, &granted, t->width, t->height) == 0)
            target = granted;
        VLOG(0, "%s %d: dwFrameRate=%u\n", __func__, __LINE__, target);
    }
    const bool rewritten = venc_h264_live_rc(*t, target, venc_input_frame_rate(), &attr.stRcAttr);
    if (!rewritten)
        VLOG(kLogAlways, "[H264] Invalid RC mode %d\n", t->bMode);
    // Comes after the rewrite because set_gop picks its member by the mode then in force. The
    // channel gets at least 1, while the context keeps the value as requested.
    if (t->gop != s->gop) {
        t->gop = s->gop;
        VLOG(0, "[H264] GOP %d\n", t->gop);
        if (rewritten)
            set_gop(attr.stRcAttr, static_cast<uint32_t>(std::max(t->gop, 1)));
    }
    if (HI_S32 e = HI_MPI_VENC_SetChnAttr(enc->VencChn, &attr); e != HI_SUCCESS)
        VLOG(kLogAlways, "[H264] HI_MPI_VENC_SetChnAttr fail (%d, 0x%x)\n", __LINE__, static_cast<unsigned>(e));
    VENC_RC_PARAM_S param{};
    HI_S32 e = HI_MPI_VENC_GetRcPara(enc->VencChn, &param);
    if (e == HI_SUCCESS)
        e = HI_MPI_VENC_SetRcPara(enc->VencChn, &param);
    if (e != HI_SUCCESS)
        VLOG(kLogAlways, "[H264] HI_MPI_VENC_SetRcPara fail (%d, 0x%x)\n", __LINE__, static_cast<unsigned>(e));
    return 0;
}

int H264_Stop(EncoderContext *context) { return venc_codec_stop(context, __func__); }

int H264_Release(EncoderContext *context) { return venc_codec_release(context, __func__); }

} // namespace

int H264_ExtractNal(std::span<const uint8_t> frame, uint8_t header, std::span<uint8_t> out)
{
    // The bound leaves room for the header byte after the start code; written as an addition, it
    // cannot wrap for a frame shorter than four bytes.
    for (std::size_t p = 0; p + 4 < frame.size(); ++p) {
        if (!start_code_at(frame, p) || frame[p + 4] != header)
            continue;
        // The unit runs to the next start code or the end of the frame. In 00 00 00 01 67 42 00 00
        // 00 01 68, header 0x67 gives begin 4, end 6 and length 2.
        std::size_t begin = p + 4, end = begin;
        while (end < frame.size() && !start_code_at(frame, end))
            ++end;
        if (end - begin > out.size())
            return -1;
        std::copy(frame.begin() + static_cast<std::ptrdiff_t>(begin), frame.begin() + static_cast<std::ptrdiff_t>(end),
                  out.begin());
        return static_cast<int>(end - begin);
    }
    return 0;
}

// Both sets are extracted before the block is written, so a failure leaves it untouched. The
// copies are not checked against the block: kCodecConfigMax must hold 8 + 97 + 97 = 202 bytes.
uint32_t H264_BuildConfig(std::span<const uint8_t> frame, std::span<uint8_t, kCodecConfigMax> block)
{
    uint8_t sps[kParameterSetMax], pps[kParameterSetMax];
    int sps_size = H264_ExtractNal(frame, 0x67, sps);
    if (sps_size <= 0) {
        VLOG(kLogAlways, "%s\n", sps_size < 0 ? "[H264] SPS too long" : "[H264] Get SPS Fail");
        return 0;
    }
    int pps_size = H264_ExtractNal(frame, 0x68, pps);
    if (pps_size <= 0) {
        VLOG(kLogAlways, "%s\n", pps_size < 0 ? "[H264] PPS too long" : "[H264] Get PPS Fail");
        return 0;
    }
    auto n = static_cast<uint32_t>(sps_size), m = static_cast<uint32_t>(pps_size);
    // With an SPS of 14 bytes and a PPS of 4, the SPS starts at 4, the PPS length at 18 and the
    // PPS at 22, 26 bytes in all.
    put_le32(block.data(), n);
    std::memcpy(block.data() + 4, sps, n);
    put_le32(block.data() + 4 + n, m);
    std::memcpy(block.data() + 8 + n, pps, m);
    return 8 + n + m;
}

void H264_FrameTime(uint64_t pts_us, uint32_t *seconds, uint32_t *microseconds)
{
    // Compared before subtracting, as the unsigned difference would wrap. 1500000 gives 1 s and
    // 300000 us; 150000 gives 0.
    uint64_t stamp = pts_us > kPtsOffsetUs ? pts_us - kPtsOffsetUs : 0;
    *seconds = static_cast<uint32_t>(stamp / 1000000);
    *microseconds = static_cast<uint32_t>(stamp % 1000000);
}

bool H264_MinuteKeyDue(int64_t now, bool key_frame, uint32_t frame_second, int64_t *last_key)
{
    // A natural key frame stamped with the current second makes a request needless.
    if (key_frame)
        *last_key = frame_second;
    // With now 120 and last key 90 the answer is true and 120 is stored, so a second call in that
    // second gives false. At 121 it is false again.
    if (now % 60 != 0 || *last_key == now)
        return false;
    *last_key = now;
    return true;
}

// The functions above have internal linkage, so other sources reach them through this table.
// Snapshots and the frame descriptor use shared functions directly.
EncoderCodec H264_Codec{
    .name = "H264",
    .codec_id = kCodecIdH264,
    .Init = H264_Init,
    .Encode = H264_Encode,
    .GetBuffer = H264_GetBuffer,
    .FreeBuffer = H264_FreeBuffer,
    .Stop = H264_Stop,
    .SetOptions = H264_SetOptions,
    .Snapshot = venc_Snapshot,
    .SnapshotFree = venc_SnapshotFree,
    .Release = H264_Release,
    .FrameFd = venc_frame_fd,
    .next = nullptr,
};
