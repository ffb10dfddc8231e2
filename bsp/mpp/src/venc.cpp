// VENC: groups receive pictures from their bound VPSS channel and pass them to their
// registered channel. A channel that receives has one worker thread that encodes each
// picture (H.264 through the codec library, MJPEG and JPEG through its JPEG encoder)
// into the channel's stream buffer, a ring from which the caller fetches whole frames.
#include "internal.h"
#include "mpi_venc.h"
#include "video_codec.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace mpp::internal;
namespace codec = mpp::codec;

constexpr HI_S32 kInvalidGrp = HI_DEF_ERR(HI_ID_VENC, EN_ERR_INVALID_DEVID);
constexpr HI_S32 kInvalidChn = HI_DEF_ERR(HI_ID_VENC, EN_ERR_INVALID_CHNID);
constexpr HI_S32 kIllegal = HI_DEF_ERR(HI_ID_VENC, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kNullPtr = HI_DEF_ERR(HI_ID_VENC, EN_ERR_NULL_PTR);
constexpr HI_S32 kExist = HI_DEF_ERR(HI_ID_VENC, EN_ERR_EXIST);
constexpr HI_S32 kUnexist = HI_DEF_ERR(HI_ID_VENC, EN_ERR_UNEXIST);
constexpr HI_S32 kNotPerm = HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOT_PERM);
constexpr HI_S32 kNotSupport = HI_ERR_VENC_NOT_SUPPORT;
constexpr HI_S32 kNoMem = HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOMEM);
constexpr HI_S32 kBufEmpty = HI_DEF_ERR(HI_ID_VENC, EN_ERR_BUF_EMPTY);
constexpr HI_S32 kNotReady = HI_DEF_ERR(HI_ID_VENC, EN_ERR_SYS_NOTREADY);

// Picture size and stream buffer of a channel, whatever its payload.
struct Geometry {
    // geometry() fills this by position, so the field order matters: largest size, buffer size in
    // bytes, then the picture size in use.
    HI_U32 max_w, max_h, buf, w, h;
};

// Only the attribute member that belongs to enType is read. The default branch serves PT_JPEG,
// because check_attr() turns away payloads other than the three handled here.
Geometry geometry(const VENC_ATTR_S &a) {
    switch (a.enType) {
    case PT_H264: {
        const auto &h = a.stAttrH264e;
        return {h.u32MaxPicWidth, h.u32MaxPicHeight, h.u32BufSize, h.u32PicWidth, h.u32PicHeight};
    }
    case PT_MJPEG: {
        const auto &m = a.stAttrMjpeg;
        return {m.u32MaxPicWidth, m.u32MaxPicHeight, m.u32BufSize, m.u32PicWidth, m.u32PicHeight};
    }
    default: {
        const auto &j = a.stAttrJpeg;
        return {j.u32MaxPicWidth, j.u32MaxPicHeight, j.u32BufSize, j.u32PicWidth, j.u32PicHeight};
    }
    }
}

// Tests only the fields of the selected mode, and a mode of the other payload fails: H.264 takes
// CBR, VBR and fixed QP, MJPEG takes its own VBR and fixed quality.
bool valid_rc(HI_U32 type, const VENC_RC_ATTR_S &rc) {
    auto rates_ok = [](HI_U32 vi, HI_U32 target) { return vi >= 1 && vi <= 240 && target >= 1 && target <= 240; };
    if (type == PT_H264) {
        switch (rc.enRcMode) {
        case VENC_RC_MODE_H264CBR:
        case VENC_RC_MODE_H264CBRv2: {
            const auto &c = rc.stAttrH264Cbr;
            return c.u32Gop >= 1 && c.u32Gop <= 65536 && rates_ok(c.u32ViFrmRate, c.fr32TargetFrmRate) &&
                   c.u32BitRate >= 2 && c.u32BitRate <= 102400;
        }
        case VENC_RC_MODE_H264VBR: {
            const auto &v = rc.stAttrH264Vbr;
            // u32MinQp needs no limit of its own: it may not exceed u32MaxQp, which may not exceed
            // 51.
            return v.u32Gop >= 1 && v.u32Gop <= 65536 && rates_ok(v.u32ViFrmRate, v.fr32TargetFrmRate) &&
                   v.u32MaxBitRate >= 1 && v.u32MaxBitRate <= 102400 && v.u32MaxQp <= 51 && v.u32MinQp <= v.u32MaxQp;
        }
        case VENC_RC_MODE_H264FIXQP: {
            const auto &f = rc.stAttrH264FixQp;
            return f.u32Gop >= 1 && f.u32Gop <= 65536 && rates_ok(f.u32ViFrmRate, f.fr32TargetFrmRate) &&
                   f.u32IQp <= 51 && f.u32PQp <= 51;
        }
        default:
            return false;
        }
    }
    if (type == PT_MJPEG) {
        if (rc.enRcMode == VENC_RC_MODE_MJPEGVBR) {
            const auto &m = rc.stAttrMjpegeVbr;
            // The ordering 1 <= minimum <= maximum <= 99 is also what lets worker_loop() use the
            // pair as std::clamp bounds, which must not be reversed.
            return rates_ok(m.u32ViFrmRate, m.fr32TargetFrmRate) && m.u32MaxBitRate >= 1 && m.u32MaxQfactor <= 99 &&
                   m.u32MinQfactor >= 1 && m.u32MinQfactor <= m.u32MaxQfactor;
        }
        if (rc.enRcMode == VENC_RC_MODE_MJPEGFIXQP) {
            const auto &m = rc.stAttrMjpegeFixQp;
            return rates_ok(m.u32ViFrmRate, m.fr32TargetFrmRate) && m.u32Qfactor >= 1 && m.u32Qfactor <= 99;
        }
        return false;
    }
    return true; // snapshots: no rate control
}

