// The video input brought up on the media platform in this process: the settings each
// sensor kind selects, failures injected at every platform call of the start-up that
// must unwind completely (checked against the call journal and the users file), and the
// PTS synchronisation's schedule.
#include "venc_videoin.h"

#include "mpi_isp.h"
#include "mpi_sys.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"
#include "mpp_devices.h"
#include "mpp_journal.h"
#include "his_core.h"
#include "sensor_imx122.h"
#include "venc_vi_vpss.h"
#include "test_support.h"
#include "videod_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// The cast yields a negative value that differs from -1. This lets the tests tell a platform error
// passed through unchanged from the start's own -1.
constexpr int32_t kInjected = static_cast<int32_t>(0xA0109999u);

// Runs the real start-up against a temporary root directory. The fixture does not release the
// video input: a test whose start() succeeds has to call VencVideoIn_Release itself, or the next
// start meets a running one.
class VideoIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        root_.file("/var/run/state.chk"); // makes the directory
        prctl(PR_SET_NAME, "tavrind"); // the users file checks the registrant's command name
        // No settling delay is needed without a real sensor. TearDown puts 200 back, because the
        // setting outlives the test.
        imx_set_settle_delay_ms(0);
        use_sensor("IMX122");
        mpp::journal::clear_faults();
        mpp::journal::clear();
    }
    void TearDown() override
    {
        mpp::journal::enable(false);
        // Faults and journal entries are global as well; a fault that was not reached would
        // otherwise strike in a later test.
        mpp::journal::clear_faults();
        mpp::journal::clear();
        imx_set_settle_delay_ms(200);
        SensorType = kSensorNotRead;
        unsetenv("CAMERA_ROOT");
    }
    // Writes the sensor-type file (nullptr: none) and makes the next start read it.
    void use_sensor(const char *word)
    {
        std::remove(root_.file("/tmp/sensorType").c_str());
        if (word != nullptr)
            write_file(root_.file("/tmp/sensorType"), std::string(word) + "\n");
        // The sensor type is read once and then kept in this variable. Without the reset the next
        // start would use the kind found before and ignore the new file.
        SensorType = kSensorNotRead;
    }
    // The handle is dropped, since the tests release with a null pointer. The captured output is
    // kept so that a failed start can show what it printed.
    int start()
    {
        void *handle = nullptr;
        ::testing::internal::CaptureStdout(); // the sensor's banners
        int result = VencVideoIn_Initial(&handle, nullptr);
        last_output_ = ::testing::internal::GetCapturedStdout();
        return result;
    }
    std::string users_file() const { return read_file(root_.file("/var/run/state.chk")); }

    TempDir root_;
    std::string last_output_;
};

// One row of expected settings. The component masks have 12 bits set for the IMX sensors and 10
// for the others; the first pool's block holds two bytes per pixel, 1280 x 720 x 2 = 1,843,200.
struct SensorCase {
    const char *word; // nullptr: no file
    int type;
    HI_U32 width, height, comp_mask, bayer;
    HI_U16 timing_h_start, timing_v_start;
    HI_U32 gamma_curve;
    HI_U32 pool0_block;
};

