// H.264 encoder: structure of the stream (IDR spacing, parameter sets, one slice, no
// B-frames), rate control and live changes, checked by decoding with libavcodec.
#include "codec_test_util.h"
#include "test_support.h"
#include "video_codec.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace mpp::codec;
using codec_test::Decoded;
using codec_test::Decoder;
using codec_test::make_picture;

namespace {

// Encodes generated moving pictures in H.264 and checks the result on two levels: the NAL units of
// each picture, and the pictures a fresh libavcodec decoder makes of them. encode() keeps both
// forms, the unit list and the joined Annex-B bytes, and the other helpers count, search or decode
// them. Picture numbers select the image content. The GOP position and the rate control carry over
// from call to call, so a run split over several encode() calls continues the numbering and is
// joined again before decoding.
struct EncodedPicture {
    std::vector<NalUnit> nals;
    std::vector<uint8_t> annex_b;
    // Looks for a coded slice of type 5, not for parameter sets, so a test can check separately
    // that SPS and PPS came with it.
    bool idr() const {
        for (const auto &n : nals)
            if (n.type == 5)
                return true;
        return false;
    }
    size_t size() const { return annex_b.size(); }
};

// Encodes `count` pictures starting at picture number `first`.
std::vector<EncodedPicture> encode(H264Encoder &enc, int first, int count,
                                   const std::vector<int> &force_at = {}) {
    std::vector<EncodedPicture> out;
    const auto &s = enc.settings();
    for (int i = first; i < first + count; ++i) {
        auto pic = make_picture(s.width, s.height, i);
        // `force_at` holds picture numbers, not offsets into this call: with first = 30, an entry
        // of 4 would match nothing.
        bool force = std::find(force_at.begin(), force_at.end(), i) != force_at.end();
        // A fresh list for each picture, because the encoder appends to the list it is given; a
        // reused one would count earlier units again.
        EncodedPicture e;
        // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed picture
        // still takes its place in the result, so indexes stay in step with picture numbers.
        EXPECT_TRUE(enc.encode(pic.view(), force, e.nals)) << "picture " << i;
        for (const auto &n : e.nals)
            append_annex_b(n, e.annex_b);
        out.push_back(std::move(e));
    }
    return out;
}

// `from` lets a caller leave out pictures made while the rate control was still settling; at or
// past the end the sum is 0.
size_t total_bytes(const std::vector<EncodedPicture> &v, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < v.size(); ++i)
        n += v[i].size();
    return n;
}

// Decodes picture by picture; every picture must come out at once and in order.
std::vector<Decoded> decode_each(const std::vector<EncodedPicture> &pics) {
    // A new decoder has no reference picture, so the sequence must begin with an IDR and its
    // parameter sets.
    Decoder dec(true);
    std::vector<Decoded> out;
    for (size_t i = 0; i < pics.size(); ++i) {
        EXPECT_TRUE(dec.decode(pics[i].annex_b, out)) << "picture " << i;
        EXPECT_EQ(out.size(), i + 1) << "picture " << i << " was held back by the decoder";
    }
    dec.flush(out);
    EXPECT_EQ(out.size(), pics.size());
    return out;
}

// Gives indexes into `pics`, not picture numbers: in a run that began at picture 30, index 20 is
// picture 50.
std::vector<size_t> idr_positions(const std::vector<EncodedPicture> &pics) {
    std::vector<size_t> at;
    for (size_t i = 0; i < pics.size(); ++i)
        if (pics[i].idr())
            at.push_back(i);
    return at;
}

H264Settings settings_for(int w, int h) {
    H264Settings s;
    s.width = w;
    s.height = h;
    return s;
}

