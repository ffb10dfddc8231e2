// End-to-end: the platform brought up as the video pipeline does it, encoded pictures
// taken from VENC channels and decoded with libavcodec.
#include "mpp_journal.h"
#include "pipeline_fixture.h"

#include <algorithm>
#include "test_support.h"

#include <gtest/gtest.h>

using namespace mpp_test;

namespace {

struct SensorSize {
    int width, height;
};

// Holds no state: each size builds its own Pipeline in the test body.
class PipelineBySensor : public ::testing::TestWithParam<SensorSize> {};

// Runs a full-size CBR channel and a small VBR channel side by side and fetches from them in turn,
// so that neither fills up while the other is read. Only channel 0 is checked frame by frame; the
// small stream just has to decode at its own size.
TEST_P(PipelineBySensor, H264StreamsDecodeWithIdrSpacingAndParameterSets) {
    const auto [w, h] = GetParam();
    Pipeline p(w, h);
    ASSERT_EQ(p.bring_up_error(), 0);
    constexpr int kGop = 10;
    ASSERT_EQ(p.start_h264(0, 0, w, h, 30, kGop), 0);
    ASSERT_EQ(p.start_h264(1, 1, 640, 360, 30, kGop, VENC_RC_MODE_H264VBR), 0);

    std::vector<uint8_t> stream, small;
    std::vector<int> idr_frames;
    for (int i = 0; i < 3 * kGop; ++i) {
        auto f = fetch(0);
        ASSERT_TRUE(f) << "frame " << i;
        const std::vector<int> types = nal_types(f->bytes);
        // The type checks below need this: a three-byte start code would show up as -1 in place of
        // the real type.
        ASSERT_EQ(std::count(types.begin(), types.end(), -1), 0) << "three-byte start code in frame " << i;
        ASSERT_EQ(types.size(), f->types.size()) << "one pack per NAL unit";
        if (std::find(types.begin(), types.end(), 5) != types.end()) {
            idr_frames.push_back(i);
            // An IDR frame carries SPS, PPS and at least one slice, which also makes the accesses
            // to types[0] and types[1] valid.
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7) << "SPS before the IDR of frame " << i;
            EXPECT_EQ(types[1], 8) << "PPS before the IDR of frame " << i;
        }
        stream.insert(stream.end(), f->bytes.begin(), f->bytes.end());
        auto s = fetch(1);
        ASSERT_TRUE(s);
        small.insert(small.end(), s->bytes.begin(), s->bytes.end());
    }
    EXPECT_EQ(idr_frames, (std::vector<int>{0, kGop, 2 * kGop})) << "first frame IDR, then every GOP";

    const auto pictures = decode_h264(stream);
    // Three GOPs of 10 frames must give exactly 30 pictures, including those the decoder releases
    // only at the end of the stream.
    ASSERT_EQ(pictures.size(), size_t(3 * kGop));
    EXPECT_EQ(pictures[0].width, w);
    EXPECT_EQ(pictures[0].height, h);
    const auto small_pictures = decode_h264(small);
    ASSERT_FALSE(small_pictures.empty());
    EXPECT_EQ(small_pictures[0].width, 640);
    EXPECT_EQ(small_pictures[0].height, 360);
}

INSTANTIATE_TEST_SUITE_P(Sensors, PipelineBySensor, ::testing::Values(SensorSize{1920, 1080}, SensorSize{1280, 720}),
                         [](const auto &info) { return std::to_string(info.param.width) + "x" + std::to_string(info.param.height); });

// The Pipeline is a member, so GoogleTest builds a new one for each test before SetUp and destroys
// it afterwards. A failed bring-up ends the test in SetUp, before its body runs.
class SmallPipeline : public ::testing::Test {
protected:
    Pipeline p{640, 360};
    void SetUp() override { ASSERT_EQ(p.bring_up_error(), 0); }
};

// Smallest PTS distance of `n` consecutive frames of a channel. A loaded machine makes
// the sensor miss frames, which only widens gaps: the smallest one shows the rate cap.
uint64_t min_interval(int chn, int n) {
    std::vector<uint64_t> pts;
    for (int i = 0; i < n; ++i) {
        auto f = fetch(chn);
        // Zero fails the callers' lower bounds, so a missing frame cannot pass as a valid
        // interval.
        if (!f) return 0;
        pts.push_back(f->pts);
    }
    std::vector<uint64_t> d;
    // Needs at least two frames: 12 time stamps give 11 gaps, while a single one would leave
    // nothing to take the minimum of.
    for (size_t i = 1; i < pts.size(); ++i) d.push_back(pts[i] - pts[i - 1]);
    return *std::min_element(d.begin(), d.end());
}

