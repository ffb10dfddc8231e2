// H.264 encoder on libx264: one slice per picture, no B-frames, no delay, IDRs exactly
// `gop` pictures apart (or on request), SPS and PPS repeated before every IDR.
#include "video_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

extern "C" {
#include <x264.h>
}

namespace mpp::codec {
namespace {

// Fast enough for 1920x1080 at 30 fps beside two smaller channels on two cores, with
// one thread per encoder (each channel already has its own worker).
constexpr const char *kPreset = "superfast";
constexpr int kMaxQp = 51; // 8-bit H.264

struct X264Closer {
    void operator()(x264_t *h) const { x264_encoder_close(h); }
};
using X264Handle = std::unique_ptr<x264_t, X264Closer>;

bool settings_valid(const H264Settings &s) {
    if (s.width <= 0 || s.height <= 0 || (s.width % 2) != 0 || (s.height % 2) != 0)
        return false; // 4:2:0 needs even sizes
    if (s.width > 8192 || s.height > 8192 || s.fps < 1 || s.fps > 240 || s.gop < 1)
        return false;
    if (s.rc != RateControl::FixedQp && s.bitrate_kbps <= 0)
        return false;
    return true;
}

// VBR bounds as the encoder can use them: within 0..51, and an inverted pair swapped
// rather than refused (callers derive the pair from quality levels that may cross).
std::pair<int, int> qp_bounds(const H264Settings &s) {
    int lo = std::clamp(s.min_qp, 0, kMaxQp);
    int hi = std::clamp(s.max_qp, 0, kMaxQp);
    if (lo > hi)
        std::swap(lo, hi);
    return {lo, hi};
}

// Rate control of the platform's modes on x264:
//  - Cbr: average bit rate with a VBV of maxrate = bufsize = bit rate (one second of
//    buffer), so no second exceeds the target; no NAL HRD signalling.
//  - Vbr: constant quality (CRF 23, kept inside the QP bounds) capped by a VBV with
//    maxrate = bufsize = the maximum bit rate; QP limited to [min_qp, max_qp]. Static
//    scenes then cost little, busy scenes are held at the maximum.
//  - FixedQp: constant QP, I pictures at i_qp, P pictures at p_qp (x264 derives the I
//    QP from the P QP through ip_factor, so the factor is chosen to give i_qp exactly).
void apply_rate_control(const H264Settings &s, x264_param_t &p) {
    p.rc.i_qp_min = 0;
    p.rc.i_qp_max = kMaxQp;
    p.rc.i_vbv_max_bitrate = 0;
    p.rc.i_vbv_buffer_size = 0;
    switch (s.rc) {
    case RateControl::Cbr:
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = s.bitrate_kbps;
        p.rc.i_vbv_max_bitrate = s.bitrate_kbps;
        p.rc.i_vbv_buffer_size = s.bitrate_kbps;
        break;
    case RateControl::Vbr: {
        auto [lo, hi] = qp_bounds(s);
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = static_cast<float>(std::clamp(23, lo, hi));
        p.rc.i_qp_min = lo;
        p.rc.i_qp_max = hi;
        p.rc.i_vbv_max_bitrate = s.bitrate_kbps;
        p.rc.i_vbv_buffer_size = s.bitrate_kbps;
        break;
    }
    case RateControl::FixedQp: {
        // QP 0 would be lossless, which baseline and main profile cannot carry.
        int iqp = std::clamp(s.i_qp, 1, kMaxQp);
        int pqp = std::clamp(s.p_qp, 1, kMaxQp);
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = pqp;
        p.rc.f_ip_factor = static_cast<float>(std::exp2((pqp - iqp) / 6.0));
        break;
    }
    }
    p.i_nal_hrd = X264_NAL_HRD_NONE;
}

bool build_params(const H264Settings &s, x264_param_t &p) {
    if (x264_param_default_preset(&p, kPreset, "zerolatency") < 0)
        return false;
    p.i_log_level = X264_LOG_ERROR;
    p.i_csp = X264_CSP_NV12;
    p.i_width = s.width;
    p.i_height = s.height;
    // One thread and no sliced threads: exactly one slice per picture and no frame delay.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_slice_count = 1;
    p.i_fps_num = static_cast<uint32_t>(s.fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = static_cast<uint32_t>(s.fps);
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.b_open_gop = 0;
    p.b_intra_refresh = 0;
    p.i_scenecut_threshold = 0; // IDRs only at the GOP boundary or on request
    p.i_keyint_max = s.gop;
    p.i_keyint_min = s.gop;     // x264 caps this at keyint/2+1; with no scene cuts it is moot
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.b_repeat_headers = 1;     // SPS and PPS in front of every IDR
    p.b_annexb = 1;             // four-byte start codes
    p.b_aud = 0;
    apply_rate_control(s, p);
    const char *profile = s.profile == H264Profile::Baseline ? "baseline" : "main";
    return x264_param_apply_profile(&p, profile) == 0;
}

// Only the bit rate and the VBV (and the CRF value) can be changed on a running x264
// encoder; everything else a caller may change needs a new encoder.
bool reconfigurable_in_place(const H264Settings &a, const H264Settings &b) {
    if (a.width != b.width || a.height != b.height || a.fps != b.fps || a.gop != b.gop ||
        a.profile != b.profile || a.rc != b.rc)
        return false;
    switch (a.rc) {
    case RateControl::Cbr: return true;
    case RateControl::Vbr: return qp_bounds(a) == qp_bounds(b);
    case RateControl::FixedQp: return a.i_qp == b.i_qp && a.p_qp == b.p_qp;
    }
    return false;
}

class X264Encoder final : public H264Encoder {
public:
    explicit X264Encoder(const H264Settings &s) : settings_(s) {}

    bool open() {
        x264_param_t p;
        if (!build_params(settings_, p))
            return false;
        X264Handle h(x264_encoder_open(&p));
        if (!h)
            return false;
        handle_ = std::move(h);
        params_ = p;
        return true;
    }

    bool encode(const Nv12View &pic, bool force_idr, std::vector<NalUnit> &out) override {
        if (!pic.y || !pic.uv || pic.width != settings_.width || pic.height != settings_.height ||
            pic.stride < pic.width)
            return false;
        x264_picture_t in;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = const_cast<uint8_t *>(pic.y);
        in.img.plane[1] = const_cast<uint8_t *>(pic.uv);
        in.img.i_stride[0] = pic.stride;
        in.img.i_stride[1] = pic.stride;
        in.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        in.i_pts = next_pts_++;

        x264_picture_t encoded;
        x264_nal_t *nals = nullptr;
        int count = 0;
        int size = x264_encoder_encode(handle_.get(), &nals, &count, &in, &encoded);
        if (size <= 0 || count <= 0)
            return false; // with no lookahead and no B-frames every picture comes out now
        for (int i = 0; i < count; ++i) {
            NalUnit nal;
            nal.type = nals[i].i_type;
            // The payload carries its start code (b_annexb); keep the unit without it.
            std::span<const uint8_t> body(nals[i].p_payload, static_cast<size_t>(nals[i].i_payload));
            size_t skip = body.size() >= 4 && body[2] == 0 ? 4 : 3;
            if (body.size() <= skip)
                return false;
            nal.bytes.assign(body.begin() + static_cast<std::ptrdiff_t>(skip), body.end());
            out.push_back(std::move(nal));
        }
        return true;
    }

    // Bit rate and VBV changes go to the running encoder through x264_encoder_reconfig.
    // A change of frame rate, GOP, profile, rate-control mode, QP bounds or fixed QPs
    // cannot be made live in x264 (reconfig ignores them), so the encoder is reopened:
    // the next picture is then an IDR with SPS and PPS. A size change is refused.
    bool reconfigure(const H264Settings &s) override {
        if (s.width != settings_.width || s.height != settings_.height || !settings_valid(s))
            return false;
        if (reconfigurable_in_place(settings_, s)) {
            x264_param_t p = params_;
            apply_rate_control(s, p);
            if (x264_encoder_reconfig(handle_.get(), &p) < 0)
                return false;
            x264_encoder_parameters(handle_.get(), &params_);
            settings_ = s;
            return true;
        }
        X264Encoder fresh(s);
        if (!fresh.open())
            return false;
        handle_ = std::move(fresh.handle_);
        params_ = fresh.params_;
        settings_ = s;
        return true;
    }

    const H264Settings &settings() const override { return settings_; }

private:
    H264Settings settings_;
    x264_param_t params_{};
    X264Handle handle_;
    int64_t next_pts_ = 0;
};

} // namespace

std::unique_ptr<H264Encoder> make_h264_encoder(const H264Settings &settings) {
    if (!settings_valid(settings))
        return nullptr;
    auto encoder = std::make_unique<X264Encoder>(settings);
    if (!encoder->open())
        return nullptr;
    return encoder;
}

} // namespace mpp::codec