// Input and target frame rate of the rate control (every picture for snapshots).
FrameRateGate gate_of(HI_U32 type, const VENC_RC_ATTR_S &rc) {
    if (type == PT_JPEG) return {};
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR:
    case VENC_RC_MODE_H264CBRv2:
        return {int(rc.stAttrH264Cbr.u32ViFrmRate), int(rc.stAttrH264Cbr.fr32TargetFrmRate), 0};
    case VENC_RC_MODE_H264VBR:
        return {int(rc.stAttrH264Vbr.u32ViFrmRate), int(rc.stAttrH264Vbr.fr32TargetFrmRate), 0};
    case VENC_RC_MODE_H264FIXQP:
        return {int(rc.stAttrH264FixQp.u32ViFrmRate), int(rc.stAttrH264FixQp.fr32TargetFrmRate), 0};
    case VENC_RC_MODE_MJPEGVBR:
        return {int(rc.stAttrMjpegeVbr.u32ViFrmRate), int(rc.stAttrMjpegeVbr.fr32TargetFrmRate), 0};
    case VENC_RC_MODE_MJPEGFIXQP:
        return {int(rc.stAttrMjpegeFixQp.u32ViFrmRate), int(rc.stAttrMjpegeFixQp.fr32TargetFrmRate), 0};
    default:
        return {};
    }
}

// The encoder's settings from the channel attributes. The rate-control modes map as:
// CBR -> constant bit rate at u32BitRate (QP ceiling from the rate-control parameters);
// VBR -> bit rate capped at u32MaxBitRate with QP held in [u32MinQp, u32MaxQp];
// fixed QP -> constant QP u32IQp for IDR pictures and u32PQp for the others.
codec::H264Settings h264_settings(const VENC_CHN_ATTR_S &a, const VENC_RC_PARAM_S &param) {
    codec::H264Settings s;
    s.width = int(a.stVeAttr.stAttrH264e.u32PicWidth);
    s.height = int(a.stVeAttr.stAttrH264e.u32PicHeight);
    s.profile = a.stVeAttr.stAttrH264e.u32Profile == 0 ? codec::H264Profile::Baseline : codec::H264Profile::Main;
    const FrameRateGate g = gate_of(PT_H264, a.stRcAttr);
    // The encoder sees no more pictures than arrive, so the lower rate counts: input 30 with
    // target 25 gives 25, and input 25 with target 30 gives 25 too.
    s.fps = std::max(1, std::min(g.source, g.target));
    const VENC_RC_ATTR_S &rc = a.stRcAttr;
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264VBR:
        s.gop = int(rc.stAttrH264Vbr.u32Gop);
        s.rc = codec::RateControl::Vbr;
        s.bitrate_kbps = int(rc.stAttrH264Vbr.u32MaxBitRate);
        s.min_qp = int(rc.stAttrH264Vbr.u32MinQp);
        s.max_qp = int(rc.stAttrH264Vbr.u32MaxQp);
        break;
    case VENC_RC_MODE_H264FIXQP:
        s.gop = int(rc.stAttrH264FixQp.u32Gop);
        s.rc = codec::RateControl::FixedQp;
        s.i_qp = int(rc.stAttrH264FixQp.u32IQp);
        s.p_qp = int(rc.stAttrH264FixQp.u32PQp);
        break;
    // Serves both CBR modes; check_attr() has already rejected modes that are not H.264 ones.
    default:
        s.gop = int(rc.stAttrH264Cbr.u32Gop);
        s.rc = codec::RateControl::Cbr;
        s.bitrate_kbps = int(rc.stAttrH264Cbr.u32BitRate);
        // A ceiling outside 10 to 51 is skipped, which leaves the codec's own default max_qp in
        // place. SetRcPara stores such a value without an error.
        if (param.stParamH264Cbr.u32MaxQp >= 10 && param.stParamH264Cbr.u32MaxQp <= 51)
            s.max_qp = int(param.stParamH264Cbr.u32MaxQp);
        break;
    }
    return s;
}

// The twelve thresholds run 7, 14, 21 up to 84. The CBR u32MaxQp of 51 lies in the range that
// h264_settings() passes on to the encoder.
VENC_RC_PARAM_S default_rc_param() {
    VENC_RC_PARAM_S p{};
    for (int i = 0; i < 12; ++i) {
        p.u32ThrdI[i] = p.u32ThrdP[i] = 7u * (i + 1);
    }
    p.u32QpDelta = 2;
    p.stParamH264Cbr.u32MinIprop = 1;
    p.stParamH264Cbr.u32MaxIprop = 10;
    p.stParamH264Cbr.u32MaxQp = 51;
    p.stParamH264Cbr.u32MaxStartQp = 42;
    return p;
}