TEST_F(SmallPipeline, LiveFrameRateChangeTakesEffectAndSizeChangeIsRefused) {
    ASSERT_EQ(p.start_h264(0, 0, 640, 360, 30, 30), 0);
    const uint64_t at30 = min_interval(0, 12);
    // Time stamps count microseconds, so 30 fps means about 33333 between frames, inside the
    // window of 25000 to 50000.
    EXPECT_GT(at30, 25000u) << "never faster than 30 fps";
    EXPECT_LT(at30, 50000u) << "consecutive pictures at 30 fps";

    // Starts from the attributes in force, so the frame rate is the only thing the call changes.
    VENC_CHN_ATTR_S attr{};
    ASSERT_EQ(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
    attr.stRcAttr.stAttrH264Cbr.fr32TargetFrmRate = 10;
    ASSERT_EQ(HI_MPI_VENC_SetChnAttr(0, &attr), 0);
    for (int i = 0; i < 3; ++i) fetch(0); // frames encoded before the change
    // At 10 fps the gaps are about 100000 us. A single leftover gap of 33333 would pull the
    // minimum under the limit, which is why some frames are thrown away first.
    EXPECT_GT(min_interval(0, 8), 60000u) << "the change to 10 fps took effect";

    VENC_CHN_ATTR_S bigger = attr;
    // The width really shrinks, from 640 to 320; what is tested is that a running channel refuses
    // a different size. The rest equals the attributes accepted above.
    bigger.stVeAttr.stAttrH264e.u32PicWidth = 320;
    EXPECT_NE(HI_MPI_VENC_SetChnAttr(0, &bigger), 0);
}

TEST_F(SmallPipeline, RequestIdrGivesParameterSetsAndIdrWithinAFewFrames) {
    // With a GOP of 1000 the next regular IDR after frame 0 is far away, so one that turns up soon
    // after the request must come from the request.
    ASSERT_EQ(p.start_h264(0, 0, 640, 360, 30, 1000), 0);
    // Takes the stream's opening IDR out of the way, so the search below cannot find it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fetch(0));
    ASSERT_EQ(HI_MPI_VENC_RequestIDR(0), 0);
    bool idr = false;
    // Frames encoded before the request may still be queued ahead of the IDR, hence several tries.
    for (int i = 0; i < 8 && !idr; ++i) {
        auto f = fetch(0);
        ASSERT_TRUE(f);
        const auto t = nal_types(f->bytes);
        idr = std::find(t.begin(), t.end(), 5) != t.end();
        if (idr) {
            EXPECT_EQ((std::vector<int>{t[0], t[1]}), (std::vector<int>{7, 8}));
        }
    }
    EXPECT_TRUE(idr);
}

TEST_F(SmallPipeline, FullChannelDropsIncomingPicturesAndStaysDecodable) {
    ASSERT_EQ(p.start_h264(0, 0, 640, 360, 30, 30), 0);
    // Lowers the limit from the 30 frames start_h264 set to 2, so that the channel fills within a
    // few pictures.
    ASSERT_EQ(HI_MPI_VENC_SetMaxStreamCnt(0, 2), 0);
    VENC_CHN_STAT_S stat{};
    auto held = [&] { return HI_MPI_VENC_Query(0, &stat) == 0 && stat.u32LeftStreamFrames >= 2; };
    ASSERT_TRUE(testing_support::wait_until(held));
    // At 30 fps about nine pictures arrive in this time, far more than the channel has room for.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // more pictures arrive meanwhile
    ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
    EXPECT_EQ(stat.u32LeftStreamFrames, 2u) << "a full channel takes no more";
    std::vector<uint8_t> stream;
    // Reads on past the two held frames: each fetch frees a slot, so the later frames follow the
    // gap left by the dropped pictures.
    for (int i = 0; i < 6; ++i) {
        auto f = fetch(0);
        ASSERT_TRUE(f);
        stream.insert(stream.end(), f->bytes.begin(), f->bytes.end());
    }
    EXPECT_EQ(decode_h264(stream).size(), 6u) << "dropped pictures were never encoded, so no reference is missing";
}

// Takes one snapshot from the JPEG channel 3 at quality q.
std::optional<EncodedFrame> snapshot(int q) {
    // Reads the current parameters first so that only the Q-factor changes. Channel 3 must have
    // been opened with open_snapshot, which leaves reception off; it is switched on for this
    // picture and off again even if the fetch fails.
    VENC_PARAM_JPEG_S param{};
    if (HI_MPI_VENC_GetJpegParam(3, &param) != 0) return std::nullopt;
    param.u32Qfactor = HI_U32(q);
    if (HI_MPI_VENC_SetJpegParam(3, &param) != 0 || HI_MPI_VENC_StartRecvPic(3) != 0) return std::nullopt;
    auto f = fetch(3);
    HI_MPI_VENC_StopRecvPic(3);
    return f;
}

TEST_F(SmallPipeline, SnapshotQualityFollowsQFactor) {
    ASSERT_EQ(p.open_snapshot(3, 4, 640, 360), 0);
    VENC_PARAM_JPEG_S bad{};
    bad.u32Qfactor = 100;
    EXPECT_NE(HI_MPI_VENC_SetJpegParam(3, &bad), 0);
    // The scene's bars scroll 4 pixels a frame, so their edges fall on or inside the 16-pixel
    // blocks of the chroma planes by turns and the size of a picture swings with the frame
    // it shows (by a third at Q-factor 90). So every Q-factor is taken several times, and
    // the largest picture at 10 must stay below the smallest at 90.
    std::vector<EncodedFrame> lows, highs;
    for (int i = 0; i < 3; ++i) {
        auto low = snapshot(10), high = snapshot(90);
        ASSERT_TRUE(low && high);
        lows.push_back(*low);
        highs.push_back(*high);
    }
    auto by_size = [](const EncodedFrame &a, const EncodedFrame &b) { return a.bytes.size() < b.bytes.size(); };
    // Compares the worst pair: the largest low-quality picture against the smallest high-quality
    // one.
    const EncodedFrame *low = &*std::max_element(lows.begin(), lows.end(), by_size);
    const EncodedFrame *high = &*std::min_element(highs.begin(), highs.end(), by_size);
    // The better picture must be more than a quarter larger: 8000 bytes at Q-factor 10 call for
    // over 10000 at 90.
    EXPECT_LT(low->bytes.size() * 5 / 4, high->bytes.size()) << "pts low " << low->pts << " high " << high->pts;
    for (const auto *f : {low, high}) {
        auto pic = decode_jpeg(f->bytes);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, 640);
        EXPECT_EQ(pic->height, 360);
    }
}