TEST_F(VideoIn, EachSensorKindSelectsItsCaptureSettings)
{
    const SensorCase cases[] = {
        {"IMX122", kSensorIMX122, 1920, 1080, 0xFFF00000, 0, 200, 12, 1, 1920 * 1080 * 2},
        {"IMX222", kSensorIMX222, 1920, 1080, 0xFFF00000, 0, 168, 28, 1, 1920 * 1080 * 2},
        {"OV9712", kSensorOV9712, 1280, 720, 0xFFC00000, 3, 0, 4, 1, 1280 * 720 * 2},
        {"imx122", kSensorUnknown, 1280, 720, 0xFFC00000, 3, 0, 4, 0, 1280 * 720 * 2},
        {nullptr, kSensorUnknown, 1280, 720, 0xFFC00000, 3, 0, 4, 0, 1280 * 720 * 2},
    };
    // The kinds run one after another in one process, so each turn also depends on the release
    // before it having taken everything down. The lower-case word and the absent file both end as
    // an unknown sensor, which differs from OV9712 only in type and gamma curve.
    for (const SensorCase &c : cases) {
        const std::string name = c.word ? c.word : "(no file)";
        use_sensor(c.word);
        // The bus log is emptied first, so the count below covers the register writes of this
        // start alone.
        mpp::sensor_bus::clear();
        ASSERT_EQ(start(), 0) << name << last_output_;
        EXPECT_EQ(SensorType.load(), c.type) << name;
        EXPECT_EQ(users_file(), "tavrind," + std::to_string(getpid()) + "\n") << name;
        EXPECT_GE(mpp::sensor_bus::ssp_writes().size(), 514u) << name << ": the Sony set is written for every sensor";

        VI_DEV_ATTR_S dev{};
        ASSERT_EQ(HI_MPI_VI_GetDevAttr(0, &dev), 0);
        EXPECT_EQ(dev.u32HsyncAct, c.width) << name;
        EXPECT_EQ(dev.u32VsyncVact, c.height) << name;
        EXPECT_EQ(dev.au32CompMask[0], c.comp_mask) << name;
        ISP_IMAGE_ATTR_S image{};
        ASSERT_EQ(HI_MPI_ISP_GetImageAttr(&image), 0);
        EXPECT_EQ(image.enBayer, c.bayer) << name;
        EXPECT_EQ(image.u16FrameRate, 30) << name;
        ISP_INPUT_TIMING_S timing{};
        ASSERT_EQ(HI_MPI_ISP_GetInputTiming(&timing), 0);
        EXPECT_EQ(timing.u16HorWndStart, c.timing_h_start) << name;
        EXPECT_EQ(timing.u16VerWndStart, c.timing_v_start) << name;
        EXPECT_EQ(timing.u16HorWndLength, c.width) << name;
        ISP_GAMMA_TABLE_S gamma{};
        ASSERT_EQ(HI_MPI_ISP_GetGammaTable(&gamma), 0);
        EXPECT_EQ(gamma.enGammaCurve, c.gamma_curve) << name;
        VB_CONF_S pools{};
        ASSERT_EQ(HI_MPI_VB_GetConf(&pools), 0);
        EXPECT_EQ(pools.astCommPool[0].u32BlkSize, c.pool0_block) << name;
        VPSS_EXT_CHN_ATTR_S ext{};
        // These four extension channels all have the full capture size and are bound to channel 1.
        for (int channel : {3, 4, 5, 6}) {
            ASSERT_EQ(HI_MPI_VPSS_GetExtChnAttr(0, channel, &ext), 0);
            EXPECT_EQ(ext.u32Width, c.width) << name << " channel " << channel;
            EXPECT_EQ(ext.s32BindChn, 1);
        }
        MPP_CHN_S vpss{HI_ID_VPSS, 0, 0}, source{};
        // The binding is looked up from its receiving end: the source feeding VPSS group 0 must be
        // the video input.
        ASSERT_EQ(HI_MPI_SYS_GetBindbyDest(&vpss, &source), 0);
        EXPECT_EQ(source.enModId, HI_ID_VIU);
        EXPECT_TRUE(VencVideoIn_IspThreadStarted());

        // The time base follows the wall clock.
        HI_U64 pts = 0;
        ASSERT_EQ(HI_MPI_SYS_GetCurPts(&pts), 0);
        const timeval now = videod_clock_now();
        // The cast comes before the multiplication, because seconds times 1,000,000 does not fit
        // where time_t has 32 bits.
        const int64_t wall = int64_t(now.tv_sec) * 1000000 + now.tv_usec;
        EXPECT_LT(std::llabs(wall - int64_t(pts)), 60 * 1000000LL) << name;

        EXPECT_EQ(VencVideoIn_Release(nullptr), 0);
        EXPECT_FALSE(VencVideoIn_IspThreadStarted()) << name;
        EXPECT_EQ(users_file(), "") << name;
        // The time stamp call serves as a probe: it worked after the start, so its failure now
        // shows that the media core is down.
        EXPECT_NE(HI_MPI_SYS_GetCurPts(&pts), 0) << name << ": the last user released the media core";
    }
}