VENC_PARAM_JPEG_S default_jpeg_param() {
    VENC_PARAM_JPEG_S p{};
    p.u32Qfactor = 90;
    return p;
}

// One encoded frame, from store_frame() until ReleaseStream. Its packs hold pointers into the
// channel's ring, so its bytes must stay untouched for that long.
struct HeldFrame {
    HI_U32 seq;
    HI_U64 pts;
    // The size covers all packs and may run past the end of the ring. StartRecvPic uses the start
    // to move ring_head back when it discards the frame.
    size_t start, size; // place in the ring
    std::vector<VENC_PACK_S> packs;
    bool idr;
    // Set by GetStream. A fetched frame no longer counts as waiting, but it keeps its ring space
    // and its place under max_streams until it is released.
    bool fetched = false;
};

// State of one channel, guarded by the single VencState mutex; the worker lets go of that mutex
// while it scales and encodes. It is held by shared_ptr so that a worker or a blocked GetStream
// keeps it alive after its slot has been emptied.
struct Channel {
    VENC_CHN_ATTR_S attr{};
    VENC_RC_PARAM_S rc_param = default_rc_param();
    VENC_PARAM_JPEG_S jpeg = default_jpeg_param();
    // -1 while unregistered. Mirrors VencState::group_channel, so registering and unregistering
    // must change both.
    int group = -1;
    bool receiving = false;
    // Limit on held frames, counting fetched ones that are not yet released.
    HI_U32 max_streams = 3;
    FrameRateGate gate;

    PictureRef pending; // newest picture waiting for the worker; a newer one replaces it
    bool stop = false;
    std::thread worker;
    // Both are waited on with the VencState mutex: input_ready by the worker, stream_ready by
    // blocking GetStream calls.
    std::condition_variable input_ready, stream_ready;

    // Empty for MJPEG and JPEG channels.
    std::unique_ptr<codec::H264Encoder> h264;
    // Tells the worker to apply new settings before its next picture. Setters only raise this
    // flag, because the worker may be inside the encoder without the lock.
    bool reconfigure = false;
    bool force_idr = true;
    // Current MJPEG quality in VBR mode, carried from picture to picture and steered by the size
    // of the last one.
    int mjpeg_q = 0;

    // Sized once in CreateChn. It must not be resized afterwards, since packs handed to the caller
    // point straight into it.
    std::vector<uint8_t> ring;
    // ring_head is the next write offset. The ring_used bytes before it, counted backwards with
    // wrap-around, belong to the held frames.
    size_t ring_head = 0, ring_used = 0;
    // Oldest first. Fetching also goes oldest first, so fetched frames always stand before the
    // unfetched ones.
    std::deque<HeldFrame> frames;
    // Not reset by a stop and start, so numbers keep rising for the life of the channel.
    HI_U32 next_seq = 0;
    int event_fd = -1;
    // Whether the eventfd counter is non-zero. It keeps update_fd() from adding to the counter
    // again for each further frame.
    bool signalled = false;

    ~Channel() {
        if (event_fd >= 0) close(event_fd);
    }
};

// One mutex covers all groups and channels, so a call on one channel also waits for short locked
// sections of the others.
struct VencState {
    std::mutex mutex;
    std::array<bool, VENC_MAX_GRP_NUM> groups{};
    // Registered channel number for each group, or -1 for none.
    std::array<int, VENC_MAX_GRP_NUM> group_channel{};
    std::array<std::shared_ptr<Channel>, VENC_MAX_CHN_NUM> channels;
    VencState() { group_channel.fill(-1); }
};

VencState &venc() {
    static VencState state;
    return state;
}

// The descriptor is readable exactly while a frame waits to be fetched. Caller holds the lock.
void update_fd(Channel &ch) {
    const bool waiting = std::any_of(ch.frames.begin(), ch.frames.end(), [](const HeldFrame &f) { return !f.fetched; });
    // The descriptor is touched only on a change of state. The flag follows a write or read only
    // if it moved all eight bytes, so a failed call is tried again at the next update.
    if (waiting && !ch.signalled) {
        const uint64_t one = 1;
        if (write(ch.event_fd, &one, sizeof one) == sizeof one) ch.signalled = true;
    } else if (!waiting && ch.signalled) {
        uint64_t value = 0;
        // Reading an eventfd sets its counter back to zero, which ends its readable state. The
        // flag relies on nobody else reading the descriptor; the caller should only poll it.
        if (read(ch.event_fd, &value, sizeof value) == sizeof value) ch.signalled = false;
    }
}

