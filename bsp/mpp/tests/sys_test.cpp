// SYS, VB, binding, PTS, error codes, sensor registration and the sensor bus devices.
#include "mpp_clock.h"
#include "mpp_devices.h"
#include "pipeline_fixture.h"

#include <camera_root.h>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include "test_support.h"

using namespace mpp_test;

namespace {

// Stops the core first, so the calls meet an uninitialised system whichever test ran before. The
// calls themselves run while the table is being built, from top to bottom; the loop only inspects
// the stored results.
TEST(MediaCore, CallsBeforeInitialisationFailWithTheirModule) {
    stop_media_core();
    VPSS_GRP_ATTR_S grp{640, 360, 19, 0, 0, 0, 0, 0, 0};
    VENC_CHN_ATTR_S chn{};
    struct Case {
        const char *call;
        HI_S32 result;
        HI_U32 module;
    } cases[] = {
        {"VPSS_CreateGrp", HI_MPI_VPSS_CreateGrp(0, &grp), HI_ID_VPSS},
        {"VENC_CreateGroup", HI_MPI_VENC_CreateGroup(0), HI_ID_VENC},
        {"VENC_CreateChn", HI_MPI_VENC_CreateChn(0, &chn), HI_ID_VENC},
        {"VI_EnableDev", HI_MPI_VI_EnableDev(0), HI_ID_VIU},
        {"ISP_Init", HI_MPI_ISP_Init(), HI_ID_ISP},
        {"SYS_InitPtsBase", HI_MPI_SYS_InitPtsBase(1), HI_ID_SYS},
    };
    for (const Case &c : cases) {
        EXPECT_NE(c.result, 0) << c.call;
        // An error code carries its module in bits 16 to 23 and the error number in the low byte,
        // so 0xA0078008 splits into module 7 and error 8. The cast to unsigned keeps the shift
        // free of sign extension, since failing codes have the top bit set.
        EXPECT_EQ((HI_U32(c.result) >> 16) & 0xFF, c.module) << c.call;
        EXPECT_EQ(HI_U32(c.result) & 0xFF, HI_U32(EN_ERR_SYS_NOTREADY)) << c.call;
    }
    // Initialising without a configuration in place is an error of its own, distinct from the
    // not-ready code above.
    EXPECT_EQ(HI_MPI_SYS_Init(), HI_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_CONFIG));
}

// Brings the core up afresh for each test. A failed ASSERT in SetUp skips the test body, but
// TearDown still runs, so a partly started core is stopped as well.
class Core : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_media_core(), 0); }
    void TearDown() override { stop_media_core(); }
};

TEST_F(Core, BindingGraphRefusesDuplicatesAndUnknownUnbinds) {
    // The third number is the channel, which is why the lookup of the source below expects 3. The
    // encoder end is addressed as group 2, channel 0.
    MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vpss{HI_ID_VPSS, 0, 0}, venc{HI_ID_GROUP, 2, 0}, vpss3{HI_ID_VPSS, 0, 3};
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vpss), HI_DEF_ERR(HI_ID_SYS, EN_ERR_UNEXIST));
    ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), 0);
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), HI_DEF_ERR(HI_ID_SYS, EN_ERR_EXIST));
    ASSERT_EQ(HI_MPI_SYS_Bind(&vpss3, &venc), 0);
    // Zeroed first, so a channel number of 3 can only have been written by the lookup.
    MPP_CHN_S src{};
    ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&venc, &src), 0);
    EXPECT_EQ(src.s32ChnId, 3);
    EXPECT_NE(HI_MPI_SYS_Bind(&venc, &vi), 0) << "an encoder is no source";
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vpss3, &venc), 0);
    EXPECT_NE(HI_MPI_SYS_UnBind(&vpss3, &venc), 0);
}

TEST_F(Core, EncoderChannelRulesAndTheNotSupportedCode) {
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = 1234;
    // The whole code is spelled out as a number here, which pins the bit layout that callers may
    // compare against, not just the macro that builds it.
    EXPECT_EQ(HI_U32(HI_MPI_VENC_CreateChn(0, &a)), 0xA0078008u);
    EXPECT_NE(HI_MPI_VENC_CreateChn(8, &a), 0);
    EXPECT_NE(HI_MPI_VENC_GetFd(2), 0) << "no such channel";
    EXPECT_NE(HI_MPI_VENC_DestroyGroup(1), 0);
    EXPECT_NE(HI_MPI_VENC_RequestIDR(0), 0);
}

// Time that moves only when a test adds to t or a sleeper names a later moment. Sleeping returns
// at once, and the max keeps a deadline already past from turning the clock back.
class SteppedClock : public mpp::Clock {
public:
    uint64_t t = 5000000;
    uint64_t now_us() override { return t; }
    void sleep_until_us(uint64_t when) override { t = std::max(t, when); }
};

