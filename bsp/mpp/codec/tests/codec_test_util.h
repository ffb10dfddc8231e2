// Test pictures and a libavcodec decoder for the encoder tests.
#pragma once

#include "video_codec.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct AVCodecContext;

namespace codec_test {

// An NV12 picture with padded lines: a gradient, fine texture (so the rate control has
// work to do), and a bright block that moves with `frame`.
struct Nv12Picture {
    int width = 0, height = 0, stride = 0;
    std::vector<uint8_t> y, uv;
    mpp::codec::Nv12View view() const { return {y.data(), uv.data(), width, height, stride}; }
};
Nv12Picture make_picture(int width, int height, int frame);

struct Decoded {
    int width = 0, height = 0;
    bool key = false;
    char pict_type = '?';     // 'I', 'P', 'B'
    int qp_min = -1, qp_max = -1; // over all blocks, when the decoder exported them
    std::vector<uint8_t> y;   // width * height luma
};

// Feeds whole packets (one picture each) and collects the pictures that come out.
class Decoder {
public:
    explicit Decoder(bool h264);
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    // false when the decoder rejects the packet; pictures ready afterwards go to `out`.
    bool decode(std::span<const uint8_t> packet, std::vector<Decoded> &out);
    void flush(std::vector<Decoded> &out);

private:
    bool drain(std::vector<Decoded> &out);
    AVCodecContext *ctx_ = nullptr;
};

// What ffprobe says of the first video stream of a file ("codec_name=...", "width=...",
// "height=...", "profile=..." lines); "" when ffprobe is missing or fails.
bool have_ffprobe();
std::string ffprobe_report(const std::string &path);

// Peak signal-to-noise ratio of the decoded luma against the source, in dB.
double psnr_luma(const Nv12Picture &src, const Decoded &dec);

} // namespace codec_test