// Copies the encoded frame into the ring, one pack per NAL unit; a pack that runs past the
// end of the ring continues at its start (second part). Caller holds the lock.
bool store_frame(Channel &ch, const std::vector<std::vector<uint8_t>> &units, const std::vector<HI_U32> &types,
                 HI_U64 pts, bool idr, HI_U32 channel_number) {
    size_t total = 0;
    for (const auto &u : units) total += u.size();
    const size_t size = ch.ring.size();
    // Checked before anything is changed, so a rejected frame uses up no sequence number. With
    // 1000 bytes of ring and 900 used, a frame of 150 does not fit into the remaining 100.
    if (total == 0 || total > size - ch.ring_used) return false; // stream buffer full: drop the frame
    HeldFrame f{ch.next_seq++, pts, ch.ring_head, total, {}, idr};
    size_t pos = ch.ring_head;
    for (size_t i = 0; i < units.size(); ++i) {
        const auto &u = units[i];
        VENC_PACK_S p{};
        // Example: with a ring of 1000, pos 900 and a unit of 250 bytes, first is 100, the other
        // 150 bytes go to offset 0, and pos becomes 1150 % 1000 = 150. Without a wrap the second
        // copy has length zero.
        const size_t first = std::min(u.size(), size - pos);
        memcpy(ch.ring.data() + pos, u.data(), first);
        memcpy(ch.ring.data(), u.data() + first, u.size() - first);
        p.pu8Addr[0] = ch.ring.data() + pos;
        p.u32Len[0] = HI_U32(first);
        p.u32PhyAddr[0] = 0x80000000u + (channel_number << 24) + HI_U32(pos);
        if (u.size() > first) {
            p.pu8Addr[1] = ch.ring.data();
            p.u32Len[1] = HI_U32(u.size() - first);
            p.u32PhyAddr[1] = 0x80000000u + (channel_number << 24);
        }
        p.u64PTS = pts;
        p.bFrameEnd = i + 1 == units.size() ? HI_TRUE : HI_FALSE;
        // types runs parallel to units, so encode() must add to both together.
        p.DataType.enH264EType = types[i];
        f.packs.push_back(p);
        pos = (pos + u.size()) % size;
    }
    ch.ring_head = pos;
    ch.ring_used += total;
    ch.frames.push_back(std::move(f));
    return true;
}

codec::Nv12View view_of(const Picture &p) { return {p.y(), p.uv(), p.width, p.height, p.width}; }

// Encodes one picture outside the lock; fills the NAL units (with start codes) or one JPEG.
bool encode(Channel &ch, HI_U32 type, const Picture &pic, bool idr, int quality, codec::H264Encoder *h264,
            std::vector<std::vector<uint8_t>> &units, std::vector<HI_U32> &types, bool &key) {
    if (type == PT_H264) {
        std::vector<codec::NalUnit> nals;
        // Fails as well when the channel has no encoder, which worker_loop() treats like a failed
        // encode.
        if (!h264 || !h264->encode(view_of(pic), idr, nals)) return false;
        key = false;
        for (auto &n : nals) {
            // The encoder's units get the four-byte start code 00 00 00 01 here, so the ring holds
            // a plain H.264 byte stream.
            std::vector<uint8_t> unit{0, 0, 0, 1};
            unit.insert(unit.end(), n.bytes.begin(), n.bytes.end());
            units.push_back(std::move(unit));
            types.push_back(HI_U32(n.type));
            // One I-slice unit is enough to mark the whole frame as a key frame; parameter sets
            // before it do not matter.
            key = key || n.type == H264E_NALU_ISLICE;
        }
        return !units.empty();
    }
    (void)ch;
    // Adds exactly one unit, which the MJPEG size control in worker_loop() relies on when it looks
    // at units.front().
    units.push_back(codec::encode_jpeg(view_of(pic), quality));
    types.push_back(JPEGE_PACK_PIC);
    key = true;
    return !units.back().empty();
}