TEST_F(SmallPipeline, MirrorFlipAndSaturationChangeThePicture) {
    ASSERT_EQ(p.open_snapshot(3, 4, 640, 360), 0);
    const int w = 640, h = 360, m = (h / 8) & ~1;
    // With 640x360, m is 45 rounded down to 44, x0 is 40 + 11 = 51, y0 is 22 + 11 = 33 and s is
    // 22. The window keeps a margin of 11 to the marker's edges.
    const int x0 = w / 16 + m / 4, y0 = h / 16 + m / 4, s = m / 2; // inside the orientation marker
    // x and y say where the window must land. Mirroring turns x0 = 51 into 640 - 51 - 22 = 567,
    // flipping turns y0 = 33 into 360 - 33 - 22 = 305.
    struct Case {
        const char *name;
        bool mirror, flip;
        int x, y;
    } cases[] = {{"plain", false, false, x0, y0},
                 {"mirror", true, false, w - x0 - s, y0},
                 {"flip", false, true, x0, h - y0 - s},
                 {"both", true, true, w - x0 - s, h - y0 - s}};
    for (const Case &c : cases) {
        VI_CHN_ATTR_S attr{};
        ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &attr), 0);
        // Both flags are written in each case, so nothing carries over from the case before.
        attr.bMirror = c.mirror ? HI_TRUE : HI_FALSE;
        attr.bFlip = c.flip ? HI_TRUE : HI_FALSE;
        ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &attr), 0);
        // Pictures captured before the change may still be on their way through the
        // pipeline (for long on a loaded machine): wait for one that shows the marker moved.
        std::optional<DecodedPicture> pic;
        // The result is not checked here: pic keeps the last picture taken, and the expectations
        // below report what it shows under the case's name.
        testing_support::wait_until([&] {
            auto f = snapshot(90);
            pic = f ? decode_jpeg(f->bytes) : std::nullopt;
            return pic && pic->mean_luma(c.x, c.y, s, s) > 200;
        });
        ASSERT_TRUE(pic) << c.name;
        EXPECT_GT(pic->mean_luma(c.x, c.y, s, s), 200) << c.name << ": marker where expected";
        if (c.mirror || c.flip) {
            EXPECT_LT(pic->mean_luma(x0, y0, s, s), 60) << c.name << ": marker left its place";
        }
    }

    // Measures the largest distance of a U or V sample from 128, the value of grey: samples 90 and
    // 240 lie 38 and 112 away, so the spread is 112.
    auto chroma_spread = [] {
        auto f = snapshot(90);
        auto pic = f ? decode_jpeg(f->bytes) : std::nullopt;
        int spread = 0;
        if (pic)
            for (size_t i = 0; i < pic->u.size(); ++i)
                spread = std::max({spread, std::abs(pic->u[i] - 128), std::abs(pic->v[i] - 128)});
        return spread;
    };
    EXPECT_GT(chroma_spread(), 60) << "the colour bars are coloured";
    VI_CSC_ATTR_S csc{};
    ASSERT_EQ(HI_MPI_VI_GetCSCAttr(0, &csc), 0);
    csc.u32SatuVal = 0;
    ASSERT_EQ(HI_MPI_VI_SetCSCAttr(0, &csc), 0);
    // 255 is more than a real spread can reach (at most 128), so the final check cannot pass
    // without a measurement. Coloured pictures still in the pipeline are waited out.
    int spread = 255;
    testing_support::wait_until([&] { return (spread = chroma_spread()) <= 4; });
    EXPECT_LE(spread, 4) << "saturation 0 gives grey";
}

