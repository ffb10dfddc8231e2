// The arithmetic of the encoder channels and codecs: frame-rate budget, quality tables,
// rate-control settings at start and on live changes, parameter-set extraction and the
// time stamps of H.264 frames. No encoder runs here; the budget's calls to running
// channels fail harmlessly.
#include "h264_encoder.h"
#include "venc_common.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstring>
#include <vector>

namespace {

// The budget is state shared by the whole process, so it is reset both before and after each test.
// Its full size follows from the first test: 25 x 1920 x 1080 = 51,840,000 pixels per second taken
// plus 20,736,000 left makes 72,576,000.
class FpsBudget : public ::testing::Test {
protected:
    void SetUp() override { venc_fps_budget_reset(); }
    void TearDown() override { venc_fps_budget_reset(); }
    // venc_FPSAdj reads the wanted rate through the pointer and writes the granted one back, so
    // the by-value parameter serves as both and the caller gets the grant as the return value.
    static uint32_t admit(int chn, uint32_t fps, uint32_t w, uint32_t h)
    {
        EXPECT_EQ(venc_FPSAdj(chn, &fps, w, h), 0);
        return fps;
    }
};

TEST_F(FpsBudget, WorkedExampleLowersChannelOneToItsShare)
{
    EXPECT_EQ(admit(0, 25, 1920, 1080), 25u);
    EXPECT_EQ(venc_fps_budget_view().nRest, 20736000u);
    // Channel 1 asks for 30 x 921,600 = 27,648,000 with 20,736,000 left. The quotient is 22.5, and
    // rounding down keeps the grant within what is left.
    EXPECT_EQ(admit(1, 30, 1280, 720), 22u) << "floor(20,736,000 x 30 / 27,648,000)";
    VencFpsBudgetView v = venc_fps_budget_view();
    // 20,736,000 - 22 x 921,600 = 460,800, which is less than one more frame per second of this
    // size.
    EXPECT_EQ(v.nRest, 460800u);
    // The row keeps the asked rate beside the granted one. Without the 30 a later release could
    // not tell how far the channel may be raised again.
    EXPECT_EQ(v.rows[1].fps, 30u);
    EXPECT_EQ(v.rows[1].fps_new, 22u);
    EXPECT_EQ(v.rows[1].need, 22u * 921600u);
}

TEST_F(FpsBudget, ReleasingAChannelRaisesTheLoweredOne)
{
    admit(0, 30, 1920, 1080); // 62,208,000: 10,368,000 left
    // 10,368,000 x 30 / 27,648,000 = 11.25, so 11 is granted and 230,400 remains, far below the
    // 6,912,000 that channel 2 asks for next.
    EXPECT_EQ(admit(1, 30, 1280, 720), 11u);
    // Channel 2 does not fit: both are lowered in proportion to what they asked.
    uint32_t two = admit(2, 30, 640, 360);
    // A proportional split gives 10,368,000 x 30 / (27,648,000 + 6,912,000) = 9 for each. The
    // checks only hold the direction of the change: channel 1 falls below its earlier 11 and
    // channel 2 gets less than it asked.
    VencFpsBudgetView v = venc_fps_budget_view();
    EXPECT_LT(v.rows[1].fps_new, 11u);
    EXPECT_EQ(two, v.rows[2].fps_new);
    EXPECT_LT(two, 30u);
    ASSERT_EQ(s_VencFPSRelease(1), 0);
    v = venc_fps_budget_view();
    // An asked rate of 0 marks the row as released, so it no longer takes part in the split.
    EXPECT_EQ(v.rows[1].fps, 0u);
    // The quotient here is 45, so the asked rate is the limit and 10,368,000 - 6,912,000 =
    // 3,456,000 stays unused.
    EXPECT_EQ(v.rows[2].fps_new, 30u) << "min(30, floor(10,368,000 x 30 / 6,912,000))";
    EXPECT_EQ(v.nRest, 10368000u - 30u * 640 * 360);
}

TEST_F(FpsBudget, SameRateAgainChangesNothingAndHandsBackTheGrant)
{
    admit(0, 25, 1920, 1080);
    admit(1, 30, 1280, 720);
    VencFpsBudgetView before = venc_fps_budget_view();
    // Only the rate is compared with the earlier request. The smaller picture passed here does not
    // replace the stored 1280 x 720, and the earlier grant of 22 comes back although 30 frames of
    // 640 x 360 would need less.
    EXPECT_EQ(admit(1, 30, 640, 360), 22u);
    VencFpsBudgetView after = venc_fps_budget_view();
    EXPECT_EQ(after.nRest, before.nRest);
    EXPECT_EQ(after.rows[1].nWidth, 1280u);
}

TEST_F(FpsBudget, InvalidArgumentsAreRejected)
{
    uint32_t fps = 30, zero = 0;
    // The codes tell the arguments apart: -1 for a channel outside 0..2, -2 for a rate of 0 and -3
    // for a width or height of 0.
    EXPECT_EQ(venc_FPSAdj(3, &fps, 640, 360), -1);
    EXPECT_EQ(venc_FPSAdj(-1, &fps, 640, 360), -1);
    EXPECT_EQ(venc_FPSAdj(1, &zero, 640, 360), -2);
    EXPECT_EQ(venc_FPSAdj(1, &fps, 0, 360), -3);
    EXPECT_EQ(venc_FPSAdj(1, &fps, 640, 0), -3);
    EXPECT_EQ(s_VencFPSRelease(3), -1);
    // None of the refused calls may have taken anything, so the budget is still whole.
    EXPECT_EQ(venc_fps_budget_view().nRest, kVencPixelRate);
}

// Channel 0 alone asks for more than the encoder delivers and the others' pixel rates
// overflow 32 bits: the rest stays at 0 (no wrap) and every channel keeps at least 1 fps.
TEST_F(FpsBudget, OversizedRequestsNeitherWrapNorGrantZero)
{
    // 60 x 2,073,600 = 124,416,000 exceeds the whole budget of 72,576,000, yet channel 0 gets its
    // full rate. The subtraction for the rest therefore has to stop at 0.
    EXPECT_EQ(admit(0, 60, 1920, 1080), 60u);
    EXPECT_EQ(admit(1, 200, 4096, 4096), 1u);
    EXPECT_EQ(admit(2, 30, 1280, 720), 1u);
    VencFpsBudgetView v = venc_fps_budget_view();
    EXPECT_EQ(v.nRest, 0u);
    EXPECT_EQ(v.rows[1].fps_new, 1u);
    EXPECT_EQ(v.rows[2].fps_new, 1u);
    ASSERT_EQ(s_VencFPSRelease(0), 0);
    v = venc_fps_budget_view();
    // Releasing channel 0 makes the split run again for the two others. The upper bound on nRest
    // catches an unsigned subtraction that went below zero, since that would give a huge value.
    EXPECT_GE(v.rows[2].fps_new, 1u);
    EXPECT_LE(v.nRest, kVencPixelRate);
}

// A channel never asks the budget for more frames than the input delivers.
TEST(VencTables, FrameRateCappedAtTheInputRate)
{
    EXPECT_EQ(venc_cap_frame_rate(100000, 30), 30u);
    EXPECT_EQ(venc_cap_frame_rate(30, 25), 25u);
    EXPECT_EQ(venc_cap_frame_rate(25, 30), 25u);
    EXPECT_EQ(venc_cap_frame_rate(1, 25), 1u);
}

// The rows are compared as raw bytes, which covers each of their fields at once. Video and
// snapshot rows share no value in the last three columns, and the second column skips 2 while the
// third and fourth run from 0 to 5.
TEST(VencTables, ChannelMap)
{
    const VencChannelRow video[] = {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 3, 2, 2}};
    const VencChannelRow snap[] = {{0, 4, 3, 3}, {0, 5, 4, 4}, {0, 6, 5, 5}};
    for (int i = 0; i < 3; ++i) {
        const VencChannelRow *v = VencChannelLookup(i, VencChannelKind::Video);
        const VencChannelRow *s = VencChannelLookup(i, VencChannelKind::Snapshot);
        ASSERT_TRUE(v && s);
        EXPECT_EQ(std::memcmp(v, &video[i], sizeof *v), 0) << i;
        EXPECT_EQ(std::memcmp(s, &snap[i], sizeof *s), 0) << i;
    }
    // Indexes just outside 0..2 give a null pointer, so callers have to test the result before
    // using it.
    EXPECT_EQ(VencChannelLookup(3, VencChannelKind::Video), nullptr);
    EXPECT_EQ(VencChannelLookup(-1, VencChannelKind::Snapshot), nullptr);
}