// Takes one pending picture per round: settings are copied under the lock, scaling, overlays and
// encoding run without it, and the result is stored under it again. The shared_ptr is taken by
// value so the channel outlives the loop.
void worker_loop(std::shared_ptr<Channel> ch, HI_U32 channel_number) {
    VencState &s = venc();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // The condition is tested before sleeping, so a picture or a stop that came during the
        // last encode is not missed.
        ch->input_ready.wait(lock, [&] { return ch->stop || ch->pending; });
        // Stop goes before a waiting picture.
        if (ch->stop) return;
        PictureRef pic = std::move(ch->pending);
        ch->pending.reset();
        // venc_group_receive() tests this too, but a picture may have been accepted while the
        // previous one was still being encoded, and that one may have filled the last place.
        if (ch->frames.size() >= ch->max_streams) continue; // full: the picture is dropped
        const HI_U32 type = ch->attr.stVeAttr.enType;
        const Geometry g = geometry(ch->attr.stVeAttr);
        if (type == PT_H264 && ch->reconfigure) {
            // Tries to change the running encoder first and builds a new one only if there is none
            // or it refuses the settings.
            if (!ch->h264 || !ch->h264->reconfigure(h264_settings(ch->attr, ch->rc_param)))
                ch->h264 = codec::make_h264_encoder(h264_settings(ch->attr, ch->rc_param));
            ch->reconfigure = false;
        }
        const bool idr = ch->force_idr;
        // Cleared before the lock is released, so an IDR request that arrives during this encode
        // stays set for the next picture.
        ch->force_idr = false;
        int quality = int(ch->jpeg.u32Qfactor);
        if (type == PT_MJPEG) {
            if (ch->attr.stRcAttr.enRcMode == VENC_RC_MODE_MJPEGFIXQP)
                quality = int(ch->attr.stRcAttr.stAttrMjpegeFixQp.u32Qfactor);
            else
                quality = ch->mjpeg_q = std::clamp(ch->mjpeg_q, int(ch->attr.stRcAttr.stAttrMjpegeVbr.u32MinQfactor),
                                                   int(ch->attr.stRcAttr.stAttrMjpegeVbr.u32MaxQfactor));
        }
        codec::H264Encoder *h264 = ch->h264.get(); // only this worker uses or replaces it
        const int group = ch->group;
        lock.unlock();

        // Overlays are blended after scaling, so they are drawn at the encoded size. pic is kept
        // because its timestamp is needed when the frame is stored.
        PictureRef input = rgn_blend_overlays(group, scale_picture(pic, int(g.w), int(g.h)));
        std::vector<std::vector<uint8_t>> units;
        std::vector<HI_U32> types;
        bool key = false;
        const bool ok = input && encode(*ch, type, *input, idr, quality, h264, units, types, key);

        lock.lock();
        if (!ok) {
            // No key frame came out, so the request is put back for the next picture.
            if (idr) ch->force_idr = true;
            continue;
        }
        if (type == PT_MJPEG && ch->attr.stRcAttr.enRcMode == VENC_RC_MODE_MJPEGVBR) {
            // Keep the picture size near the frame's share of the maximum bit rate.
            const auto &v = ch->attr.stRcAttr.stAttrMjpegeVbr;
            // 8000 kbit/s at 25 frames per second gives 8000 * 1000 / 8 / 25 = 40000 bytes per
            // picture. Above that the quality falls by 5, below 20000 it rises by 2, and in
            // between it stays.
            const size_t budget = size_t(v.u32MaxBitRate) * 1000 / 8 / std::max(1u, std::min(v.fr32TargetFrmRate, v.u32ViFrmRate));
            const size_t bytes = units.front().size();
            if (bytes > budget) ch->mjpeg_q -= 5;
            else if (bytes < budget / 2) ch->mjpeg_q += 2;
        }
        // A stop that arrives during the encode does not discard the picture: it is still stored,
        // and the loop ends on its next round.
        if (!store_frame(*ch, units, types, pic->pts, key, channel_number)) {
            if (idr) ch->force_idr = true; // the IDR was lost: the next picture starts again
            continue;
        }
        update_fd(*ch);
        ch->stream_ready.notify_all();
    }
}

// Starts or ends a channel's worker. Caller holds `lock` on the state mutex.
void start_worker(const std::shared_ptr<Channel> &ch, HI_U32 number) {
    // Must be cleared before the thread starts, or the new worker would leave at once.
    ch->stop = false;
    ch->receiving = true;
    // A fresh start begins with an IDR picture, since a decoder cannot begin on one that refers to
    // earlier pictures.
    ch->force_idr = true;
    ch->worker = std::thread(worker_loop, ch, number);
}

// Returns with the lock held again, but releases it while it waits for the worker, so other calls
// can run in between.
void stop_worker(std::unique_lock<std::mutex> &lock, const std::shared_ptr<Channel> &ch) {
    if (!ch->worker.joinable()) {
        ch->receiving = false;
        return;
    }
    ch->receiving = false;
    ch->stop = true;
    ch->pending.reset();
    ch->input_ready.notify_all();
    // Moved out under the lock so that a second caller finds no joinable thread and returns early
    // instead of joining the same one twice.
    std::thread worker = std::move(ch->worker);
    // The worker needs this mutex to see the stop flag or to store its last frame; joining with it
    // held would deadlock.
    lock.unlock();
    worker.join();
    lock.lock();
}

// Looks up a channel; the caller holds the lock.
HI_S32 find(int chn, std::shared_ptr<Channel> &out) {
    // A number out of range and an empty slot give different errors. On success the caller gets
    // its own reference to the channel.
    if (chn < 0 || chn >= VENC_MAX_CHN_NUM) return kInvalidChn;
    out = venc().channels[chn];
    return out ? HI_SUCCESS : kUnexist;
}

HI_S32 check_attr(const VENC_CHN_ATTR_S &a) {
    const HI_U32 type = a.stVeAttr.enType;
    if (type != PT_H264 && type != PT_MJPEG && type != PT_JPEG) return kNotSupport;
    const Geometry g = geometry(a.stVeAttr);
    // OR-ing width and height leaves the lowest bit set if either is odd; NV12 stores chroma at
    // half size in both directions, so both must be even.
    if (g.w < 64 || g.h < 64 || g.w > g.max_w || g.h > g.max_h || g.max_w > 4096 || g.max_h > 4096 ||
        (g.w | g.h) & 1)
        return kIllegal;
    // The buffer must hold at least half a byte per pixel, 1036800 bytes for 1920x1080. The
    // product cannot overflow, because both sides were limited to 4096 just above.
    if (g.buf < g.w * g.h / 2 || g.buf > 64u * 1024 * 1024) return kIllegal;
    if (type == PT_H264 && a.stVeAttr.stAttrH264e.u32Profile > 2) return kIllegal;
    if (type == PT_H264 && (a.stRcAttr.enRcMode == VENC_RC_MODE_MJPEGVBR || a.stRcAttr.enRcMode == VENC_RC_MODE_MJPEGFIXQP))
        return kIllegal;
    // Separates two failures: a known mode with bad values or of the wrong payload is kIllegal,
    // while a mode outside the six listed is kNotSupport.
    if (!valid_rc(type, a.stRcAttr)) return (type == PT_H264 || type == PT_MJPEG) &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_H264CBR &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_H264CBRv2 &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_H264VBR &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_H264FIXQP &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_MJPEGVBR &&
                                                    a.stRcAttr.enRcMode != VENC_RC_MODE_MJPEGFIXQP
                                                ? kNotSupport
                                                : kIllegal;
    return HI_SUCCESS;
}

} // namespace