TEST_F(SmallPipeline, MjpegFramesAreCompletePictures) {
    ASSERT_EQ(p.start_mjpeg(1, 1, 320, 180, 15), 0);
    for (int i = 0; i < 3; ++i) {
        auto f = fetch(1);
        ASSERT_TRUE(f);
        ASSERT_GE(f->bytes.size(), 4u);
        // 0xFF 0xD8 opens a JPEG image, so each frame must begin a picture of its own and decode
        // without the others.
        EXPECT_EQ(f->bytes[0], 0xFF);
        EXPECT_EQ(f->bytes[1], 0xD8);
        auto pic = decode_jpeg(f->bytes);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, 320);
    }
}

TEST(PipelineFaults, InjectedFailureIsReportedAndJournalKeepsTheOrder) {
    mpp::journal::clear();
    mpp::journal::enable(true);
    const HI_S32 code = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NOMEM);
    // The second call is the one for channel 1, as the constructor enables 0 first.
    mpp::journal::fail_call("HI_MPI_VPSS_EnableChn", 2, code);
    {
        // The inner scope makes the destructor run while the journal is still recording, after a
        // bring-up that ended halfway.
        Pipeline p(640, 360);
        EXPECT_EQ(p.bring_up_error(), code);
    }
    mpp::journal::enable(false);
    // Faults are shared by the whole process, so they are removed before other tests run.
    mpp::journal::clear_faults();
    const auto calls = mpp::journal::entries();
    // Gives the position of a call in the journal, or the journal's length if it was not recorded.
    auto at = [&](const std::string &c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
    // The bind arguments are source then destination: 16,0,0 is the video input and 8,0,0 is the
    // VPSS group, which must exist before it is bound.
    EXPECT_LT(at("HI_MPI_VPSS_CreateGrp(0)"), at("HI_MPI_SYS_Bind(16,0,0,8,0,0)"));
    EXPECT_LT(at("HI_MPI_VPSS_EnableChn(0,0)"), at("HI_MPI_VPSS_EnableChn(0,1)"));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "HI_MPI_VPSS_SetExtChnAttr(0,3)"), 0) << "bring-up stopped at the fault";
    mpp::journal::clear();
}

} // namespace