// The resources a start-up call creates and the call that takes each one down again.
const std::map<std::string, std::string> kUndoOf = {
    {"HI_MPI_VB_Init", "HI_MPI_VB_Exit"},
    {"HI_MPI_SYS_Init", "HI_MPI_SYS_Exit"},
    {"HI_MPI_VI_EnableDev", "HI_MPI_VI_DisableDev"},
    {"HI_MPI_VI_EnableChn", "HI_MPI_VI_DisableChn"},
    {"HI_MPI_ISP_Init", "HI_MPI_ISP_Exit"},
    {"HI_MPI_VPSS_CreateGrp", "HI_MPI_VPSS_DestroyGrp"},
    {"HI_MPI_VPSS_StartGrp", "HI_MPI_VPSS_StopGrp"},
    {"HI_MPI_VPSS_EnableChn", "HI_MPI_VPSS_DisableChn"},
    {"HI_MPI_SYS_Bind", "HI_MPI_SYS_UnBind"},
};

// A journal entry has the form NAME(arguments). The arguments keep their opening bracket, so a
// name put in front of them gives a complete entry again.
std::string call_name(const std::string &entry) { return entry.substr(0, entry.find('(')); }
std::string call_args(const std::string &entry) { return entry.substr(entry.find('(')); }

// Calls made from the ISP run thread come at any time: they are not steps of the start.
// Calls of the threads the start leaves running (the ISP run loop, the exposure preset):
// not steps of the start itself.
bool from_run_thread(const std::string &name)
{
    // How often these calls appear depends on thread timing. Counting them as steps would make the
    // list differ from run to run, and a fault at the n-th use might not be reached.
    return name == "HI_MPI_ISP_QueueSensorRegWrite" || name == "HI_MPI_ISP_Run" ||
           name == "HI_MPI_ISP_QueryExposureInfo";
}

// What the journal leaves up: every creating call that succeeded without a later undo of
// the same object. `failed` is the index of the entry that was made to fail.
std::vector<std::string> left_up(const std::vector<std::string> &journal, std::size_t failed)
{
    std::vector<std::string> live;
    for (std::size_t i = 0; i < journal.size(); ++i) {
        const std::string name = call_name(journal[i]);
        // A creating call counts as up unless it is the one made to fail. Just one fault is
        // injected per start, so the others are taken to have succeeded.
        if (kUndoOf.count(name) && i != failed) {
            live.push_back(journal[i]);
            continue;
        }
        for (const auto &[make, undo] : kUndoOf) {
            if (undo != name)
                continue;
            // The undo is turned into the entry that made the object: HI_MPI_VPSS_DisableChn(0,3)
            // looks for HI_MPI_VPSS_EnableChn(0,3). This needs both calls to be journalled with
            // the same argument text. An undo with no match, such as an exit before initialising,
            // is ignored.
            const std::string made = make + call_args(journal[i]);
            auto it = std::find(live.rbegin(), live.rend(), made);
            // The search runs from the newest entry back. A reverse iterator's base() points one
            // element further on, hence the step before the conversion that erase needs.
            if (it != live.rend())
                live.erase(std::next(it).base());
        }
    }
    return live;
}

