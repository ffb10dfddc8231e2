// Baseline JPEG encoder: decodes with libavcodec, quality follows the Q-factor, the
// headers carry the IJG-scaled standard quantisation tables and the scan is decodable
// with the standard Huffman tables alone (what an RTP JPEG receiver relies on).
#include "codec_test_util.h"
#include "test_support.h"
#include "video_codec.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>

using namespace mpp::codec;
using codec_test::Decoded;
using codec_test::Decoder;
using codec_test::make_picture;

namespace {

// Checks the JPEG encoder from two sides: parse_segments() cuts the file into marker segments
// whose bytes are compared with the standard's tables, and decode_jpeg() has libavcodec turn the
// file back into luma for comparison with the source. The expected quantisation tables are
// computed here from the base tables, so an error in the encoder's own tables cannot hide. Tests
// that index the segment list rely on the fixed order SOI, APP0, DQT, SOF0, DHT, SOS, EOI, and
// check the segment count before they do so.
struct Segment {
    uint8_t marker = 0;
    std::vector<uint8_t> body; // without marker and length
    size_t offset = 0;         // of the 0xFF
    size_t length = 0;         // whole segment, marker included
};

// Walks the marker segments up to SOS, then finds EOI at the end.
std::vector<Segment> parse_segments(const std::vector<uint8_t> &jpg) {
    std::vector<Segment> segs;
    size_t p = 0;
    while (p + 2 <= jpg.size()) {
        if (jpg[p] != 0xFF)
            break;
        Segment s;
        s.marker = jpg[p + 1];
        s.offset = p;
        // SOI has no length field, so the general path below would read the next marker as a
        // length.
        if (s.marker == 0xD8) {
            s.length = 2;
            segs.push_back(s);
            p += 2;
            continue;
        }
        if (p + 4 > jpg.size())
            break;
        // Big-endian, and it counts its own two bytes but not the marker. A DQT body of 130 bytes
        // has the length 132 (00 84), and the whole segment takes 134.
        size_t len = size_t(jpg[p + 2]) << 8 | jpg[p + 3];
        if (p + 2 + len > jpg.size())
            break;
        s.body.assign(jpg.begin() + long(p + 4), jpg.begin() + long(p + 2 + len));
        s.length = 2 + len;
        segs.push_back(s);
        p += 2 + len;
        // Entropy-coded data without a length follows SOS, so the walk ends here and EOI is taken
        // from the last two bytes. A cut-off file gives a shorter list, which the callers' size
        // checks catch.
        if (s.marker == 0xDA) {
            if (jpg.size() >= 2 && jpg[jpg.size() - 2] == 0xFF && jpg.back() == 0xD9)
                segs.push_back(Segment{0xD9, {}, jpg.size() - 2, 2});
            break;
        }
    }
    return segs;
}

Decoded decode_jpeg(const std::vector<uint8_t> &jpg) {
    Decoder dec(false);
    std::vector<Decoded> out;
    EXPECT_TRUE(dec.decode(jpg, out));
    dec.flush(out);
    EXPECT_EQ(out.size(), 1u);
    // An empty result has width 0 and no luma, so a failed decode shows up in the caller's checks
    // instead of reading out[0] of an empty vector.
    return out.empty() ? Decoded{} : out[0];
}

// Zigzag order built by walking the anti-diagonals, independent of the encoder's table.
std::array<int, 64> zigzag_walk() {
    std::array<int, 64> zz{};
    int k = 0;
    // d is row + column, 0 to 14 in an 8 x 8 block. The walk starts 0, 1, 8, 16, 9, 2. From d = 8
    // on the diagonals reach outside the block and the range test drops those cells; d = 14 leaves
    // only 63.
    for (int d = 0; d < 15; ++d) {
        for (int i = 0; i <= d; ++i) {
            int r = d % 2 == 0 ? d - i : i; // even diagonals go up, odd ones down
            int c = d - r;
            if (r < 8 && c < 8)
                zz[size_t(k++)] = r * 8 + c;
        }
    }
    return zz;
}

// Both base tables are in row order, as printed in the standard; expected_dqt() puts them into
// zigzag order.
constexpr int kLuma50[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma50[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                               24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                               99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// q must be 1 to 99, since 0 would divide by zero. Q 90 gives scale 20, so 16 becomes (16 * 20 +
// 50) / 100 = 3. The clamp works at both ends: at Q 1 the scale is 5000 and 16 becomes 800, stored
// as 255; at Q 99 the scale is 2 and 16 becomes 0, stored as 1, because a divisor of 0 is not
// allowed.
std::vector<uint8_t> expected_dqt(const int (&base)[64], int q) {
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    auto zz = zigzag_walk();
    std::vector<uint8_t> t;
    for (int k = 0; k < 64; ++k)
        t.push_back(uint8_t(std::clamp((base[zz[size_t(k)]] * scale + 50) / 100, 1, 255)));
    return t;
}

struct SizeCase {
    int width, height;
};

class JpegSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(JpegSizes, DecodesAtItsSizeAndLooksRight) {
    auto [w, h] = GetParam();
    auto pic = make_picture(w, h, 5);
    auto jpg = encode_jpeg(pic.view(), 90);
    ASSERT_FALSE(jpg.empty());
    auto d = decode_jpeg(jpg);
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, h);
    EXPECT_GT(codec_test::psnr_luma(pic, d), 32.0);
}

// With 4:2:0 an MCU covers 16 x 16 pixels, so 37 x 19 needs 3 x 2 MCUs, or 48 x 32 pixels; the
// decoder must still report 37 x 19.
INSTANTIATE_TEST_SUITE_P(Sizes, JpegSizes,
                         ::testing::Values(SizeCase{1920, 1080}, SizeCase{1280, 720}, SizeCase{640, 360},
                                           SizeCase{37, 19} /* partial blocks and MCUs */),
                         [](const auto &info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(JpegEncoder, HigherQualityGivesBiggerFilesAndLowerError) {
    auto pic = make_picture(640, 360, 3);
    size_t last_size = 0;
    double last_psnr = 0;
    // The same picture throughout, so each step must be strictly larger and strictly closer to the
    // source than the one before; starting from 0 makes the first step pass for any real picture.
    for (int q : {5, 30, 50, 75, 95}) {
        auto jpg = encode_jpeg(pic.view(), q);
        ASSERT_FALSE(jpg.empty());
        double psnr = codec_test::psnr_luma(pic, decode_jpeg(jpg));
        EXPECT_GT(jpg.size(), last_size) << "Q " << q;
        EXPECT_GT(psnr, last_psnr) << "Q " << q;
        last_size = jpg.size();
        last_psnr = psnr;
    }
}

TEST(JpegEncoder, MarkersInBaselineJfifOrder) {
    // The view points into a temporary picture, which lives until the end of this full expression
    // and so outlasts the call.
    auto jpg = encode_jpeg(make_picture(64, 48, 0).view(), 50);
    auto segs = parse_segments(jpg);
    std::vector<int> markers;
    for (const auto &s : segs)
        markers.push_back(s.marker);
    EXPECT_EQ(markers, (std::vector<int>{0xD8, 0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9}));
    ASSERT_EQ(segs.size(), 7u);
    // The explicit length 5 keeps the closing zero of the identifier; without it the string would
    // end after "JFIF".
    EXPECT_EQ(std::string(segs[1].body.begin(), segs[1].body.begin() + 5), std::string("JFIF\0", 5));
    // SOF0: 8-bit, 48 x 64, Y 2x2 with table 0, Cb and Cr 1x1 with table 1.
    EXPECT_EQ(segs[3].body, (std::vector<uint8_t>{8, 0, 48, 0, 64, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
}

TEST(JpegEncoder, QuantisationTablesAreTheScaledStandardOnes) {
    // 50 leaves the tables unscaled, 90 and 99 use the upper branch of the scaling and 1 the
    // lower; 1 and 99 also reach the clamps.
    for (int q : {50, 90, 1, 99}) {
        auto segs = parse_segments(encode_jpeg(make_picture(64, 48, 0).view(), q));
        ASSERT_GE(segs.size(), 3u);
        const auto &dqt = segs[2].body;
        // Each table is one byte of precision and table number plus 64 values: 2 * 65 = 130. The
        // second therefore starts at index 65.
        ASSERT_EQ(dqt.size(), 130u) << "two 8-bit tables";
        EXPECT_EQ(dqt[0], 0x00);
        EXPECT_EQ(std::vector<uint8_t>(dqt.begin() + 1, dqt.begin() + 65), expected_dqt(kLuma50, q)) << "Q " << q;
        EXPECT_EQ(dqt[65], 0x01);
        EXPECT_EQ(std::vector<uint8_t>(dqt.begin() + 66, dqt.end()), expected_dqt(kChroma50, q)) << "Q " << q;
    }
    // Spot values: Q 50 is the table itself, Q 90 a fifth of it.
    auto q50 = expected_dqt(kLuma50, 50), q90 = expected_dqt(kLuma50, 90);
    // Literal values test expected_dqt() itself, including its zigzag order: the third value is 12
    // from the second row, not 10 from the first.
    EXPECT_EQ((std::vector<uint8_t>(q50.begin(), q50.begin() + 8)), (std::vector<uint8_t>{16, 11, 12, 14, 12, 10, 16, 14}));
    EXPECT_EQ(q90[0], 3);
}

// A decoder given no DHT at all falls back on the standard tables; the picture must come
// out identical, and the DHT segment must list the standard code counts.
TEST(JpegEncoder, ScanUsesTheStandardHuffmanTables) {
    auto pic = make_picture(320, 240, 9);
    auto jpg = encode_jpeg(pic.view(), 75);
    auto segs = parse_segments(jpg);
    ASSERT_EQ(segs.size(), 7u);
    const Segment &dht = segs[4];
    ASSERT_EQ(dht.marker, 0xC4);

    // Each list counts the codes of length 1 to 16, and their sum is the number of symbols that
    // follow: 12 for either DC table, 162 for either AC table.
    const std::vector<uint8_t> dc_luma = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> ac_luma = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
    const std::vector<uint8_t> dc_chroma = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> ac_chroma = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
    const std::pair<uint8_t, const std::vector<uint8_t> *> want[] = {
        {0x00, &dc_luma}, {0x10, &ac_luma}, {0x01, &dc_chroma}, {0x11, &ac_chroma}};
    size_t p = 0;
    for (const auto &[cls, bits] : want) {
        ASSERT_LT(p + 17, dht.body.size() + 1);
        EXPECT_EQ(dht.body[p], cls);
        std::vector<uint8_t> got(dht.body.begin() + long(p + 1), dht.body.begin() + long(p + 17));
        EXPECT_EQ(got, *bits) << "table class/id " << int(cls);
        size_t n = 0;
        for (uint8_t b : got)
            n += b;
        // One class and number byte, 16 counts and n symbols. The second table thus starts at 17 +
        // 12 = 29, and the four together fill 416 bytes.
        p += 17 + n;
    }
    EXPECT_EQ(p, dht.body.size());

    // Cuts out exactly the DHT segment, marker included. The counts above say nothing about the
    // symbol values; a wrong symbol would show as different luma here.
    std::vector<uint8_t> without_dht(jpg.begin(), jpg.begin() + long(dht.offset));
    without_dht.insert(without_dht.end(), jpg.begin() + long(dht.offset + dht.length), jpg.end());
    auto with = decode_jpeg(jpg);
    auto bare = decode_jpeg(without_dht);
    // Needed before the comparison: two failed decodes would both have empty luma and compare
    // equal.
    ASSERT_EQ(bare.width, 320);
    EXPECT_EQ(bare.y, with.y) << "scan differs from what the standard tables decode";
}

TEST(JpegEncoder, FfprobeRecognisesThePicture) {
    if (!codec_test::have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed";
    auto jpg = encode_jpeg(make_picture(1280, 720, 1).view(), 60);
    testing_support::TempDir dir;
    const std::string path = dir.file("/snap.jpg");
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before ffprobe opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(jpg.data()), long(jpg.size()));
    const std::string report = codec_test::ffprobe_report(path);
    EXPECT_NE(report.find("codec_name=mjpeg"), std::string::npos) << report;
    EXPECT_NE(report.find("width=1280"), std::string::npos) << report;
    EXPECT_NE(report.find("height=720"), std::string::npos) << report;
    EXPECT_NE(report.find("Baseline"), std::string::npos) << report;
}

TEST(JpegEncoder, RefusesBadInput) {
    auto pic = make_picture(64, 48, 0);
    // 0 and 100 are the values just outside the accepted range of 1 to 99.
    EXPECT_TRUE(encode_jpeg(pic.view(), 0).empty());
    EXPECT_TRUE(encode_jpeg(pic.view(), 100).empty());
    // The view is a copy, so changing its pointer or stride leaves `pic` intact for the next case.
    // A stride of 10 cannot hold a line of 64 pixels.
    Nv12View none = pic.view();
    none.y = nullptr;
    EXPECT_TRUE(encode_jpeg(none, 50).empty());
    Nv12View narrow = pic.view();
    narrow.stride = 10;
    EXPECT_TRUE(encode_jpeg(narrow, 50).empty());
}

} // namespace
