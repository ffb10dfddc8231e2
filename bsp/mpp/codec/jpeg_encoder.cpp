// Baseline JPEG encoder: 4:2:0 JFIF from NV12, the IJG-scaled standard quantisation
// tables and the standard Huffman tables only, so an RTP JPEG receiver that rebuilds the
// headers from the Q value alone decodes the scan exactly as this file describes it.
#include "jpeg_tables.h"
#include "video_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace mpp::codec {
namespace {

// Scale factors of the AAN DCT's outputs: cos(k*pi/16) * sqrt(2), 1 for k = 0.
constexpr std::array<float, 8> kAanScale = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                                            1.0f, 0.785694958f, 0.541196100f, 0.275899379f};

struct HuffCodes {
    std::array<uint16_t, 256> code{};
    std::array<uint8_t, 256> size{};
};

// Canonical Huffman codes from a table of code counts per length and symbols.
HuffCodes build_codes(const HuffTable &table) {
    HuffCodes h;
    uint16_t code = 0;
    size_t k = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int i = 0; i < table.bits[static_cast<size_t>(len - 1)]; ++i, ++k) {
            uint8_t symbol = table.values[k];
            h.code[symbol] = code++;
            h.size[symbol] = static_cast<uint8_t>(len);
        }
        code = static_cast<uint16_t>(code << 1);
    }
    return h;
}

// Writes entropy-coded bits MSB first, stuffing a zero byte after every 0xFF.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t> &out) : out_(out) {}

    void put(uint32_t bits, int count) {
        acc_ = (acc_ << count) | (bits & ((1u << count) - 1));
        nbits_ += count;
        while (nbits_ >= 8) {
            nbits_ -= 8;
            uint8_t byte = static_cast<uint8_t>(acc_ >> nbits_);
            out_.push_back(byte);
            if (byte == 0xFF)
                out_.push_back(0);
        }
        acc_ &= (uint64_t{1} << nbits_) - 1;
    }
    // Pads the last byte with one-bits.
    void flush() {
        if (nbits_ > 0)
            put(0x7F, 8 - nbits_);
    }

private:
    std::vector<uint8_t> &out_;
    uint64_t acc_ = 0;
    int nbits_ = 0;
};

// Forward DCT after Arai, Agui and Nakajima on floats; outputs are scaled by
// 8 * kAanScale[u] * kAanScale[v], which the quantiser's reciprocals take out.
void fdct_aan(float *d) {
    for (int pass = 0; pass < 2; ++pass) {
        const int step = pass == 0 ? 1 : 8;  // rows, then columns
        const int next = pass == 0 ? 8 : 1;
        for (int i = 0; i < 8; ++i) {
            float *p = d + i * next;
            float t0 = p[0] + p[7 * step], t7 = p[0] - p[7 * step];
            float t1 = p[step] + p[6 * step], t6 = p[step] - p[6 * step];
            float t2 = p[2 * step] + p[5 * step], t5 = p[2 * step] - p[5 * step];
            float t3 = p[3 * step] + p[4 * step], t4 = p[3 * step] - p[4 * step];
            float t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
            p[0] = t10 + t11;
            p[4 * step] = t10 - t11;
            float z1 = (t12 + t13) * 0.707106781f;
            p[2 * step] = t13 + z1;
            p[6 * step] = t13 - z1;
            t10 = t4 + t5;
            t11 = t5 + t6;
            t12 = t6 + t7;
            float z5 = (t10 - t12) * 0.382683433f;
            float z2 = 0.541196100f * t10 + z5;
            float z4 = 1.306562965f * t12 + z5;
            float z3 = t11 * 0.707106781f;
            float z11 = t7 + z3, z13 = t7 - z3;
            p[5 * step] = z13 + z2;
            p[3 * step] = z13 - z2;
            p[1 * step] = z11 + z4;
            p[7 * step] = z11 - z4;
        }
    }
}

int bit_length(int v) {
    int n = 0;
    for (unsigned a = static_cast<unsigned>(v < 0 ? -v : v); a; a >>= 1)
        ++n;
    return n;
}

struct Component {
    std::array<float, 64> recip{}; // 1 / (quantiser * AAN scale), natural order
    const HuffCodes *dc = nullptr;
    const HuffCodes *ac = nullptr;
    int last_dc = 0;
};

void encode_block(float *block, Component &c, BitWriter &bw) {
    fdct_aan(block);
    std::array<int, 64> zz;
    for (int k = 0; k < 64; ++k) {
        int natural = kZigzag[static_cast<size_t>(k)];
        int v = static_cast<int>(std::lrint(block[natural] * c.recip[static_cast<size_t>(natural)]));
        // Baseline allows DC magnitudes up to 11 bits and AC up to 10 bits.
        zz[static_cast<size_t>(k)] = k == 0 ? std::clamp(v, -1024, 1023) : std::clamp(v, -1023, 1023);
    }
    int diff = zz[0] - c.last_dc;
    c.last_dc = zz[0];
    int cat = bit_length(diff);
    bw.put(c.dc->code[static_cast<size_t>(cat)], c.dc->size[static_cast<size_t>(cat)]);
    if (cat)
        bw.put(static_cast<uint32_t>(diff < 0 ? diff - 1 : diff), cat);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        int v = zz[static_cast<size_t>(k)];
        if (v == 0) {
            ++run;
            continue;
        }
        while (run > 15) {
            bw.put(c.ac->code[0xF0], c.ac->size[0xF0]); // sixteen zeros
            run -= 16;
        }
        int size = bit_length(v);
        size_t symbol = static_cast<size_t>((run << 4) | size);
        bw.put(c.ac->code[symbol], c.ac->size[symbol]);
        bw.put(static_cast<uint32_t>(v < 0 ? v - 1 : v), size);
        run = 0;
    }
    if (run > 0)
        bw.put(c.ac->code[0x00], c.ac->size[0x00]); // end of block
}

