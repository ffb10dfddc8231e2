// The scene file reader, the exposure stage, and automatic exposure carrying the sensor's
// gains (each in its own fixed-point scale) to the picture stage.
#include "picture_stages.h"

#include "pipeline_fixture.h"
#include "mpp_clock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace mpp::internal;
using namespace testing_support;

namespace {

TEST(SceneFile, LinesInAnyOrderMalformedOnesIgnored)
{
    // Each row is a whole scene file and what must come out of it; an empty optional means the
    // setting was not given. 4294967296 is one more than a uint32_t can hold, and "noise 50 0 50
    // 10" is refused because its left and right edges coincide.
    struct Case {
        const char *name, *text;
        std::optional<uint32_t> exposure;
        bool still;
        std::optional<int> noise_left; // left edge when a noise rectangle is given
    } const cases[] = {
        {"empty", "", {}, false, {}},
        {"all three", "noise 100 200 5000 6000\nstill\nexposure 34000\n", 34000, true, 100},
        {"blanks, tabs and CRLF", "  exposure\t4500\r\n\tstill \r\n", 4500, true, {}},
        {"no newline at the end", "exposure 7", 7, false, {}},
        {"unknown lines", "gain 5\n# exposure 9\nstillness\n", {}, false, {}},
        {"exposure 0 or negative or too big", "exposure 0\nexposure -5\nexposure 4294967296\n", {}, false, {}},
        {"trailing words", "exposure 100 200\nstill now\nnoise 0 0 10 10 10\n", {}, false, {}},
        {"not a number", "exposure 12a\nexposure 0x10\n", {}, false, {}},
        {"noise out of range or empty", "noise 0 0 10001 10\nnoise 50 0 50 10\nnoise 0 0 10\n", {}, false, {}},
        {"the last good line wins", "exposure 100\nexposure 200\n", 200, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Scene s = parse_scene(c.text);
        // Comparing optionals checks presence and value in one go.
        EXPECT_EQ(s.exposure, c.exposure);
        EXPECT_EQ(s.still, c.still);
        EXPECT_EQ(s.noise.has_value(), c.noise_left.has_value());
        // The guard keeps a missing rectangle from being dereferenced; the mismatch itself is
        // reported by the line above.
        if (s.noise && c.noise_left) EXPECT_EQ(s.noise->left, *c.noise_left);
    }
}

// One SceneFile object lives through creation, change and removal of its file, so the test covers
// noticing changes and not just reading.
TEST(SceneFile, ReadAgainWhenTheFileChangesDefaultsWithoutIt)
{
    TempDir dir;
    const std::string path = dir.path() + "/scene";
    SceneFile file(path);
    EXPECT_FALSE(file.scene().exposure) << "no file: defaults";
    write_file(path, "exposure 34000\n");
    EXPECT_EQ(file.scene().exposure, 34000u);
    // The text grows from 15 to 20 bytes, so the change shows in the file size even if both writes
    // get the same time stamp.
    write_file(path, "exposure 4500\nstill\n"); // another size
    EXPECT_EQ(file.scene().exposure, 4500u);
    EXPECT_TRUE(file.scene().still);
    std::remove(path.c_str());
    EXPECT_FALSE(file.scene().exposure) << "a removed file: defaults again";
    EXPECT_FALSE(SceneFile("").scene().still) << "no path";
}

// A flat picture of one luma and chroma.
std::shared_ptr<Picture> flat(uint8_t y, uint8_t u, uint8_t v)
{
    // Luma takes 64 * 32 bytes and chroma 64 * 16, half as many, as interleaved pairs.
    auto p = make_picture(64, 32);
    memset(p->y(), y, 64 * 32);
    for (int i = 0; i < 64 * 16; i += 2) {
        p->uv()[i] = u;
        p->uv()[i + 1] = v;
    }
    return p;
}

TEST(ExposureStage, LumaAboveBlackAndChromaScaleByTheRatioClipped)
{
    // Expected values follow 16 + (y - 16) * ratio for luma and 128 + (c - 128) * ratio for
    // chroma. At 0.5, luma 116 gives 16 + 50 = 66 and chroma 168 gives 128 + 20 = 148. At 4.0 luma
    // would reach 416 and is clipped to 235.
    struct Case {
        double ratio;
        uint8_t y, u, v;       // in
        uint8_t oy, ou, ov;    // out
    } const cases[] = {
        {0.5, 116, 168, 88, 66, 148, 108},   // half the light above black, half the colour
        {0.066, 235, 128, 128, 30, 128, 128}, // a gain ceiling far below the need: nearly black
        {2.0, 116, 168, 88, 216, 208, 48},
        {4.0, 116, 168, 28, 235, 240, 16},   // clipped to the video range
        {1.0, 16, 128, 128, 16, 128, 128},   // black stays black
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ratio " + std::to_string(c.ratio));
        auto p = flat(c.y, c.u, c.v);
        stage_exposure(*p, c.ratio);
        EXPECT_EQ(p->y()[100], c.oy);
        // Even offsets hold the first chroma component and odd ones the second, so 100 and 101
        // form one pair.
        EXPECT_EQ(p->uv()[100], c.ou);
        EXPECT_EQ(p->uv()[101], c.ov);
    }
}

// Checks how the exposure factor is derived: the applied exposure, in lines times gain with 1024
// as 1.0, divided by the lines the scene needs. 2244 lines against 34000 give 0.066.
TEST(ExposureStage, RatioOfAppliedToNeededExposure)
{
    ISP_AE_ATTR_S ae{};
    memset(ae.u8Weight, 1, sizeof ae.u8Weight);
    const ISP_MWB_ATTR_S mwb{256, 256, 256};
    const ISP_DENOISE_ATTR_S nr{};
    const ISP_SHARPEN_ATTR_S sharpen{};
    const ISP_DRC_ATTR_S drc{};
    auto ratio = [&](uint64_t applied, uint32_t needed) {
        return isp_frame_for(ae, OP_TYPE_AUTO, mwb, nr, sharpen, drc, applied, needed, 1024).exposure;
    };
    EXPECT_EQ(ratio(34000ull * 1024, 34000), 1.0);
    // 33989 / 34000 is about 0.9997; so small a shortfall must come out as exactly 1.0.
    EXPECT_EQ(ratio(33989ull * 1024, 34000), 1.0) << "within the snap of the need";
    EXPECT_NEAR(ratio(2244ull * 1024, 34000), 0.066, 0.001);
    EXPECT_EQ(ratio(0, 34000), 1.0) << "no sensor gives the exposure: the picture stays";
}

// A sensor whose gains use other scales than the ISP's 1024 = 1.0: analog 64 = 1.0 up to
// 16x, digital 256 = 1.0 up to 4x, the ISP's digital gain 16 = 1.0 up to 8x.
ISP_SNS_EXPOSURE_S scaled_exposure;
// Globals, because the sensor callbacks return pointers to them and lambdas used as plain function
// pointers cannot capture anything.
ISP_SNS_GAIN_S scaled_gain;

// Covers exposure beyond `base` with gain, stores the gain in the sensor's own scale and returns
// the exposure still to be covered. For 34000 lines, base 1122, shift 6 and limit 16384, the
// wanted 31030 is cut to 16384, the register gets 1024 (16.0) and 2125 remains. `limit1024` must
// be at least 1024.
HI_U32 split(HI_U32 &gain, unsigned shift, uint64_t limit1024, HI_U32 exposure, HI_U32 base)
{
    // Widened to 64 bits so the product cannot overflow; the maximum guards against dividing by
    // zero.
    const uint64_t wanted = uint64_t(exposure) * 1024 / std::max<HI_U32>(base, 1);
    const uint64_t g = std::clamp<uint64_t>(wanted, 1024, limit1024);
    gain = static_cast<HI_U32>((g << shift) / 1024);
    return static_cast<HI_U32>(uint64_t(exposure) * 1024 / g);
}

ISP_SENSOR_EXP_FUNC_S scaled_sensor()
{
    ISP_SENSOR_EXP_FUNC_S f{};
    f.pfn_get_exposure_defaults = [](HI_S32) {
        // Start from a clean structure at each call, so no gain or exposure carries over from an
        // earlier test.
        scaled_exposure = ISP_SNS_EXPOSURE_S{};
        scaled_exposure.u16FullLinesStd = scaled_exposure.u16FullLines = 1125;
        return &scaled_exposure;
    };
    f.pfn_get_gain_defaults = [](HI_S32) {
        scaled_gain = ISP_SNS_GAIN_S{};
        // The shifts state the scales, 1 << 6 = 64, 1 << 8 = 256 and 1 << 4 = 16 for 1.0, and the
        // three gains set below all start at 1.0.
        scaled_gain.u8AGainShift = 6;
        scaled_gain.u8DGainShift = 8;
        scaled_gain.u8IspDGainShift = 4;
        scaled_gain.u32AGain = 64;
        scaled_gain.u32DGain = 256;
        scaled_gain.u32IspDGain = 16;
        return &scaled_gain;
    };
    f.pfn_split_analog_gain = [](ISP_SNS_GAIN_S *g, HI_U32 e, HI_U32 b) {
        // The lower of the caller's limit and the sensor's 16x applies.
        return split(g->u32AGain, g->u8AGainShift, std::min<HI_U32>(g->u32AGainLimit, 16 * 1024), e, b);
    };
    f.pfn_split_digital_gain = [](ISP_SNS_GAIN_S *g, HI_U32 e, HI_U32 b) {
        HI_U32 rest = split(g->u32DGain, g->u8DGainShift, std::min<HI_U32>(g->u32DGainLimit, 4 * 1024), e, b);
        HI_U32 isp = 16;
        // What both sensor gains leave above the base goes to the ISP's gain. For 200000 lines on
        // a base of 1122, analog 16x leaves 12500 and digital 4x leaves 3125, so the result is
        // 3125 * 16 / 1122 = 44, or 2.75.
        if (rest > b) isp = static_cast<HI_U32>(std::min<uint64_t>(uint64_t(rest) * 16 / b, 8 * 16));
        g->u32IspDGain = isp;
        return std::min(rest, b);
    };
    f.pfn_get_isp_default = [](ISP_CMOS_DEFAULT_S *) { return HI_S32(0); };
    return f;
}

// Runs the ISP loop on a thread of its own, with the made-up sensor registered before
// initialisation. Tests change the scene or the limits and wait for the loop to react.
class AutoExposure : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mpp_test::start_media_core(), 0);
        const ISP_SENSOR_EXP_FUNC_S sensor = scaled_sensor();
        ASSERT_EQ(HI_MPI_ISP_SensorRegCallBack(&sensor), 0);
        ASSERT_EQ(HI_MPI_ISP_Init(), 0);
        isp_ = std::thread([] { HI_MPI_ISP_Run(); });
    }
    void TearDown() override
    {
        // The exit request must come before the join, which waits for the run loop to end. The
        // scene exposure outlives the fixture, so it is put back for the next test.
        HI_MPI_ISP_Exit();
        isp_.join();
        mpp::isp::set_scene_exposure(4500);
        mpp_test::stop_media_core();
    }
    // Waits until the run loop has applied a state whose total exposure satisfies `done`.
    static ISP_EXP_INFO_S settle(const std::function<bool(const ISP_EXP_INFO_S &)> &done)
    {
        // The outcome of the wait is not tested here; callers judge the returned values with their
        // own expectations.
        ISP_EXP_INFO_S info{};
        wait_until([&] { return HI_MPI_ISP_QueryExposureInfo(&info) == 0 && done(info); });
        return info;
    }
    // Total gain as a plain factor: 2048, 1024 and 1024 give 2.0.
    static double level(const ISP_EXP_INFO_S &i)
    {
        return i.u32AGain / 1024.0 * (i.u32DGain / 1024.0) * (i.u32IspDGain / 1024.0);
    }
    std::thread isp_;
};