namespace mpp::internal {

// Returns false and leaves width and height unchanged if the group has no channel or its channel
// is not receiving.
bool venc_group_picture_size(int grp, int &width, int &height) {
    VencState &s = venc();
    std::lock_guard lock(s.mutex);
    if (grp < 0 || grp >= VENC_MAX_GRP_NUM || s.group_channel[grp] < 0) return false;
    const auto &ch = s.channels[s.group_channel[grp]];
    if (!ch || !ch->receiving) return false;
    const Geometry g = geometry(ch->attr.stVeAttr);
    width = int(g.w);
    height = int(g.h);
    return true;
}

void venc_group_receive(int grp, const PictureRef &picture) {
    VencState &s = venc();
    std::lock_guard lock(s.mutex);
    if (grp < 0 || grp >= VENC_MAX_GRP_NUM || s.group_channel[grp] < 0) return;
    const auto &ch = s.channels[s.group_channel[grp]];
    // The gate comes last in the condition, so only pictures for a receiving channel are put to
    // it.
    if (!ch || !ch->receiving || !ch->gate.pass()) return;
    if (ch->frames.size() >= ch->max_streams) return; // full: drop the incoming picture
    // Only the reference is stored here, so the delivering thread never waits for an encode. A
    // picture the worker has not taken yet is replaced.
    ch->pending = picture;
    ch->input_ready.notify_one();
}

void venc_reset() {
    VencState &s = venc();
    std::unique_lock lock(s.mutex);
    for (auto &slot : s.channels) {
        // The slot is emptied before stop_worker() releases the lock, so other calls no longer
        // find the channel. A blocked GetStream is woken afterwards and sees that its slot has
        // changed.
        std::shared_ptr<Channel> ch = std::move(slot);
        if (!ch) continue;
        stop_worker(lock, ch);
        ch->stream_ready.notify_all();
    }
    s.groups.fill(false);
    s.group_channel.fill(-1);
}

} // namespace mpp::internal