TEST(VencTables, QualityWords)
{
    struct Case {
        const char *word;
        uint32_t qp_min;
        uint32_t q_max, q_min, kbps;
    } cases[] = {{"Bad", 36, 20, 10, 4096},      {"Medium", 33, 35, 25, 8192},   {"Standard", 31, 50, 40, 12288},
                 {"Good", 29, 65, 55, 16384},    {"Excellent", 27, 80, 70, 20480}};
    for (const Case &c : cases) {
        const VencQualityRow *h = VencQualityLookup(c.word);
        ASSERT_TRUE(h) << c.word;
        // The upper QP limit is 51 for each word, so a better word only lowers the minimum QP. For
        // JPEG the scale runs the other way: a better word raises both Q limits and the bit rate.
        EXPECT_EQ(h->max, 51u);
        EXPECT_EQ(h->min, c.qp_min) << c.word;
        VencQualityRow j = JpegQualityOrDefault(c.word);
        EXPECT_EQ(j.max, c.q_max) << c.word;
        EXPECT_EQ(j.min, c.q_min) << c.word;
        EXPECT_EQ(j.max_bitrate, c.kbps) << c.word;
        EXPECT_TRUE(JpegQualityKnown(c.word));
    }
    // Words are matched exactly, including case. The H.264 lookup reports a miss with a null
    // pointer, while the JPEG lookup returns a fallback row whose 49 and 41 differ from the 50 and
    // 40 of "Standard", so the two cases can be told apart.
    for (const char *unknown : {"standard", "GOOD", "Best", ""}) {
        EXPECT_EQ(VencQualityLookup(unknown), nullptr) << unknown;
        VencQualityRow j = JpegQualityOrDefault(unknown);
        EXPECT_EQ(j.max, 49u) << unknown;
        EXPECT_EQ(j.min, 41u) << unknown;
        EXPECT_EQ(j.max_bitrate, 12288u) << unknown;
        EXPECT_FALSE(JpegQualityKnown(unknown)) << unknown;
    }
    EXPECT_FALSE(JpegQualityKnown(nullptr));
    // An MJPEG stream without a word encodes as "Standard"; one with an unknown word gets the fallback.
    EXPECT_EQ(venc_mjpeg_rc("", 15, 30).u32MaxQfactor, 50u);
    // The lower-case word misses the "Excellent" row, so the maximum is the fallback's 49 instead
    // of 80.
    VENC_ATTR_MJPEG_VBR_S rc = venc_mjpeg_rc("excellent", 15, 25);
    EXPECT_EQ(rc.u32MaxQfactor, 49u);
    EXPECT_EQ(rc.u32MinQfactor, 41u);
    EXPECT_EQ(rc.u32ViFrmRate, 25u);
    EXPECT_EQ(rc.fr32TargetFrmRate, 15u);
}