TEST_F(AutoExposure, DarkSceneRaisesTheGainAndKeepsThePicture)
{
    mpp::isp::set_scene_exposure(34000);
    // The need is 34000 / 1122, about 30.3, so waiting for more than 20 skips the states on the
    // way up.
    const ISP_EXP_INFO_S info = settle([](const ISP_EXP_INFO_S &i) { return level(i) > 20; });
    EXPECT_NEAR(level(info), 34000.0 / info.u32ExpTime, 0.5) << "gains reported in 1024 = 1.0";
    EXPECT_EQ(info.u32ExpTime, 1122u);
    EXPECT_NEAR(isp_current_frame().exposure, 1.0, 0.03) << "as bright as a bright scene";

    // Darker than the sensor's 16 x 4 can take: the ISP's own gain gives the rest.
    mpp::isp::set_scene_exposure(200000);
    // Analog and digital gain together end at 64, so a level above 100 cannot be reached without
    // the ISP's gain. The full need is about 178.
    const ISP_EXP_INFO_S darker = settle([](const ISP_EXP_INFO_S &i) { return level(i) > 100; });
    EXPECT_GT(darker.u32IspDGain, 2 * 1024u);
    EXPECT_NEAR(isp_current_frame().exposure, 1.0, 0.03);

    mpp::isp::set_scene_exposure(34000);
    settle([](const ISP_EXP_INFO_S &i) { return level(i) < 40; });

    // A gain ceiling of 2.0 leaves the dark scene dark: lines x 2 of the need.
    ISP_ME_ATTR_EX_S me{};
    // Read first, so that the ceiling is the one setting that changes.
    ASSERT_EQ(HI_MPI_ISP_GetMEAttrEx(&me), 0);
    me.u32SysGain = 2048;
    ASSERT_EQ(HI_MPI_ISP_SetMEAttrEx(&me), 0);
    settle([](const ISP_EXP_INFO_S &i) { return level(i) < 2.1; });
    // The gains and the picture stage are read through separate calls, so the test waits for the
    // second one too. The expected 1122 * 2 / 34000 is about 0.066.
    wait_until([] { return isp_current_frame().exposure < 0.1; });
    EXPECT_NEAR(isp_current_frame().exposure, 1122.0 * 2 / 34000, 0.005);
}