struct StreamCase {
    const char *name;
    int width, height;
    H264Profile profile;
    RateControl rc;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

class H264Stream : public ::testing::TestWithParam<StreamCase> {};

// Every picture: SPS (0x67) and PPS (0x68) exactly in front of each IDR and nowhere
// else, one slice, decodes at once in order at the right size, IDRs exactly GOP apart.
TEST_P(H264Stream, StructureAndDecoding) {
    const auto &c = GetParam();
    H264Settings s = settings_for(c.width, c.height);
    s.profile = c.profile;
    s.rc = c.rc;
    s.gop = 8;
    s.bitrate_kbps = 4000;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    // 2 * 8 + 3 = 19 pictures: two whole GOPs, then the IDR at 16 with two P pictures behind it.
    auto pics = encode(*enc, 0, 2 * s.gop + 3);

    EXPECT_EQ(idr_positions(pics), (std::vector<size_t>{0, 8, 16}));
    for (size_t i = 0; i < pics.size(); ++i) {
        const auto &nals = pics[i].nals;
        ASSERT_FALSE(nals.empty()) << "picture " << i << " gave nothing";
        int slices = 0;
        for (const auto &n : nals) {
            ASSERT_FALSE(n.bytes.empty());
            // The low five bits of the header byte are the unit type: 0x67 & 0x1f = 7, 0x65 & 0x1f
            // = 5.
            EXPECT_EQ(n.type, n.bytes[0] & 0x1f);
            if (n.type == 1 || n.type == 5)
                ++slices;
        }
        EXPECT_EQ(slices, 1) << "picture " << i;
        if (pics[i].idr()) {
            // At least SPS, PPS and slice. Further units may stand between PPS and slice, which is
            // why the slice is looked up with back().
            ASSERT_GE(nals.size(), 3u);
            EXPECT_EQ(nals[0].bytes[0], 0x67) << "SPS first before the IDR of picture " << i;
            EXPECT_EQ(nals[1].bytes[0], 0x68) << "PPS second before the IDR of picture " << i;
            EXPECT_EQ(nals.back().bytes[0], 0x65);
            // The byte after the SPS header is profile_idc: 66 is Baseline, 77 is Main.
            EXPECT_EQ(nals[0].bytes[1], c.profile == H264Profile::Baseline ? 66 : 77)
                << "profile_idc";
        } else {
            for (const auto &n : nals)
                EXPECT_TRUE(n.type != 7 && n.type != 8) << "parameter set outside an IDR, picture " << i;
        }
        // Four-byte start codes in the joined stream, and it splits back the same.
        ASSERT_GE(pics[i].annex_b.size(), 5u);
        // With a three-byte start code the 1 would be at index 2 and the header byte here. The
        // size of 5 asked for above is the start code plus that header byte.
        EXPECT_EQ(pics[i].annex_b[3], 1);
        auto split = split_annex_b(pics[i].annex_b);
        ASSERT_EQ(split.size(), nals.size());
        for (size_t k = 0; k < split.size(); ++k)
            EXPECT_EQ(split[k].bytes, nals[k].bytes);
    }

    auto decoded = decode_each(pics);
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(decoded[i].width, c.width);
        EXPECT_EQ(decoded[i].height, c.height);
        EXPECT_EQ(decoded[i].pict_type, i % 8 == 0 ? 'I' : 'P') << "picture " << i;
        // The source is made again from its number instead of being kept; index and picture number
        // agree because encoding began at 0.
        auto src = make_picture(c.width, c.height, static_cast<int>(i));
        EXPECT_GT(codec_test::psnr_luma(src, decoded[i]), 28.0) << "picture " << i << " looks wrong";
    }
}