TEST(VencTables, VbrQualityLevels)
{
    // From level 1 on the value is 50 - 5 x level: level 3 gives 35 and level 10 gives 0. Level 0
    // is the exception with 51, where the formula would give 50.
    const uint32_t expected[] = {51, 45, 40, 35, 30, 25, 20, 15, 10, 5, 0};
    for (uint32_t level = 0; level <= 10; ++level)
        EXPECT_EQ(VencVbrQuality(level), expected[level]) << level;
    // A level above 10 is held at the value of level 10; the formula would give -5, which wraps
    // around in an unsigned result.
    EXPECT_EQ(VencVbrQuality(11), 0u);
}

// Builds a context with the other fields zero. The tests below show what the mode selects: 0 is
// VBR with a quality word, 1 CBR, 2 fixed QP and 3 VBR with manual quality levels; 4 and -1 are
// refused.
EncoderContext settings(int mode, uint32_t bitrate, uint32_t max_bitrate, float period, const char *quality = "Good")
{
    EncoderContext c{};
    c.bMode = mode;
    c.dwBitRate = bitrate;
    c.dwMaxBitRate = max_bitrate;
    c.dwIFramePeriod = period;
    std::snprintf(c.qstr, sizeof c.qstr, "%s", quality);
    return c;
}

// The I-frame period comes from any client's request text ("<IFramePeriod>1e30</...>",
// "nan", "-5") or the configuration: the GOP is always a frame count the chip can take.
TEST(VencRateControl, GopOfAnyRequestedPeriodIsAFrameCount)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *what;
        float period;
        uint32_t fps, gop;
    } cases[] = {
        {"an hour-long period", 3600.0f, 30, 108000},
        {"1e30 seconds", 1e30f, 30, UINT32_MAX},
        {"an infinite period", inf, 25, UINT32_MAX},
        {"a negative period", -5.0f, 25, 1},
        {"not a number", nan, 25, 1},
        {"the largest rate by a long period", 1e9f, UINT32_MAX, UINT32_MAX},
    };
    // The period is multiplied by the frame rate and limited before it becomes an integer: 3600 x
    // 30 = 108,000 fits, 1e30 x 30 is held at UINT32_MAX. Converting an out-of-range float or a
    // NaN to an integer is undefined in C++, so the limit has to come first.
    for (const auto &c : cases) {
        VENC_RC_ATTR_S rc{};
        ASSERT_TRUE(venc_h264_start_rc(settings(0, 0, 0, c.period), c.fps, 30, &rc)) << c.what;
        EXPECT_EQ(rc.stAttrH264Vbr.u32Gop, c.gop) << c.what;
    }
}

