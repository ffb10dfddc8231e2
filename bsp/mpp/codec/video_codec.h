// Software video encoders of the media platform: H.264 (libx264) and baseline JPEG,
// fed with 4:2:0 semi-planar pictures (NV12: a Y plane, then interleaved Cb/Cr).
// The platform's VENC channels drive these; nothing here knows about channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mpp::codec {

// One picture in NV12. Lines of both planes are `stride` bytes apart.
struct Nv12View {
    const uint8_t *y = nullptr;
    const uint8_t *uv = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

enum class RateControl { Cbr, Vbr, FixedQp };
enum class H264Profile { Baseline, Main };

struct H264Settings {
    int width = 0, height = 0;
    int fps = 30;          // frames per second fed and targeted
    int gop = 30;          // distance between IDR pictures (keyint), >= 1
    H264Profile profile = H264Profile::Main;
    RateControl rc = RateControl::Cbr;
    int bitrate_kbps = 2048;  // target (CBR) or maximum (VBR)
    int min_qp = 10, max_qp = 51; // VBR bounds
    int i_qp = 30, p_qp = 30;     // FixedQp
};

// One NAL unit without its start code; `type` is the nal_unit_type (5 IDR, 7 SPS, 8 PPS...).
struct NalUnit {
    int type = 0;
    std::vector<uint8_t> bytes; // begins with the NAL header byte (0x67 for SPS, 0x68 for PPS)
};

// Splits an Annex-B byte stream at its start codes (00 00 01 or 00 00 00 01) into NAL
// units without their start codes; bytes before the first start code are skipped.
std::vector<NalUnit> split_annex_b(std::span<const uint8_t> stream);

// Appends `nal` behind the four-byte start code 00 00 00 01.
void append_annex_b(const NalUnit &nal, std::vector<uint8_t> &stream);

class H264Encoder {
public:
    virtual ~H264Encoder() = default;
    // Encodes one picture; appends its NAL units (SPS and PPS first before every IDR).
    // Every picture gives at least one NAL unit (no delay, no B-frames). false on failure.
    virtual bool encode(const Nv12View &picture, bool force_idr, std::vector<NalUnit> &out) = 0;
    // Changes frame rate, GOP and rate control while running; the size cannot change
    // (false when asked to). A change of bit rate alone keeps the running encoder and
    // its GOP; any other change starts a new encoder, so the next picture is an IDR
    // with SPS and PPS. false leaves the encoder as it was.
    virtual bool reconfigure(const H264Settings &settings) = 0;
    virtual const H264Settings &settings() const = 0;
};

// Baseline or main profile, one slice per picture, no B-frames, no scene-cut IDRs,
// keyint = gop, zero latency. nullptr when the settings are refused.
std::unique_ptr<H264Encoder> make_h264_encoder(const H264Settings &settings);

// A complete baseline 4:2:0 JFIF picture (SOI, APP0, DQT, SOF0, standard Huffman DHT,
// SOS ... EOI), quality by Q-factor 1..99 (higher is better, the IJG scaling of the
// standard tables). Empty on failure.
std::vector<uint8_t> encode_jpeg(const Nv12View &picture, int qfactor);

} // namespace mpp::codec