// Each rate control mode runs once and both profiles appear. 1080 and 360 are not multiples of the
// 16-line macroblock, so the size check also covers the cropping stated in the SPS.
INSTANTIATE_TEST_SUITE_P(
    Sizes, H264Stream,
    ::testing::Values(StreamCase{"full_hd_main_cbr", 1920, 1080, H264Profile::Main, RateControl::Cbr},
                      StreamCase{"hd_baseline_vbr", 1280, 720, H264Profile::Baseline, RateControl::Vbr},
                      StreamCase{"small_main_fixed_qp", 640, 360, H264Profile::Main, RateControl::FixedQp}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(H264Encoder, ForcedIdrComesNextAndRestartsTheGop) {
    H264Settings s = settings_for(320, 240);
    s.gop = 10;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    auto pics = encode(*enc, 0, 25, {4});
    // Counting restarts at the forced picture: 4 + 10 = 14, then 24. On the old grid the IDRs
    // would have been at 10 and 20.
    EXPECT_EQ(idr_positions(pics), (std::vector<size_t>{0, 4, 14, 24}));
    EXPECT_EQ(pics[4].nals[0].type, 7);
    EXPECT_EQ(pics[4].nals[1].type, 8);
    decode_each(pics);
}

TEST(H264Encoder, FixedQpUsesTheGivenQps) {
    H264Settings s = settings_for(640, 360);
    s.rc = RateControl::FixedQp;
    s.i_qp = 20;
    s.p_qp = 23;
    s.gop = 5;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    auto decoded = decode_each(encode(*enc, 0, 7));
    ASSERT_EQ(decoded.size(), 7u);
    for (size_t i = 0; i < decoded.size(); ++i) {
        int want = decoded[i].pict_type == 'I' ? 20 : 23;
        EXPECT_EQ(decoded[i].qp_min, want) << "picture " << i;
        EXPECT_EQ(decoded[i].qp_max, want) << "picture " << i;
    }
}

TEST(H264Encoder, VbrStaysWithinTheQpBounds) {
    H264Settings s = settings_for(640, 360);
    s.rc = RateControl::Vbr;
    s.min_qp = 30;
    s.max_qp = 34;
    // A generous maximum for this size, so the rate gives little reason to go above QP 34 and the
    // lower bound of 30 is put to the test.
    s.bitrate_kbps = 20000;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    for (const auto &d : decode_each(encode(*enc, 0, 12))) {
        EXPECT_GE(d.qp_min, 30);
        EXPECT_LE(d.qp_max, 34);
    }
}

// CBR follows its target: a tenth of the bit rate gives far fewer bytes, also when the
// bit rate is lowered on a running encoder.
TEST(H264Encoder, BitRateChangesLiveAndMovesTheRightWay) {
    H264Settings high = settings_for(640, 360);
    high.bitrate_kbps = 3000;
    high.gop = 25;
    auto steady = make_h264_encoder(high);
    auto changed = make_h264_encoder(high);
    ASSERT_TRUE(steady && changed);
    auto a = encode(*steady, 0, 90);
    auto b = encode(*changed, 0, 30);
    H264Settings low = high;
    low.bitrate_kbps = 300;
    ASSERT_TRUE(changed->reconfigure(low));
    EXPECT_EQ(changed->settings().bitrate_kbps, 300);
    auto b2 = encode(*changed, 30, 60);
    // A bit-rate change alone keeps the running encoder: IDRs stay on the old GOP grid
    // (pictures 50 and 75).
    EXPECT_EQ(idr_positions(b2), (std::vector<size_t>{20, 45}));
    // Joined before decoding because b2 starts at picture 30 in the middle of a GOP; a fresh
    // decoder could not begin there. The elements of b2 are moved out, so its IDR positions are
    // checked first.
    b.insert(b.end(), std::make_move_iterator(b2.begin()), std::make_move_iterator(b2.end()));
    // Pictures 60 to 89 are one second at 30 fps. Pictures 30 to 59 are left out, giving the
    // lowered encoder a second to settle. The target drops tenfold, but the test asks only for a
    // factor of three.
    size_t last_second_a = total_bytes(a, 60), last_second_b = total_bytes(b, 60);
    EXPECT_LT(last_second_b * 3, last_second_a) << "lowered: " << last_second_b << " steady: " << last_second_a;
    // Loosely on target: one second at 300 kbit/s is about 37,500 bytes.
    EXPECT_LT(last_second_b, 37500u * 2);
    decode_each(b);
}

TEST(H264Encoder, FrameRateAndGopChangeLive) {
    H264Settings s = settings_for(640, 360);
    s.bitrate_kbps = 1000;
    s.gop = 30;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    auto pics = encode(*enc, 0, 60);
    // Pictures 30 to 59, exactly the second GOP, so the average holds one IDR.
    size_t per_picture_30 = total_bytes(pics, 30) / 30;

    H264Settings slower = s;
    slower.fps = 10;
    slower.gop = 10;
    ASSERT_TRUE(enc->reconfigure(slower));
    EXPECT_EQ(enc->settings().fps, 10);
    auto after = encode(*enc, 60, 31);
    // The frame rate and GOP need a new encoder, whose first picture is an IDR; from
    // there IDRs follow the new GOP.
    EXPECT_EQ(idr_positions(after), (std::vector<size_t>{0, 10, 20, 30}));
    // Indexes 10 to 30 are 21 pictures; the first GOP of the new encoder is left out. At 1000
    // kbit/s the budget is about 4,167 bytes a picture at 30 fps and 12,500 at 10 fps, a ratio of
    // 3, of which 1.5 is required.
    size_t per_picture_10 = total_bytes(after, 10) / 21;
    EXPECT_GT(per_picture_10, per_picture_30 * 3 / 2)
        << "the same bit rate at a third of the frame rate gives bigger pictures";
    pics.insert(pics.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
    decode_each(pics);
}

TEST(H264Encoder, RefusesBadSettingsAndSizeChanges) {
    // Each case starts from settings that work, as the encoder made below shows, and spoils one
    // field, so a refusal can only come from that field. Width 641 is odd, while 4:2:0 halves both
    // dimensions for chroma.
    auto bad = [](auto change) {
        H264Settings s = settings_for(640, 360);
        change(s);
        return s;
    };
    EXPECT_FALSE(make_h264_encoder(bad([](H264Settings &s) { s.width = 641; })));
    EXPECT_FALSE(make_h264_encoder(bad([](H264Settings &s) { s.height = 0; })));
    EXPECT_FALSE(make_h264_encoder(bad([](H264Settings &s) { s.gop = 0; })));
    EXPECT_FALSE(make_h264_encoder(bad([](H264Settings &s) { s.fps = 0; })));
    EXPECT_FALSE(make_h264_encoder(bad([](H264Settings &s) { s.bitrate_kbps = 0; })));

    auto enc = make_h264_encoder(settings_for(640, 360));
    ASSERT_TRUE(enc);
    H264Settings bigger = settings_for(1280, 720);
    EXPECT_FALSE(enc->reconfigure(bigger));
    EXPECT_EQ(enc->settings().width, 640);
    std::vector<NalUnit> nals;
    auto wrong = make_picture(320, 240, 0);
    EXPECT_FALSE(enc->encode(wrong.view(), false, nals));
    EXPECT_TRUE(nals.empty());
    // Neither refusal may disturb the encoder: it must still begin with an IDR and give pictures
    // that decode.
    decode_each(encode(*enc, 0, 3)); // still encodes its own size
}

TEST(H264Encoder, InvertedVbrBoundsAreUsable) {
    H264Settings s = settings_for(320, 240);
    s.rc = RateControl::Vbr;
    s.min_qp = 40;
    s.max_qp = 35;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    // Any QP from 35 to 40 passes, so the test does not settle how the encoder resolves the
    // inverted pair, only that it stays between the two values.
    for (const auto &d : decode_each(encode(*enc, 0, 4))) {
        EXPECT_GE(d.qp_min, 35);
        EXPECT_LE(d.qp_max, 40);
    }
}

TEST(AnnexB, SplitsAtThreeAndFourByteStartCodes) {
    // 0xAA stands before the first start code and must vanish. The zero in front of a four-byte
    // start code belongs to that code, not to the end of the 0x68 unit.
    const std::vector<uint8_t> stream = {0xAA, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3,
                                         0, 0, 0, 1, 0x65, 0, 0, 3, 0, 7};
    auto units = split_annex_b(stream);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].type, 7);
    EXPECT_EQ(units[0].bytes, (std::vector<uint8_t>{0x67, 1, 2}));
    EXPECT_EQ(units[1].bytes, (std::vector<uint8_t>{0x68, 3}));
    EXPECT_EQ(units[2].type, 5);
    // The 0, 0, 3 inside the payload is an emulation prevention sequence: it neither splits the
    // unit nor loses its 3, as units stay in their escaped form.
    EXPECT_EQ(units[2].bytes, (std::vector<uint8_t>{0x65, 0, 0, 3, 0, 7}));
    EXPECT_TRUE(split_annex_b({}).empty());
}

// The stream as a file is what any player sees: ffprobe must call it H.264 of our size.
TEST(H264Encoder, FfprobeRecognisesTheStream) {
    if (!codec_test::have_ffprobe())
        GTEST_SKIP() << "ffprobe not installed";
    H264Settings s = settings_for(1280, 720);
    s.profile = H264Profile::Baseline;
    auto enc = make_h264_encoder(s);
    ASSERT_TRUE(enc);
    testing_support::TempDir dir;
    const std::string path = dir.file("/sample.h264");
    {
        // The inner scope closes the file, so its last buffered bytes are on disk before ffprobe
        // reads it.
        std::ofstream f(path, std::ios::binary);
        for (const auto &p : encode(*enc, 0, 10))
            f.write(reinterpret_cast<const char *>(p.annex_b.data()), static_cast<std::streamsize>(p.size()));
    }
    const std::string report = codec_test::ffprobe_report(path);
    EXPECT_NE(report.find("codec_name=h264"), std::string::npos) << report;
    EXPECT_NE(report.find("width=1280"), std::string::npos) << report;
    EXPECT_NE(report.find("height=720"), std::string::npos) << report;
    // A substring search, so "Constrained Baseline" passes too.
    EXPECT_NE(report.find("Baseline"), std::string::npos) << report;
}

} // namespace
