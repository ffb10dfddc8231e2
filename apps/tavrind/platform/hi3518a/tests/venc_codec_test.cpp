// The "H264" and "JPEG" codecs and the snapshots, in process on the software media
// platform brought up as the video input does it (VI, ISP, VPSS group 0), with the
// frames they hand out decoded by libavcodec.
#include "pipeline_fixture.h"
#include "h264_encoder.h"
#include "jpeg_encoder.h"
#include "venc_common.h"
#include "venc_videoin.h"
#include "mpp_journal.h"
#include "video_control.h"
#include "videocomm.h"
#include "videod_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace mpp_test;

namespace {

constexpr int kSensorWidth = 1280, kSensorHeight = 720;

VideoStreamOpt stream_opt(int index, int width, int height, int fps, int mode = 1)
{
    VideoStreamOpt o{};
    o.index = index;
    o.req_width = o.width = width;
    o.req_height = o.height = height;
    o.fps = fps;
    o.bMode = mode;
    o.bitrate = 1000000;
    o.MaxBitRate = 2000000;
    o.IFramePeriod = 1.0f;
    o.gop = 0;
    std::snprintf(o.quality, sizeof o.quality, "%s", "Good");
    return o;
}

struct Frame {
    std::vector<uint8_t> bytes;
    int key = 0;
    uint32_t sec = 0, usec = 0;
};

class VencCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        IspFrameRate30 = 1;
        venc_fps_budget_reset();
        ASSERT_EQ(pipeline_.bring_up_error(), 0);
    }
    void TearDown() override
    {
        for (auto &[codec, context] : open_)
            codec->Release(context.get());
        mpp::journal::clear_faults();
        mpp::journal::enable(false);
        IspFrameRate30 = 1;
        venc_fps_budget_reset();
    }

    EncoderContext *init(EncoderCodec &codec, const VideoStreamOpt &opt, int *result = nullptr)
    {
        auto context = std::make_unique<EncoderContext>();
        int r = codec.Init(context.get(), 0, &opt);
        if (result != nullptr)
            *result = r;
        if (r != 0)
            return nullptr;
        open_.emplace_back(&codec, std::move(context));
        return open_.back().second.get();
    }
    void release(EncoderCodec &codec, EncoderContext *context)
    {
        ASSERT_EQ(codec.Release(context), 0);
        std::erase_if(open_, [&](const auto &entry) { return entry.second.get() == context; });
    }

    // Encodes and fetches frames until `count` arrived (or a deadline passed).
    static std::vector<Frame> frames(EncoderCodec &codec, EncoderContext *context, int count, bool force_first = false)
    {
        std::vector<Frame> out;
        for (int tries = 0; static_cast<int>(out.size()) < count && tries < count * 20; ++tries) {
            if (codec.Encode(context, nullptr, force_first && out.empty()) != 0)
                break;
            uint32_t size = 0;
            Frame f;
            if (codec.GetBuffer(context, &size, &f.key) != 0)
                break;
            if (size == 0)
                continue;
            f.bytes.assign(context->frame, context->frame + size);
            f.sec = context->pts_sec;
            f.usec = context->pts_usec;
            codec.FreeBuffer(context);
            out.push_back(std::move(f));
        }
        return out;
    }

    static VENC_CHN_ATTR_S channel_attr(int chn)
    {
        VENC_CHN_ATTR_S attr{};
        EXPECT_EQ(HI_MPI_VENC_GetChnAttr(chn, &attr), 0);
        return attr;
    }

    Pipeline pipeline_{kSensorWidth, kSensorHeight};
    std::vector<std::pair<EncoderCodec *, std::unique_ptr<EncoderContext>>> open_;
};

std::vector<uint8_t> joined(const std::vector<Frame> &fs)
{
    std::vector<uint8_t> out;
    for (const Frame &f : fs)
        out.insert(out.end(), f.bytes.begin(), f.bytes.end());
    return out;
}