extern "C" {

// Declares s, lock and ch in the calling function and returns from it on an error, so it can stand
// only once in a scope. The mutex stays held until that function returns, except where a wait or
// stop_worker() releases it.
#define VENC_ENTER_CHN(chn, ch)                    \
    if (!sys_ready()) return kNotReady;            \
    VencState &s = venc();                         \
    std::unique_lock lock(s.mutex);                \
    std::shared_ptr<Channel> ch;                   \
    if (HI_S32 e = find(chn, ch)) return e

HI_S32 HI_MPI_VENC_CreateGroup(HI_S32 VeGroup) {
    MPP_ENTER(VeGroup);
    if (!sys_ready()) return kNotReady;
    if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return kInvalidGrp;
    VencState &s = venc();
    std::lock_guard lock(s.mutex);
    if (s.groups[VeGroup]) return kExist;
    s.groups[VeGroup] = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_DestroyGroup(HI_S32 VeGroup) {
    MPP_ENTER(VeGroup);
    if (!sys_ready()) return kNotReady;
    if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return kInvalidGrp;
    VencState &s = venc();
    std::lock_guard lock(s.mutex);
    if (!s.groups[VeGroup]) return kUnexist;
    // A registered channel must be unregistered first, or group_channel would refer to a group
    // that no longer exists.
    if (s.group_channel[VeGroup] >= 0) return kNotPerm;
    s.groups[VeGroup] = false;
    return HI_SUCCESS;
}

// The encoder, descriptor and ring are set up before the lock is taken, so other channels are not
// held up meanwhile. If the slot turns out to be taken, the new channel is dropped and its
// destructor closes the descriptor.
HI_S32 HI_MPI_VENC_CreateChn(HI_S32 VeChn, const VENC_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VeChn);
    if (!sys_ready()) return kNotReady;
    if (VeChn < 0 || VeChn >= VENC_MAX_CHN_NUM) return kInvalidChn;
    if (!pstAttr) return kNullPtr;
    if (HI_S32 e = check_attr(*pstAttr)) return e;
    auto ch = std::make_shared<Channel>();
    ch->attr = *pstAttr;
    ch->gate = gate_of(pstAttr->stVeAttr.enType, pstAttr->stRcAttr);
    if (pstAttr->stVeAttr.enType == PT_H264) {
        ch->h264 = codec::make_h264_encoder(h264_settings(ch->attr, ch->rc_param));
        if (!ch->h264) return kIllegal;
    }
    // VBR starts at its highest quality and is steered down from there. The 50 is the starting
    // point if SetChnAttr later changes a fixed-quality channel to VBR.
    if (pstAttr->stVeAttr.enType == PT_MJPEG)
        ch->mjpeg_q = pstAttr->stRcAttr.enRcMode == VENC_RC_MODE_MJPEGVBR ? int(pstAttr->stRcAttr.stAttrMjpegeVbr.u32MaxQfactor) : 50;
    // Non-blocking, because update_fd() reads and writes it with the mutex held.
    ch->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->event_fd < 0) return kNoMem;
    ch->ring.resize(geometry(pstAttr->stVeAttr).buf);
    VencState &s = venc();
    std::lock_guard lock(s.mutex);
    if (s.channels[VeChn]) return kExist;
    s.channels[VeChn] = std::move(ch);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_DestroyChn(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    // The channel has to be unregistered first, so no group is left pointing at an empty slot.
    if (ch->group >= 0) return kNotPerm;
    stop_worker(lock, ch);
    // Must come before the notification: blocked GetStream calls recognise the destruction by the
    // changed slot. Packs fetched earlier point into the ring and must not be used once the
    // channel is gone.
    s.channels[VeChn].reset();
    ch->stream_ready.notify_all();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_RegisterChn(HI_S32 VeGroup, HI_S32 VeChn) {
    MPP_ENTER(VeGroup, VeChn);
    if (VeGroup < 0 || VeGroup >= VENC_MAX_GRP_NUM) return kInvalidGrp;
    VENC_ENTER_CHN(VeChn, ch);
    if (!s.groups[VeGroup]) return kUnexist;
    // The link is one to one: neither the channel nor the group may already have a partner.
    if (ch->group >= 0 || s.group_channel[VeGroup] >= 0) return kExist;
    ch->group = VeGroup;
    s.group_channel[VeGroup] = VeChn;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_UnRegisterChn(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->group < 0) return kNotPerm;
    // The worker is ended before the link is cut, since it uses the group number to choose the
    // overlays.
    stop_worker(lock, ch);
    s.group_channel[ch->group] = -1;
    ch->group = -1;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_StartRecvPic(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->receiving) return HI_SUCCESS;
    // Frames nobody fetched before the stop are stale: a new start begins afresh.
    while (!ch->frames.empty() && !ch->frames.back().fetched) {
        // Frames are undone from the newest back: with ring_head at 500 and a last frame of 200
        // bytes starting at 300, the head returns to 300. The loop stops at a fetched frame, whose
        // bytes the caller may still be reading.
        ch->ring_used -= ch->frames.back().size;
        ch->ring_head = ch->frames.back().start;
        ch->frames.pop_back();
    }
    if (ch->frames.empty()) ch->ring_head = 0, ch->ring_used = 0;
    // Discarding the unfetched frames may have left nothing to fetch, so the descriptor must stop
    // being readable.
    update_fd(*ch);
    ch->gate.credit = 0;
    start_worker(ch, HI_U32(VeChn));
    return HI_SUCCESS;
}

// Once this returns, the worker has ended. Frames it stored can still be fetched until the next
// StartRecvPic discards them.
HI_S32 HI_MPI_VENC_StopRecvPic(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    stop_worker(lock, ch);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_Query(HI_S32 VeChn, VENC_CHN_STAT_S *pstStat) {
    MPP_ENTER(VeChn);
    if (!pstStat) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    VENC_CHN_STAT_S st{};
    // At most one picture waits; the one the worker is encoding at the moment is not counted.
    st.u32LeftPics = ch->pending ? 1 : 0;
    for (const HeldFrame &f : ch->frames) {
        if (f.fetched) continue;
        // The pack count is that of the oldest unfetched frame, the one GetStream returns next, so
        // a caller can size its pack array with it.
        if (st.u32LeftStreamFrames++ == 0) st.u32CurPacks = HI_U32(f.packs.size());
        st.u32LeftStreamBytes += HI_U32(f.size);
    }
    st.u32LeftRecvPics = st.u32LeftPics;
    st.u32LeftEncPics = st.u32LeftPics;
    *pstStat = st;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetStream(HI_S32 VeChn, VENC_STREAM_S *pstStream, HI_BOOL bBlock) {
    MPP_ENTER(VeChn, bBlock);
    if (!pstStream || !pstStream->pstPack) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    // Searched afresh at each use, because the deque may change while the wait has released the
    // lock and old iterators would then be invalid.
    auto next = [&] {
        return std::find_if(ch->frames.begin(), ch->frames.end(), [](const HeldFrame &f) { return !f.fetched; });
    };
    // A blocked call ends when a frame is ready or when the channel has left its slot.
    if (bBlock)
        ch->stream_ready.wait(lock, [&] { return next() != ch->frames.end() || s.channels[VeChn] != ch; });
    if (s.channels[VeChn] != ch) return kUnexist; // destroyed while waiting
    auto it = next();
    if (it == ch->frames.end()) return kBufEmpty;
    // On entry u32PackCount is the room in the caller's array. If it is too small the frame stays
    // unfetched, so the call can be repeated with a larger array.
    if (pstStream->u32PackCount < it->packs.size()) return kIllegal;
    // Copies the pack descriptions, not the stream bytes. Those stay in the ring and are valid
    // until ReleaseStream.
    std::copy(it->packs.begin(), it->packs.end(), pstStream->pstPack);
    pstStream->u32PackCount = HI_U32(it->packs.size());
    pstStream->u32Seq = it->seq;
    pstStream->stInfo.u32PicBytesNum = HI_U32(it->size);
    pstStream->stInfo.u32RefType = it->idr ? 1 : 0;
    it->fetched = true;
    update_fd(*ch);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_ReleaseStream(HI_S32 VeChn, VENC_STREAM_S *pstStream) {
    MPP_ENTER(VeChn);
    if (!pstStream) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    // Frames leave the ring in the order they were encoded.
    if (ch->frames.empty() || !ch->frames.front().fetched || ch->frames.front().seq != pstStream->u32Seq)
        return kIllegal;
    ch->ring_used -= ch->frames.front().size;
    ch->frames.pop_front();
    // An empty ring restarts at offset 0, which makes a split pack less likely.
    if (ch->frames.empty()) ch->ring_head = 0, ch->ring_used = 0;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetFd(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    // The channel keeps ownership and closes the descriptor itself, so the caller must not close
    // it.
    return ch->event_fd;
}

HI_S32 HI_MPI_VENC_SetMaxStreamCnt(HI_S32 VeChn, HI_U32 u32MaxStrmCnt) {
    MPP_ENTER(VeChn, u32MaxStrmCnt);
    VENC_ENTER_CHN(VeChn, ch);
    if (u32MaxStrmCnt < 1 || u32MaxStrmCnt > 120) return kIllegal;
    // Lowering the limit discards nothing; new pictures are dropped until enough frames have been
    // released.
    ch->max_streams = u32MaxStrmCnt;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetMaxStreamCnt(HI_S32 VeChn, HI_U32 *pu32MaxStrmCnt) {
    MPP_ENTER(VeChn);
    if (!pu32MaxStrmCnt) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    *pu32MaxStrmCnt = ch->max_streams;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_RequestIDR(HI_S32 VeChn) {
    MPP_ENTER(VeChn);
    VENC_ENTER_CHN(VeChn, ch);
    // Taken up by the next picture the worker starts. Several requests before that produce one
    // IDR.
    ch->force_idr = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetChnAttr(HI_S32 VeChn, const VENC_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VeChn);
    if (!pstAttr) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    if (HI_S32 e = check_attr(*pstAttr)) return e;
    const Geometry now = geometry(ch->attr.stVeAttr), want = geometry(pstAttr->stVeAttr);
    // The ring and the payload-specific state were set up for these values in CreateChn, so only
    // settings such as rate control and profile can change.
    if (pstAttr->stVeAttr.enType != ch->attr.stVeAttr.enType || want.w != now.w || want.h != now.h ||
        want.max_w != now.max_w || want.max_h != now.max_h || want.buf != now.buf)
        return kNotPerm; // the payload and the size are fixed while the channel exists
    ch->attr = *pstAttr;
    ch->gate = gate_of(pstAttr->stVeAttr.enType, pstAttr->stRcAttr);
    // The worker applies this before its next H.264 picture. MJPEG needs no such step, as its
    // settings are read again for each picture.
    ch->reconfigure = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetChnAttr(HI_S32 VeChn, VENC_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VeChn);
    if (!pstAttr) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    *pstAttr = ch->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetRcPara(HI_S32 VeChn, const VENC_RC_PARAM_S *pstRcPara) {
    MPP_ENTER(VeChn);
    if (!pstRcPara) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->attr.stVeAttr.enType != PT_H264) return kNotSupport;
    if (pstRcPara->u32QpDelta > 10) return kIllegal;
    // Replaces the whole set, so a caller who wants to change one value should read the current
    // set with GetRcPara first.
    ch->rc_param = *pstRcPara;
    ch->reconfigure = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetRcPara(HI_S32 VeChn, VENC_RC_PARAM_S *pstRcPara) {
    MPP_ENTER(VeChn);
    if (!pstRcPara) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->attr.stVeAttr.enType != PT_H264) return kNotSupport;
    *pstRcPara = ch->rc_param;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_SetJpegParam(HI_S32 VeChn, const VENC_PARAM_JPEG_S *pstJpegParam) {
    MPP_ENTER(VeChn);
    if (!pstJpegParam) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->attr.stVeAttr.enType != PT_JPEG) return kNotSupport;
    if (pstJpegParam->u32Qfactor < 1 || pstJpegParam->u32Qfactor > 99) return kIllegal;
    // Read by the worker at the start of each picture, so a snapshot already being encoded keeps
    // its old quality.
    ch->jpeg = *pstJpegParam;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VENC_GetJpegParam(HI_S32 VeChn, VENC_PARAM_JPEG_S *pstJpegParam) {
    MPP_ENTER(VeChn);
    if (!pstJpegParam) return kNullPtr;
    VENC_ENTER_CHN(VeChn, ch);
    if (ch->attr.stVeAttr.enType != PT_JPEG) return kNotSupport;
    *pstJpegParam = ch->jpeg;
    return HI_SUCCESS;
}

} // extern "C"