TEST_F(Core, PtsFollowsInitAndSyncAndNeverRunsBackOnSync) {
    SteppedClock clock;
    // The core now holds a pointer to a local object, so the clock has to be taken out again
    // before this function returns.
    mpp::set_clock(&clock);
    HI_U64 pts = 0;
    ASSERT_EQ(HI_MPI_SYS_InitPtsBase(1000000000000ull), 0);
    clock.t += 40000;
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&pts), 0);
    EXPECT_EQ(pts, 1000000040000ull);
    ASSERT_EQ(HI_MPI_SYS_SyncPts(1000000000000ull), 0); // 40 ms back: stamps hold
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&pts), 0);
    EXPECT_EQ(pts, 1000000040000ull);
    // The sync restarted the timeline at 1000000000000 while readings stayed at the higher value
    // already given out. After 100 ms the synced time is 1000000100000, past the held stamp, so it
    // shows again; without the sync the reading would be 1000000140000.
    clock.t += 100000;
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&pts), 0);
    EXPECT_EQ(pts, 1000000100000ull);
    ASSERT_EQ(HI_MPI_SYS_InitPtsBase(5000000), 0); // a new base may go back
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&pts), 0);
    EXPECT_EQ(pts, 5000000ull);
    mpp::set_clock(nullptr);
}

// A sensor driver whose slots count their calls and queue one register write per update.
std::atomic<int> g_calls[22];
// The default slots return pointers to these two objects, so they must outlive the calls; locals
// inside the lambdas would dangle.
ISP_SNS_EXPOSURE_S g_exp;
ISP_SNS_GAIN_S g_gain;

// The index into g_calls is the slot's number. The lambdas capture nothing, because only such
// lambdas convert to plain function pointers, so their state sits at namespace scope. Slots not
// assigned here stay null.
ISP_SENSOR_EXP_FUNC_S counting_sensor() {
    ISP_SENSOR_EXP_FUNC_S f{};
    f.pfn_get_exposure_defaults = [](HI_S32) { ++g_calls[0]; g_exp = {}; g_exp.u16FullLines = g_exp.u16FullLinesStd = 1125; return &g_exp; };
    f.pfn_update_integration_time = [](ISP_SNS_EXPOSURE_S *) {
        ++g_calls[1];
        // The 2 and the 0x08 come out as register 0x208 in the run loop test, and 0x5A as its
        // value.
        ISP_SNS_REG_UPDATE_S u{0, 2, 1, 0x08, 1, 0x5A, 1};
        HI_MPI_ISP_QueueSensorRegWrite(&u);
    };
    f.pfn_get_gain_defaults = [](HI_S32) { ++g_calls[2]; g_gain = {}; g_gain.u8AGainShift = g_gain.u8DGainShift = 10; g_gain.u8IspDGainShift = 4; return &g_gain; };
    f.pfn_update_gains = [](ISP_SNS_GAIN_S *) { ++g_calls[3]; };
    // With a shift of 10, 2048 stands for a gain of 2, which matches halving e whenever it exceeds
    // b.
    f.pfn_split_analog_gain = [](ISP_SNS_GAIN_S *g, HI_U32 e, HI_U32 b) { ++g_calls[5]; g->u32AGain = 2048; return e > b ? e / 2 : e; };
    // Both gains are 1 in their own scale: 1024 with a shift of 10 and 16 with a shift of 4. Hence
    // e goes back unchanged.
    f.pfn_split_digital_gain = [](ISP_SNS_GAIN_S *g, HI_U32 e, HI_U32) { ++g_calls[6]; g->u32DGain = 1024; g->u32IspDGain = 16; return e; };
    // The line rate stays the same at both speeds: 1125 lines at 30 frames and 1350 lines at 25
    // frames are both 33750 lines a second.
    f.pfn_set_frame_rate = [](ISP_SNS_EXPOSURE_S *e, HI_U8 fps) { ++g_calls[7]; e->u16FullLinesStd = fps == 25 ? 1350 : 1125; };
    f.pfn_get_isp_default = [](ISP_CMOS_DEFAULT_S *d) { ++g_calls[15]; d->au8Data[0] = 100; d->au8Data[1] = 25; return 0; };
    f.pfn_get_agc_table = [](ISP_CMOS_AGC_TABLE_S *t) { ++g_calls[17]; t->au8Data[0] = 136; return 0; };
    // Index 793 is the last byte of the 794-byte record whose size the registration test checks.
    f.pfn_get_shading_table = [](ISP_CMOS_SHADING_TABLE_S *t) { ++g_calls[20]; t->au8Data[793] = 7; return 0; };
    return f;
}