TEST_F(AutoExposure, ManualExposureWithTheNoLimitDefaultKeepsTheSensorsGainLimits)
{
    mpp::isp::set_scene_exposure(4500);
    ISP_ME_ATTR_EX_S me{};
    ASSERT_EQ(HI_MPI_ISP_GetMEAttrEx(&me), 0);
    ASSERT_EQ(me.u32SysGain, 0xFFFFFFFFu) << "the default: no ceiling";
    ASSERT_EQ(HI_MPI_ISP_SetExposureType(OP_TYPE_MANUAL), 0);
    // The AE attributes' limits: analog 255 x 64, digital 64 x 64 (about 16 and 4).
    const ISP_EXP_INFO_S info = settle([](const ISP_EXP_INFO_S &i) { return level(i) > 30; });
    // The unlimited default must not pass through as a gain: analog 16 times digital 4 is the most
    // allowed, with a little room for rounding.
    EXPECT_LE(level(info), 16.0 * 4.0 + 0.1) << "no more than the sensor's gains";
    EXPECT_EQ(info.u32IspDGain, 1024u) << "the ISP adds no gain of its own";

    // 3.0 lies within the analog range, so the limits do not alter it.
    me.u32SysGain = 3 * 1024;
    ASSERT_EQ(HI_MPI_ISP_SetMEAttrEx(&me), 0);
    const ISP_EXP_INFO_S three = settle([](const ISP_EXP_INFO_S &i) { return level(i) < 3.5; });
    EXPECT_NEAR(level(three), 3.0, 0.05) << "a manual gain within the limits is the gain";
}

} // namespace