// Records the calls of a good start, then starts again once per recorded call with that call
// failing. An incomplete unwinding shows up in the journal and can also break the next turn,
// because the same process starts again.
TEST_F(VideoIn, FailureAtEveryStartStepUnwindsCompletely)
{
    // The start's own calls, in order, from a start that works.
    mpp::journal::enable(true);
    ASSERT_EQ(start(), 0);
    mpp::journal::enable(false);
    std::vector<std::string> steps;
    for (const std::string &entry : mpp::journal::entries())
        if (!from_run_thread(call_name(entry)))
            steps.push_back(entry);
    ASSERT_EQ(VencVideoIn_Release(nullptr), 0);
    // Guards against a journal that recorded little or nothing, for which the loop below would
    // pass without testing much.
    ASSERT_GT(steps.size(), 30u);

    // Fault at each of them in turn: the n-th use of that call in the start.
    std::map<std::string, int> seen;
    for (const std::string &step : steps) {
        const std::string name = call_name(step);
        // Counts the uses of each name in recorded order, so the third VPSS enable in the list is
        // made to fail as use 3 of that call.
        const int nth = ++seen[name];
        // Steps whose failure only costs a feature: automatic iris stays as it was.
        const bool tolerated = name == "HI_MPI_ISP_GetAIAttr" || name == "HI_MPI_ISP_SetAIAttr";
        // The exits before initialising clear an earlier holder: their failure stops the start.
        SCOPED_TRACE(step + " failing at use " + std::to_string(nth));

        // The old entries go first and the fault is set before the start. Recording stops right
        // after it, which keeps the release in the tolerated case out of the journal.
        mpp::journal::clear();
        mpp::journal::enable(true);
        mpp::journal::fail_call(name, nth, kInjected);
        const int result = start();
        mpp::journal::enable(false);
        mpp::journal::clear_faults();
        const std::vector<std::string> journal = mpp::journal::entries();

        if (tolerated) {
            EXPECT_EQ(result, 0);
            // This start succeeded, so it has to be released before the next turn.
            VencVideoIn_Release(nullptr);
            continue;
        }
        EXPECT_NE(result, 0) << "the start reports the failure";
        // Find the entry that failed: the nth use of the call.
        std::size_t failed = journal.size();
        // Uses are counted in the new journal as they were in the list of steps. Not finding the
        // n-th use means that the start never got as far as the fault.
        for (std::size_t i = 0, uses = 0; i < journal.size(); ++i)
            if (call_name(journal[i]) == name && ++uses == static_cast<std::size_t>(nth)) {
                failed = i;
                break;
            }
        ASSERT_LT(failed, journal.size());
        const std::vector<std::string> live = left_up(journal, failed);
        EXPECT_TRUE(live.empty()) << "left up: " << ::testing::PrintToString(live);
        EXPECT_FALSE(VencVideoIn_IspThreadStarted()) << "the ISP run thread was joined";
        EXPECT_EQ(users_file(), "") << "the line left the users file";
    }

    // Nothing stale blocks the next start.
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(VencVideoIn_Release(nullptr), 0);
}

TEST_F(VideoIn, VpssChannelFailureDisablesAllSixInReleaseOrder)
{
    mpp::journal::enable(true);
    mpp::journal::fail_call("HI_MPI_VPSS_EnableChn", 4, kInjected); // the fourth channel enabled is 5
    EXPECT_NE(start(), 0);
    mpp::journal::enable(false);
    std::vector<std::string> disables;
    for (const std::string &entry : mpp::journal::entries())
        if (call_name(entry) == "HI_MPI_VPSS_DisableChn")
            disables.push_back(entry);
    // At most three enables succeeded, yet six channels are disabled. The unwinding thus covers
    // channels that were not enabled, and it takes 3 to 6 before 0 and 1.
    EXPECT_EQ(disables, (std::vector<std::string>{"HI_MPI_VPSS_DisableChn(0,3)", "HI_MPI_VPSS_DisableChn(0,4)",
                                                  "HI_MPI_VPSS_DisableChn(0,5)", "HI_MPI_VPSS_DisableChn(0,6)",
                                                  "HI_MPI_VPSS_DisableChn(0,0)", "HI_MPI_VPSS_DisableChn(0,1)"}));
    EXPECT_EQ(users_file(), "");
}

TEST_F(VideoIn, PtsBaseFailureIsReportedAndUnwound)
{
    mpp::journal::fail_call("HI_MPI_SYS_InitPtsBase", 1, kInjected);
    // The platform's own code is passed on here, unlike the media core failure below, which is
    // reported as -1.
    EXPECT_EQ(start(), kInjected);
    EXPECT_FALSE(VencVideoIn_IspThreadStarted());
    EXPECT_EQ(users_file(), "");
    HI_U64 pts = 0;
    EXPECT_NE(HI_MPI_SYS_GetCurPts(&pts), 0) << "media core released";
}

TEST_F(VideoIn, MediaCoreFailureTakesTheLineOut)
{
    mpp::journal::fail_call("HI_MPI_SYS_Init", 1, kInjected);
    EXPECT_EQ(start(), -1);
    EXPECT_EQ(users_file(), "");
    HI_U64 pts = 0;
    EXPECT_NE(HI_MPI_SYS_GetCurPts(&pts), 0);
}