TEST_F(VencCodec, H264InitProbesParameterSetsAndStopsTheChannelAgain)
{
    EncoderContext *c = init(H264_Codec, stream_opt(0, 640, 360, 25));
    ASSERT_NE(c, nullptr);
    ASSERT_GT(c->config_size, 10u);
    uint32_t sps = 0, pps = 0;
    std::memcpy(&sps, c->config, 4);
    ASSERT_LT(8 + sps, c->config_size);
    std::memcpy(&pps, c->config + 4 + sps, 4);
    EXPECT_EQ(c->config_size, 8 + sps + pps);
    EXPECT_EQ(c->config[4], 0x67);
    EXPECT_EQ(c->config[8 + sps], 0x68);
    // Probed, not running: the channel and its budget row are gone until the first Encode.
    VENC_CHN_ATTR_S attr{};
    EXPECT_NE(HI_MPI_VENC_GetChnAttr(0, &attr), 0);
    EXPECT_EQ(venc_fps_budget_view().rows[0].fps, 0u);

    // The stream the channel then gives starts with the same parameter sets and decodes.
    std::vector<Frame> got = frames(H264_Codec, c, 10);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].key, 1);
    std::vector<uint8_t> config_sps(c->config + 4, c->config + 4 + sps);
    auto at = std::search(got[0].bytes.begin(), got[0].bytes.end(), config_sps.begin(), config_sps.end());
    EXPECT_NE(at, got[0].bytes.end()) << "the configuration block's SPS is the stream's";
    auto pictures = decode_h264(joined(got));
    ASSERT_EQ(pictures.size(), 10u);
    EXPECT_EQ(pictures[0].width, 640);
    EXPECT_EQ(pictures[0].height, 360);
    EXPECT_EQ(venc_fps_budget_view().rows[0].fps, 25u);
    EXPECT_EQ(channel_attr(0).stRcAttr.stAttrH264Cbr.u32BitRate, 1000u);

    // Time stamps are the encoder's presentation times less 0.2 s.
    HI_U64 now = 0;
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&now), 0);
    uint64_t stamp = uint64_t(got.back().sec) * 1000000 + got.back().usec;
    EXPECT_LE(stamp + 200000, now);
    EXPECT_GT(stamp + 200000 + 5000000, now);
}

// On a loaded machine the probe at Init may get no frame: the codec reply would then say
// "none" for the encoder's whole life. The first key frame of the running channel fills
// the parameter sets in, so the replies to later requests carry them.
TEST_F(VencCodec, H264ParameterSetsComeFromTheFirstKeyFrameWhenTheProbeGotNone)
{
    mpp::journal::fail_call("HI_MPI_VENC_GetStream", 1, HI_DEF_ERR(HI_ID_VENC, EN_ERR_BUSY));
    EncoderContext *c = init(H264_Codec, stream_opt(0, 640, 360, 25));
    ASSERT_NE(c, nullptr) << "a probe without a frame does not fail the start";
    EXPECT_EQ(c->config_size, 0u) << "the probe got nothing";

    std::vector<Frame> got = frames(H264_Codec, c, 1);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].key, 1);
    ASSERT_GT(c->config_size, 8u) << "the first key frame provides the parameter sets";
    uint8_t expected[kCodecConfigMax];
    uint32_t size = H264_BuildConfig(got[0].bytes, expected);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(std::vector<uint8_t>(c->config, c->config + c->config_size), std::vector<uint8_t>(expected, expected + size));

    char reply[1024];
    ASSERT_GT(video_codec_reply(reply, sizeof reply, "H264", *c), 0u);
    EXPECT_EQ(std::string(reply).find("<SPS></SPS>"), std::string::npos) << reply;
    EXPECT_NE(std::string(reply).find("<SPS>67"), std::string::npos) << reply;
    EXPECT_NE(std::string(reply).find("<PPS>68"), std::string::npos) << reply;
}