TEST_F(Core, SensorRegistrationRunLoopSlotsAndQueuedRegisterWrites) {
    ISP_SENSOR_EXP_FUNC_S none{};
    EXPECT_NE(HI_MPI_ISP_SensorRegCallBack(nullptr), 0);
    EXPECT_EQ(HI_MPI_ISP_SensorRegCallBack(&none), -1) << "slot 15 is required";

    // The counters and the bus registers outlive a test, so both are reset; otherwise an old 0x5A
    // could satisfy the wait below.
    for (auto &c : g_calls) c = 0;
    mpp::sensor_bus::clear();
    const ISP_SENSOR_EXP_FUNC_S f = counting_sensor();
    ASSERT_EQ(HI_MPI_ISP_SensorRegCallBack(&f), 0);
    // Registration itself fetches the three tables, once each and before ISP_Init is called.
    EXPECT_EQ(g_calls[15], 1);
    EXPECT_EQ(g_calls[17], 1);
    EXPECT_EQ(g_calls[20], 1);
    EXPECT_EQ(mpp::isp::tuning_record(15)[1], 25);
    EXPECT_EQ(mpp::isp::tuning_record(20).size(), 794u);

    ASSERT_EQ(HI_MPI_ISP_Init(), 0);
    ISP_IMAGE_ATTR_S image{640, 360, 30, 0, 0};
    ASSERT_EQ(HI_MPI_ISP_SetImageAttr(&image), 0);
    // The run call occupies its thread until ISP_Exit, so it gets one of its own and is joined
    // after the exit.
    std::thread run([] { HI_MPI_ISP_Run(); });
    ASSERT_TRUE(testing_support::wait_until([] { return mpp::sensor_bus::ssp_register(0x208) == 0x5A; }));
    image.u16FrameRate = 25;
    ASSERT_EQ(HI_MPI_ISP_SetImageAttr(&image), 0);
    ASSERT_TRUE(testing_support::wait_until([] { return g_calls[7] >= 2; })) << "frame-rate slot on the change";
    ISP_EXP_INFO_S info{};
    ASSERT_EQ(HI_MPI_ISP_QueryExposureInfo(&info), 0);
    // The analog gain is the 2048 set by slot 5. The ISP gain of 16 with a shift of 4 is reported
    // rescaled to a shift of 10: 16 / 16 * 1024 = 1024.
    EXPECT_EQ(info.u32AGain, 2048u);
    EXPECT_EQ(info.u32IspDGain, 1024u);
    ASSERT_EQ(HI_MPI_ISP_Exit(), 0);
    run.join();
    // The counters are read after the join, when the loop can no longer change them. The
    // frame-rate change must not have fetched the defaults again.
    EXPECT_EQ(g_calls[0], 1) << "exposure defaults once at AE start";
    EXPECT_GT(g_calls[1], 1);
    EXPECT_GT(g_calls[3], 1);
}

// Needs no media core: the bus devices are opened, driven and closed through the mpp_dev calls
// alone.
TEST(SensorBus, SspWritesLandInTheRegisterFileAndI2cReadsBack) {
    mpp::sensor_bus::clear();
    const std::string ssp = camera_path("/dev/ssp");
    const int fd = mpp_dev_open(ssp.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint32_t word = 0x021E8C; // bank 2, register 0x1E, 140
    EXPECT_EQ(mpp_dev_ioctl(fd, kSspWriteWord, &word), 0);
    EXPECT_EQ(mpp_dev_close(fd), 0);
    // The upper part of the word, 0x021E8C >> 8 = 0x21E, is the register index, and the low byte
    // 0x8C is the value 140.
    EXPECT_EQ(mpp::sensor_bus::ssp_register(0x21E), 140);
    EXPECT_EQ(mpp::sensor_bus::ssp_writes(), std::vector<uint32_t>{0x021E8C});

    mpp::sensor_bus::set_i2c_register(0x48, 0x7A, 0x12);
    const std::string i2c = camera_path("/dev/hi_i2c");
    const int fd2 = mpp_dev_open(i2c.c_str(), O_RDONLY);
    ASSERT_GE(fd2, 0);
    // The read puts its answer into the request itself, so the same object is checked afterwards.
    I2cReadRequest req{0x48, 0x7A, 2, 0, 1};
    EXPECT_EQ(mpp_dev_ioctl(fd2, kI2cRead, &req), 0);
    EXPECT_EQ(req.data, 0x12u);
    mpp_dev_close(fd2);

    mpp::sensor_bus::set_device_present(false, true);
    EXPECT_LT(mpp_dev_open(ssp.c_str(), O_RDONLY), 0);
    // Device presence is shared by the whole process; left off, it would make later opens of the
    // device fail.
    mpp::sensor_bus::set_device_present(true, true);
}

} // namespace