TEST(VencRateControl, AtStart)
{
    VENC_RC_ATTR_S rc{};
    ASSERT_TRUE(venc_h264_start_rc(settings(0, 0, 0, 0.0f), 25, 30, &rc));
    EXPECT_EQ(rc.enRcMode, VENC_RC_MODE_H264VBR);
    EXPECT_EQ(rc.stAttrH264Vbr.u32Gop, 25u) << "period 0 counts as 1 s";
    // A maximum bit rate of 0 in this mode means not configured and selects 8192 kbit/s.
    EXPECT_EQ(rc.stAttrH264Vbr.u32MaxBitRate, 8192u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32MaxQp, 51u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32MinQp, 29u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32ViFrmRate, 30u);
    EXPECT_EQ(rc.stAttrH264Vbr.fr32TargetFrmRate, 25u);

    ASSERT_TRUE(venc_h264_start_rc(settings(0, 0, 3999999, 2.0f, "Nonsense"), 25, 30, &rc));
    // At the start the division is by 1000 and drops the remainder: 3,999,999 gives 3999.
    EXPECT_EQ(rc.stAttrH264Vbr.u32MaxBitRate, 3999u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32Gop, 50u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32MinQp, 31u) << "an unknown word encodes as Standard";

    ASSERT_TRUE(venc_h264_start_rc(settings(1, 2000000, 0, 0.01f), 25, 25, &rc));
    EXPECT_EQ(rc.enRcMode, VENC_RC_MODE_H264CBRv2);
    EXPECT_EQ(rc.stAttrH264Cbr.u32BitRate, 2000u);
    EXPECT_EQ(rc.stAttrH264Cbr.u32FluctuateLevel, 1u);
    EXPECT_EQ(rc.stAttrH264Cbr.u32Gop, 1u) << "0.01 s at 25 fps";

    ASSERT_TRUE(venc_h264_start_rc(settings(1, 999, 0, 1.0f), 25, 25, &rc));
    // 999 / 1000 is 0 in whole kbit/s, which is raised to the floor of 2.
    EXPECT_EQ(rc.stAttrH264Cbr.u32BitRate, 2u) << "a bit rate below 1 kbit/s still encodes";

    ASSERT_TRUE(venc_h264_start_rc(settings(2, 0, 0, 1.0f), 15, 30, &rc));
    EXPECT_EQ(rc.enRcMode, VENC_RC_MODE_H264FIXQP);
    EXPECT_EQ(rc.stAttrH264FixQp.u32IQp, 20u);
    EXPECT_EQ(rc.stAttrH264FixQp.u32PQp, 23u);
    EXPECT_EQ(rc.stAttrH264FixQp.u32Gop, 15u);

    EXPECT_FALSE(venc_h264_start_rc(settings(4, 0, 0, 1.0f), 15, 30, &rc));
    EXPECT_FALSE(venc_h264_start_rc(settings(-1, 0, 0, 1.0f), 15, 30, &rc));
}