TEST_F(VencCodec, H264ForcedKeyFrameAndLiveChanges)
{
    // The encoder adds a key frame of its own at each full minute: the frames below are
    // fetched half a minute away from one (on a loaded machine one fell into that second).
    const time_t into_minute = videod_clock_seconds() % 60;
    videod_clock_advance((90 - into_minute) % 60);
    EncoderContext *c = init(H264_Codec, stream_opt(1, 640, 360, 30));
    ASSERT_NE(c, nullptr);
    std::vector<Frame> got = frames(H264_Codec, c, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].key, 0);
    got = frames(H264_Codec, c, 3, true);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Frame &f) { return f.key == 1; }))
        << "a key frame follows the request";

    // Identical settings: nothing is written.
    mpp::journal::enable(true);
    mpp::journal::clear();
    EncoderContext same = *c;
    same.crop_x += 16;
    ASSERT_EQ(H264_Codec.SetOptions(c, &same), 0);
    EXPECT_EQ(mpp::journal::entries(), (std::vector<std::string>{"HI_MPI_VENC_GetChnAttr(1)"}));

    // The GOP alone.
    EncoderContext changed = *c;
    changed.gop = 7;
    H264_Codec.SetOptions(c, &changed);
    EXPECT_EQ(channel_attr(1).stRcAttr.stAttrH264Cbr.u32Gop, 7u);
    // CBR at 2 Mbit/s and a new frame rate through the budget.
    changed.dwBitRate = 2000000;
    changed.dwFrameRate = 10;
    H264_Codec.SetOptions(c, &changed);
    VENC_CHN_ATTR_S attr = channel_attr(1);
    EXPECT_EQ(attr.stRcAttr.enRcMode, VENC_RC_MODE_H264CBRv2);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.u32BitRate, 1985u);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.fr32TargetFrmRate, 10u);
    EXPECT_EQ(venc_fps_budget_view().rows[1].fps, 10u);
    // A CBR rate below 15 kbit/s and a GOP of 0 are applied as the least the encoder takes.
    changed.dwBitRate = 8000;
    changed.gop = 0;
    H264_Codec.SetOptions(c, &changed);
    attr = channel_attr(1);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.u32BitRate, 2u);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Cbr.u32Gop, 1u);
    // Fixed QP takes no live change.
    changed.bMode = 2;
    H264_Codec.SetOptions(c, &changed);
    EXPECT_EQ(channel_attr(1).stRcAttr.enRcMode, VENC_RC_MODE_H264CBRv2);
    EXPECT_EQ(frames(H264_Codec, c, 2).size(), 2u) << "the channel still encodes";
}

// A start that fails at any step leaves nothing behind: the next start of that index works.
TEST_F(VencCodec, FailedStartsUndoWhatTheyCreated)
{
    const char *steps[] = {"HI_MPI_VENC_CreateChn", "HI_MPI_VENC_SetMaxStreamCnt", "HI_MPI_VENC_RegisterChn",
                           "HI_MPI_VENC_StartRecvPic", "HI_MPI_SYS_Bind"};
    for (const char *step : steps) {
        for (EncoderCodec *codec : {&H264_Codec, &JPEG_Codec}) {
            SCOPED_TRACE(std::string(codec->name) + " failing at " + step);
            mpp::journal::fail_call(step, 1, HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOMEM));
            int result = 0;
            EXPECT_EQ(init(*codec, stream_opt(2, 320, 180, 15), &result), nullptr);
            EXPECT_NE(result, 0);
            mpp::journal::clear_faults();
            VencFpsBudgetView budget = venc_fps_budget_view();
            EXPECT_EQ(budget.rows[2].fps, 0u) << "budget row given back";
            EXPECT_EQ(budget.nRest, kVencPixelRate);
            EncoderContext *c = init(*codec, stream_opt(2, 320, 180, 15));
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(frames(*codec, c, 1).size(), 1u);
            release(*codec, c);
        }
    }
}

