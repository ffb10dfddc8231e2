/*
 * Gives codec tests repeatable source pictures, a libavcodec decoder to read back encoded data,
 * and measures to judge the result. Packets go in through decode, which appends each finished
 * frame to the caller's list by way of drain; flush then collects the frames still held inside the
 * decoder. The decoded luma is stored without padding, ready for psnr_luma to compare with the
 * source picture.
 */
#include "codec_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/video_enc_params.h>
}

namespace codec_test {

// Draws a gradient with noise and a bright box that moves 7 pixels right and 3 down per frame. The
// noise seed restarts on every call, so equal arguments give equal pictures and only the box
// differs between frames of one size.
Nv12Picture make_picture(int w, int h, int frame) {
    Nv12Picture p;
    p.width = w;
    p.height = h;
    p.stride = w + 32; // padded lines catch a stride mix-up
    p.y.assign(static_cast<size_t>(p.stride) * static_cast<size_t>(h), 0);
    p.uv.assign(static_cast<size_t>(p.stride) * static_cast<size_t>((h + 1) / 2), 0);
    // The modulus keeps the whole box inside the picture: at width 640 it is 80 wide, bx stays
    // below 560, and frame 80 starts again at 0.
    const int bx = (frame * 7) % std::max(1, w - w / 8), by = (frame * 3) % std::max(1, h - h / 8);
    uint32_t seed = 12345;
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            seed = seed * 1103515245u + 12345u;
            // The sum can reach 199 + 39 + 23 = 261, hence the clamp to the video range 16..235
            // below.
            int v = (c * 200) / w + (r * 40) / h + static_cast<int>((seed >> 16) % 24);
            if (c >= bx && c < bx + w / 8 && r >= by && r < by + h / 8)
                v = 235 - ((c + r) & 15);
            p.y[static_cast<size_t>(r * p.stride + c)] = static_cast<uint8_t>(std::clamp(v, 16, 235));
        }
    }
    // Chroma has half the resolution, rounded up for odd sizes, with Cb and Cr interleaved in each
    // line.
    for (int r = 0; r < (h + 1) / 2; ++r) {
        for (int c = 0; c < (w + 1) / 2; ++c) {
            p.uv[static_cast<size_t>(r * p.stride + 2 * c)] = static_cast<uint8_t>(64 + (c * 128) / w);
            p.uv[static_cast<size_t>(r * p.stride + 2 * c + 1)] = static_cast<uint8_t>(192 - (r * 128) / h);
        }
    }
    return p;
}

Decoder::Decoder(bool h264) {
    const AVCodec *codec = avcodec_find_decoder(h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    // Asks for the block QPs that drain reads from the frame's side data.
    ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    // Freeing also sets ctx_ to null, which decode and flush test before using it.
    if (avcodec_open2(ctx_, codec, nullptr) < 0)
        avcodec_free_context(&ctx_);
}

Decoder::~Decoder() { avcodec_free_context(&ctx_); }

bool Decoder::decode(std::span<const uint8_t> packet, std::vector<Decoded> &out) {
    if (!ctx_)
        return false;
    // The data is copied because libavcodec may read beyond the end of its input, and
    // av_new_packet allocates the padding for that.
    AVPacket *pkt = av_packet_alloc();
    av_new_packet(pkt, static_cast<int>(packet.size()));
    std::copy(packet.begin(), packet.end(), pkt->data);
    int rc = avcodec_send_packet(ctx_, pkt);
    av_packet_free(&pkt);
    return rc >= 0 && drain(out);
}

// A null packet puts the decoder into draining mode, so this belongs after the last decode call.
void Decoder::flush(std::vector<Decoded> &out) {
    if (ctx_ && avcodec_send_packet(ctx_, nullptr) >= 0)
        drain(out);
}

// Stops normally when the decoder wants more input or has been fully flushed. Another error
// returns false, but frames appended before it stay in the list.
bool Decoder::drain(std::vector<Decoded> &out) {
    AVFrame *f = av_frame_alloc();
    bool ok = true;
    for (;;) {
        int rc = avcodec_receive_frame(ctx_, f);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            break;
        if (rc < 0) {
            ok = false;
            break;
        }
        Decoded d;
        d.width = f->width;
        d.height = f->height;
        d.key = f->key_frame != 0;
        d.pict_type = av_get_picture_type_char(f->pict_type);
        if (const AVFrameSideData *sd = av_frame_get_side_data(f, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
            auto *par = reinterpret_cast<AVVideoEncParams *>(sd->data);
            // The per-block QPs are the ones used; the frame's base value is only an offset.
            d.qp_min = par->nb_blocks ? 99 : par->qp;
            // The starting values 99 and -1 lie outside the H.264 range, so the first block
            // replaces both. A base of 26 with deltas -2 and +3 gives 24 and 29.
            d.qp_max = par->nb_blocks ? -1 : par->qp;
            for (unsigned i = 0; i < par->nb_blocks; ++i) {
                int qp = par->qp + av_video_enc_params_block(par, i)->delta_qp;
                d.qp_min = std::min(d.qp_min, qp);
                d.qp_max = std::max(d.qp_max, qp);
            }
        }
        // Decoder lines may be padded, so rows are copied one by one to make the stride equal the
        // width.
        d.y.resize(static_cast<size_t>(f->width) * static_cast<size_t>(f->height));
        for (int r = 0; r < f->height; ++r)
            std::copy_n(f->data[0] + static_cast<ptrdiff_t>(r) * f->linesize[0], f->width,
                        d.y.begin() + static_cast<ptrdiff_t>(r) * f->width);
        out.push_back(std::move(d));
        av_frame_unref(f);
    }
    av_frame_free(&f);
    return ok;
}

bool have_ffprobe() {
    struct stat st{};
    return stat("/usr/bin/ffprobe", &st) == 0;
}

// An empty result also stands for a probe that could not start or exited with an error.
std::string ffprobe_report(const std::string &path) {
    const std::string cmd = "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
                            "stream=codec_name,width,height,profile -of default=nw=1 '" + path + "'";
    FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return {};
    std::string report;
    char buf[256];
    while (fgets(buf, sizeof buf, pipe))
        report += buf;
    return pclose(pipe) == 0 ? report : std::string();
}

// Returns decibels, with 0 for mismatched sizes and 99 for identical luma, where the formula would
// divide by zero. A mean squared error of 65.025 gives 30 dB.
double psnr_luma(const Nv12Picture &src, const Decoded &dec) {
    if (src.width != dec.width || src.height != dec.height)
        return 0.0;
    double sse = 0;
    for (int r = 0; r < src.height; ++r)
        for (int c = 0; c < src.width; ++c) {
            double d = double(src.y[static_cast<size_t>(r * src.stride + c)]) -
                       double(dec.y[static_cast<size_t>(r * dec.width + c)]);
            sse += d * d;
        }
    double mse = sse / (double(src.width) * src.height);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace codec_test