// The minimum level sets the largest QP and the maximum level the smallest: levels 1 and 10 give
// 45 and 0. When the pair would leave no range, the smallest becomes the largest less one, as 8
// and 2 show with 10 and 9. A minimum level of 10 gives 5 instead of 0, which leaves room below
// it.
TEST(VencRateControl, ManualQualityLevels)
{
    struct Case {
        uint32_t min_level, max_level, qp_max, qp_min;
    } cases[] = {{1, 10, 45, 0}, {10, 10, 5, 0}, {5, 5, 25, 24}, {8, 2, 10, 9}, {0, 0, 51, 50}};
    for (const Case &c : cases) {
        EncoderContext s = settings(3, 0, 0, 1.0f);
        s.dwMinQuality = c.min_level;
        s.dwMaxQuality = c.max_level;
        VENC_RC_ATTR_S start{}, live{};
        ASSERT_TRUE(venc_h264_start_rc(s, 30, 30, &start));
        ASSERT_TRUE(venc_h264_live_rc(s, 30, 30, &live));
        for (const VENC_RC_ATTR_S *rc : {&start, &live}) {
            EXPECT_EQ(rc->stAttrH264Vbr.u32MaxQp, c.qp_max) << c.min_level << "," << c.max_level;
            EXPECT_EQ(rc->stAttrH264Vbr.u32MinQp, c.qp_min) << c.min_level << "," << c.max_level;
            // In manual mode a maximum bit rate of 0 becomes 1 kbit/s, not the 8192 of the
            // quality-word mode.
            EXPECT_EQ(rc->stAttrH264Vbr.u32MaxBitRate, 1u);
        }
    }
}

TEST(VencRateControl, LiveChange)
{
    VENC_RC_ATTR_S rc{};
    ASSERT_TRUE(venc_h264_live_rc(settings(1, 2000000, 0, 1.0f), 20, 30, &rc));
    EXPECT_EQ(rc.enRcMode, VENC_RC_MODE_H264CBRv2);
    // A live change takes 15 kbit/s off: 2,000,000 / 1000 - 15 = 1985, where the start uses the
    // full 2000. The fluctuation level differs as well, 0 here and 1 at the start.
    EXPECT_EQ(rc.stAttrH264Cbr.u32BitRate, 1985u);
    EXPECT_EQ(rc.stAttrH264Cbr.u32FluctuateLevel, 0u);
    EXPECT_EQ(rc.stAttrH264Cbr.u32Gop, 20u);

    // Below 15 kbit/s the head room must not wrap around to a huge rate.
    for (uint32_t bitrate : {0u, 10000u, 15000u, 16000u}) {
        ASSERT_TRUE(venc_h264_live_rc(settings(1, bitrate, 0, 1.0f), 20, 30, &rc));
        // 16,000 leaves 16 - 15 = 1, which is still below the floor of 2, so it ends at the same
        // value as the rates with nothing left.
        EXPECT_EQ(rc.stAttrH264Cbr.u32BitRate, 2u) << bitrate;
    }
    // A key-frame period too short for one frame gives a GOP of 1, not 0.
    ASSERT_TRUE(venc_h264_live_rc(settings(1, 500000, 0, 0.0f), 20, 30, &rc));
    // A period of 0 differs from the start, where it counts as one second and would give 20 here.
    EXPECT_EQ(rc.stAttrH264Cbr.u32Gop, 1u);

    ASSERT_TRUE(venc_h264_live_rc(settings(0, 0, 4096000, 2.0f, "Bad"), 10, 25, &rc));
    EXPECT_EQ(rc.enRcMode, VENC_RC_MODE_H264VBR);
    EXPECT_EQ(rc.stAttrH264Vbr.u32MaxBitRate, 4000u) << "live changes count kbit/s of 1024";
    EXPECT_EQ(rc.stAttrH264Vbr.u32MinQp, 36u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32Gop, 20u);
    EXPECT_EQ(rc.stAttrH264Vbr.u32ViFrmRate, 25u);

    VENC_RC_ATTR_S before{};
    before.enRcMode = VENC_RC_MODE_H264FIXQP;
    before.stAttrH264FixQp = {30, 30, 30, 20, 23};
    // The structure is filled with known values first, so the byte comparison also notices a
    // refused call that wrote only part of it.
    rc = before;
    EXPECT_FALSE(venc_h264_live_rc(settings(2, 0, 0, 1.0f), 10, 30, &rc));
    EXPECT_EQ(std::memcmp(&rc, &before, sizeof rc), 0) << "fixed QP is left as it was";
}