// Copies an 8x8 block of one plane, repeating the last column and row past the picture's
// edge, and removes the level offset of 128. `pitch` steps between samples of a line.
void load_block(const uint8_t *plane, int stride, int pitch, int w, int h, int x0, int y0,
                float *out) {
    for (int r = 0; r < 8; ++r) {
        const uint8_t *line = plane + static_cast<ptrdiff_t>(std::min(y0 + r, h - 1)) * stride;
        float *o = out + r * 8;
        if (x0 + 8 <= w) {
            for (int c = 0; c < 8; ++c)
                o[c] = static_cast<float>(line[(x0 + c) * pitch]) - 128.0f;
        } else {
            for (int c = 0; c < 8; ++c)
                o[c] = static_cast<float>(line[std::min(x0 + c, w - 1) * pitch]) - 128.0f;
        }
    }
}

void put16(std::vector<uint8_t> &o, int v) {
    o.push_back(static_cast<uint8_t>(v >> 8));
    o.push_back(static_cast<uint8_t>(v));
}

void put_headers(std::vector<uint8_t> &o, int w, int h, const std::array<uint8_t, 64> &lq,
                 const std::array<uint8_t, 64> &cq) {
    const uint8_t soi_app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0,
                                1, 1, 0, 0, 1, 0, 1, 0, 0};
    o.insert(o.end(), std::begin(soi_app0), std::end(soi_app0));
    // DQT: both tables, 8-bit precision, zigzag order.
    put16(o, 0xFFDB);
    put16(o, 2 + 2 * 65);
    o.push_back(0);
    o.insert(o.end(), lq.begin(), lq.end());
    o.push_back(1);
    o.insert(o.end(), cq.begin(), cq.end());
    // SOF0: 8-bit, three components; Y sampled 2x2, Cb and Cr 1x1 (4:2:0).
    put16(o, 0xFFC0);
    put16(o, 17);
    o.push_back(8);
    put16(o, h);
    put16(o, w);
    o.push_back(3);
    const uint8_t comps[] = {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    o.insert(o.end(), std::begin(comps), std::end(comps));
    // DHT: the four standard tables.
    const std::pair<uint8_t, const HuffTable *> tables[] = {
        {0x00, &kDcLuma}, {0x10, &kAcLuma}, {0x01, &kDcChroma}, {0x11, &kAcChroma}};
    size_t len = 2;
    for (const auto &[cls, table] : tables)
        len += 1 + 16 + table->values.size();
    put16(o, 0xFFC4);
    put16(o, static_cast<int>(len));
    for (const auto &[cls, table] : tables) {
        o.push_back(cls);
        o.insert(o.end(), table->bits.begin(), table->bits.end());
        o.insert(o.end(), table->values.begin(), table->values.end());
    }
    // SOS: all three components in one interleaved scan, full spectrum.
    const uint8_t sos[] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    o.insert(o.end(), std::begin(sos), std::end(sos));
}

} // namespace

std::array<uint8_t, 64> jpeg_quant_table(const std::array<uint8_t, 64> &natural, int qfactor) {
    int q = std::clamp(qfactor, 1, 99);
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    std::array<uint8_t, 64> zz{};
    for (size_t k = 0; k < 64; ++k) {
        int v = (natural[kZigzag[k]] * scale + 50) / 100;
        zz[k] = static_cast<uint8_t>(std::clamp(v, 1, 255));
    }
    return zz;
}

std::vector<uint8_t> encode_jpeg(const Nv12View &pic, int qfactor) {
    const int w = pic.width, h = pic.height;
    if (!pic.y || !pic.uv || w <= 0 || h <= 0 || w > 65535 || h > 65535 || pic.stride < w ||
        qfactor < 1 || qfactor > 99)
        return {};
    static const HuffCodes dc_luma = build_codes(kDcLuma), ac_luma = build_codes(kAcLuma);
    static const HuffCodes dc_chroma = build_codes(kDcChroma), ac_chroma = build_codes(kAcChroma);

    const auto lq = jpeg_quant_table(kStdLumaQuant, qfactor);
    const auto cq = jpeg_quant_table(kStdChromaQuant, qfactor);
    Component y{}, cb{}, cr{};
    for (size_t k = 0; k < 64; ++k) {
        size_t n = kZigzag[k];
        float aan = kAanScale[n / 8] * kAanScale[n % 8] * 8.0f;
        y.recip[n] = 1.0f / (static_cast<float>(lq[k]) * aan);
        cb.recip[n] = cr.recip[n] = 1.0f / (static_cast<float>(cq[k]) * aan);
    }
    y.dc = &dc_luma;
    y.ac = &ac_luma;
    cb.dc = cr.dc = &dc_chroma;
    cb.ac = cr.ac = &ac_chroma;

    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) / 4 + 1024);
    put_headers(out, w, h, lq, cq);

    BitWriter bw(out);
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    alignas(32) float block[64];
    for (int my = 0; my < (h + 15) / 16; ++my) {
        for (int mx = 0; mx < (w + 15) / 16; ++mx) {
            for (int b = 0; b < 4; ++b) {
                load_block(pic.y, pic.stride, 1, w, h, mx * 16 + (b & 1) * 8, my * 16 + (b >> 1) * 8,
                           block);
                encode_block(block, y, bw);
            }
            load_block(pic.uv, pic.stride, 2, cw, ch, mx * 8, my * 8, block);
            encode_block(block, cb, bw);
            load_block(pic.uv + 1, pic.stride, 2, cw, ch, mx * 8, my * 8, block);
            encode_block(block, cr, bw);
        }
    }
    bw.flush();
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

} // namespace mpp::codec