TEST(VideoInSettings, VideoBufferPoolsBySensor)
{
    const VB_CONF_S sony = his_core_vb_conf(kSensorIMX222);
    const VB_CONF_S other = his_core_vb_conf(kSensorOV9712);
    // The second to fourth Sony pools are the first three of the other list, which starts without
    // the large block and adds a smaller one. In total the Sony set takes 76,861,440 bytes and the
    // other 28,016,640.
    const HI_U32 sony_sizes[][2] = {{4147200, 12}, {1843200, 10}, {829440, 6}, {614400, 6}};
    const HI_U32 other_sizes[][2] = {{1843200, 10}, {829440, 6}, {614400, 6}, {153600, 6}};
    EXPECT_EQ(sony.u32MaxPoolCnt, 128u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sony.astCommPool[i].u32BlkSize, sony_sizes[i][0]) << i;
        EXPECT_EQ(sony.astCommPool[i].u32BlkCnt, sony_sizes[i][1]) << i;
        EXPECT_EQ(other.astCommPool[i].u32BlkSize, other_sizes[i][0]) << i;
        EXPECT_EQ(other.astCommPool[i].u32BlkCnt, other_sizes[i][1]) << i;
        EXPECT_STREQ(other.astCommPool[i].acMmzName, "");
    }
    EXPECT_EQ(sony.astCommPool[4].u32BlkCnt, 0u) << "four pools only";
}

// Modes 1, 2 and 3 mean mirror, flip and both. The values -1 and 4 guard against a plain bit test,
// which would read both bits as set in -1; anything outside the range counts as neither.
TEST(VideoInSettings, MirrorFlipModesAndIspRate)
{
    const struct {
        int mode;
        HI_BOOL mirror, flip;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {4, 0, 0}, {-1, 0, 0}};
    for (const auto &c : cases) {
        const VI_CHN_ATTR_S a = videoin_chn_attr({0, 0, 1280, 720}, {1280, 720}, c.mode);
        EXPECT_EQ(a.bMirror, c.mirror) << c.mode;
        EXPECT_EQ(a.bFlip, c.flip) << c.mode;
        EXPECT_EQ(a.s32SrcFrameRate, 30);
    }
    // The second argument picks the rate: 0 gives 25 frames per second and 1 gives 30.
    EXPECT_EQ(videoin_isp_image_attr(kSensorIMX122, 0).u16FrameRate, 25);
    EXPECT_EQ(videoin_isp_image_attr(kSensorIMX122, 1).u16FrameRate, 30);
    const VI_DEV_ATTR_S other = videoin_dev_attr(kSensorUnknown);
    EXPECT_EQ(other.u32HsyncHfb, 408u);
    EXPECT_EQ(other.u32VsyncVfb, 6u);
    EXPECT_EQ(other.u32VsyncVbb, 6u);
    const VPSS_GRP_ATTR_S group = videoin_vpss_group_attr({1920, 1080});
    EXPECT_EQ(group.bNrEn, 1u);
    EXPECT_EQ(group.bDrEn, 0u);
}

TEST(VideoInPtsSync, SynchronisesOnAlternateNewSecondsAndResetsWhenTheClockGoesBack)
{
    // One state is carried through the steps, so their order matters. Seconds 100 and 101 both
    // synchronise after a fresh state, then the rhythm alternates; after the reset at 90 the very
    // next second rests instead.
    PtsSyncState state;
    const struct {
        time_t second;
        uint64_t now_us;
        PtsSyncAction action;
        const char *why;
    } steps[] = {
        {100, 100000500, PtsSyncAction::Sync, "first call"},
        {100, 100900000, PtsSyncAction::None, "same second"},
        {101, 101000100, PtsSyncAction::Sync, "second new second"},
        {102, 102000100, PtsSyncAction::None, "resting second"},
        {102, 102500000, PtsSyncAction::None, "same second"},
        {103, 103000100, PtsSyncAction::Sync, "alternate second"},
        {104, 104000100, PtsSyncAction::None, "resting second"},
        {90, 90000000, PtsSyncAction::ResetAndSync, "clock set back"},
        {91, 91000000, PtsSyncAction::None, "resting second"},
        {92, 92000000, PtsSyncAction::Sync, "forward again"},
    };
    for (const auto &s : steps)
        EXPECT_EQ(pts_sync_step(state, s.second, s.now_us), s.action) << s.why << " at " << s.second;
}

} // namespace