std::vector<uint8_t> annex_b(std::initializer_list<std::vector<uint8_t>> units)
{
    std::vector<uint8_t> out;
    for (const auto &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The size must be at least 1 for the header. The filler counts up from 0x11 and reaches 0x71 at
// the longest size used here, so it holds no zero byte and cannot form a start code inside a unit.
// The low five bits of the header are the H.264 unit type: 0x67 is an SPS (7), 0x68 a PPS (8),
// 0x65 a key-frame slice (5).
std::vector<uint8_t> nal(uint8_t header, std::size_t size)
{
    std::vector<uint8_t> n(size);
    n[0] = header;
    for (std::size_t i = 1; i < size; ++i)
        n[i] = static_cast<uint8_t>(0x10 + i);
    return n;
}

TEST(H264ParameterSets, ConfigurationBlockLayout)
{
    const std::vector<uint8_t> sps = nal(0x67, 10), pps = nal(0x68, 4);
    const auto frame = annex_b({nal(0x09, 2), sps, pps, nal(0x65, 40)});
    uint8_t block[kCodecConfigMax] = {};
    // Each set follows its length as four little-endian bytes: 4 + 10 + 4 + 4 = 22. The start
    // codes, the delimiter in front and the slice behind are left out.
    ASSERT_EQ(H264_BuildConfig(frame, block), 22u);
    std::vector<uint8_t> expected{10, 0, 0, 0};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {4, 0, 0, 0});
    expected.insert(expected.end(), pps.begin(), pps.end());
    EXPECT_EQ(std::vector<uint8_t>(block, block + 22), expected);
}

TEST(H264ParameterSets, FailedProbes)
{
    uint8_t block[kCodecConfigMax] = {};
    struct Case {
        const char *name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"no PPS", annex_b({nal(0x67, 10), nal(0x65, 40)})},
        {"no SPS", annex_b({nal(0x68, 4), nal(0x65, 40)})},
        {"SPS too long for the block", annex_b({nal(0x67, 98), nal(0x68, 4), nal(0x65, 40)})},
        {"PPS too long for the block", annex_b({nal(0x67, 10), nal(0x68, 98), nal(0x65, 40)})},
        {"empty frame", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(H264_BuildConfig(c.frame, block), 0u) << c.name;
    // The largest sets that fit, the PPS ending the frame: copied whole.
    auto frame = annex_b({nal(0x67, 97), nal(0x68, 97)});
    // 97 bytes is the longest set accepted and 98 the first refused above. With no start code
    // after the PPS its end is the end of the buffer, so the last byte is checked for being cut
    // off.
    ASSERT_EQ(H264_BuildConfig(frame, block), 8u + 97 + 97);
    EXPECT_EQ(block[8 + 97 + 96], nal(0x68, 97)[96]);
}

TEST(H264FrameTime, StampIsTwoTenthsOfASecondEarlier)
{
    struct Case {
        uint64_t pts;
        uint32_t sec, usec;
    } cases[] = {{1000000150000ull, 999999, 950000},
                 {1000000250000ull, 1000000, 50000},
                 {1000000200000ull, 1000000, 0},
                 {1000000199999ull, 999999, 999999},
                 {150000, 0, 0}};
    for (const Case &c : cases) {
        // Both outputs start at 1, so the case that expects 0 and 0 only passes if the function
        // writes them. There 150,000 is less than the 200,000 taken off, and the result stops at
        // zero instead of wrapping.
        uint32_t sec = 1, usec = 1;
        H264_FrameTime(c.pts, &sec, &usec);
        EXPECT_EQ(sec, c.sec) << c.pts;
        EXPECT_EQ(usec, c.usec) << c.pts;
    }
}

TEST(H264FrameTime, OneKeyFrameRequestPerMinute)
{
    const int64_t noon = 1700000040; // a multiple of 60
    int64_t last = 0;
    EXPECT_TRUE(H264_MinuteKeyDue(noon, false, 0, &last));
    EXPECT_FALSE(H264_MinuteKeyDue(noon, false, 0, &last)) << "further frames of that second";
    EXPECT_FALSE(H264_MinuteKeyDue(noon + 1, false, 0, &last));
    // Forgetting the last request makes sure that the next refusal comes from the key frame's
    // stamp and not from the request already made in that minute.
    last = 0;
    EXPECT_FALSE(H264_MinuteKeyDue(noon, true, static_cast<uint32_t>(noon), &last))
        << "a key frame stamped with that second has just passed";
    // A key frame of the second before does not count for the new minute, so the request is due.
    EXPECT_TRUE(H264_MinuteKeyDue(noon + 60, true, static_cast<uint32_t>(noon + 59), &last));
}

} // namespace