TEST_F(VencCodec, SnapshotsFollowTheirQualityAndReuseTheChannel)
{
    EncoderContext *c = init(H264_Codec, stream_opt(0, 640, 360, 25));
    ASSERT_NE(c, nullptr);
    mpp::journal::enable(true);
    mpp::journal::clear();
    std::vector<std::size_t> low, high; // the scrolling scene's picture sizes swing from frame to frame
    for (int quality : {0, 10, 90, 10, 90, 10, 90}) {
        ASSERT_EQ(H264_Codec.Snapshot(c, quality), 0) << quality;
        VENC_PARAM_JPEG_S param{};
        ASSERT_EQ(HI_MPI_VENC_GetJpegParam(3, &param), 0);
        EXPECT_EQ(param.u32Qfactor, quality == 0 ? 50u : uint32_t(quality));
        auto picture = decode_jpeg(std::vector<uint8_t>(c->snapshot, c->snapshot + c->snapshot_size));
        ASSERT_TRUE(picture) << quality;
        EXPECT_EQ(picture->width, 640);
        EXPECT_EQ(picture->height, 360);
        (quality == 10 ? low : high).push_back(c->snapshot_size);
    }
    EXPECT_LT(*std::max_element(low.begin(), low.end()) * 5 / 4, *std::min_element(high.begin() + 1, high.end()))
        << "Q-factor 10 against 90";
    auto journal = mpp::journal::entries();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "HI_MPI_VENC_CreateGroup(3)"), 1);
    ASSERT_EQ(H264_Codec.SnapshotFree(c), 0);
    EXPECT_EQ(c->snapshot, nullptr);
    VENC_CHN_ATTR_S attr{};
    EXPECT_NE(HI_MPI_VENC_GetChnAttr(3, &attr), 0) << "the snapshot channel is closed";

    // A snapshot channel that fails to open leaves no group behind.
    mpp::journal::fail_call("HI_MPI_VENC_RegisterChn", 1, HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOMEM));
    EXPECT_EQ(H264_Codec.Snapshot(c, 50), -1);
    EXPECT_EQ(H264_Codec.Snapshot(c, 50), 0);
    EXPECT_GT(c->snapshot_size, 0u);
}

TEST_F(VencCodec, JpegFramesAreKeyFramesAndFollowLiveChanges)
{
    EncoderContext *c = init(JPEG_Codec, stream_opt(1, 640, 360, 15));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->config_size, 0u);
    std::vector<Frame> got = frames(JPEG_Codec, c, 3);
    ASSERT_EQ(got.size(), 3u);
    for (const Frame &f : got) {
        EXPECT_EQ(f.key, 1);
        auto picture = decode_jpeg(f.bytes);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width, 640);
        EXPECT_EQ(picture->height, 360);
    }
    VENC_CHN_ATTR_S attr = channel_attr(1);
    EXPECT_EQ(attr.stRcAttr.enRcMode, VENC_RC_MODE_MJPEGVBR);
    EXPECT_EQ(attr.stRcAttr.stAttrMjpegeVbr.u32MaxQfactor, 65u) << "Good";

    // The sensor at 25 frames per second: a live change tells the encoder so.
    IspFrameRate30 = 0;
    EncoderContext changed = *c;
    changed.dwFrameRate = 60;
    std::snprintf(changed.qstr, sizeof changed.qstr, "%s", "Bad");
    JPEG_Codec.SetOptions(c, &changed);
    EXPECT_EQ(c->dwFrameRate, 30u);
    attr = channel_attr(1);
    EXPECT_EQ(attr.stRcAttr.stAttrMjpegeVbr.u32ViFrmRate, 25u);
    EXPECT_EQ(attr.stRcAttr.stAttrMjpegeVbr.fr32TargetFrmRate, 25u) << "60 asked, capped at the input rate";
    EXPECT_EQ(attr.stRcAttr.stAttrMjpegeVbr.u32MaxQfactor, 20u);

    mpp::journal::enable(true);
    mpp::journal::clear();
    changed = *c;
    changed.dwBitRate = 123456;
    JPEG_Codec.SetOptions(c, &changed);
    EXPECT_TRUE(mpp::journal::entries().empty()) << "only the bit rate differs: no change";
}

TEST_F(VencCodec, H264StartAtTwentyFiveFramesWhenTheSensorRunsAtTwentyFive)
{
    IspFrameRate30 = 0;
    EncoderContext *c = init(H264_Codec, stream_opt(0, 640, 360, 30, 0));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(H264_Codec.Encode(c, nullptr, 0), 0);
    VENC_CHN_ATTR_S attr = channel_attr(0);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Vbr.u32ViFrmRate, 25u);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Vbr.fr32TargetFrmRate, 25u);
    EXPECT_EQ(attr.stRcAttr.stAttrH264Vbr.u32Gop, 25u);
}

} // namespace
