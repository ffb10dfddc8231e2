// Image settings: the arithmetic of the setters as tables, the exposure preset's
// decisions against a scripted exposure level, and every setter run through the
// dispatcher against the media platform in this process, read back from the kit.
#include "venc_image.h"

#include "his_core.h"
#include "mpi_isp.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"
#include "mpp_devices.h"
#include "mpp_journal.h"
#include "sensor_imx122.h"
#include "venc_videoin.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/prctl.h>

using namespace testing_support;

namespace {

// The expected strengths equal value * 16 / 10 rounded down: 2 gives 3.2 and so 3, and 9 gives
// 14.4 and so 14. The value is limited to 0 to 10 before the conversion, so the result stays
// within 0 to 16.
TEST(ImageArithmetic, DenoiseStrengthBrightnessAndContrastWords)
{
    const int strengths[] = {1, 3, 4, 6, 8, 9, 11, 12, 14, 16};
    for (int v = 1; v <= 10; ++v)
        EXPECT_EQ(image_denoise_strength(v), strengths[v - 1]) << v;
    EXPECT_EQ(image_denoise_strength(15), 16) << "clamped to 10";
    EXPECT_EQ(image_denoise_strength(-3), 0) << "clamped to 0: off";

    // Brightness is value plus offset, capped at 100 but with no lower limit, so -20 passes
    // through. Contrast is value minus half the offset, held at 25 or more but with no upper
    // limit, so 200 passes through. With value 80 and offset 50 that makes 130, capped to 100, and
    // 80 - 25 = 55.
    struct Case {
        int value, offset, brightness, contrast;
    } const cases[] = {
        {80, 0, 80, 80}, {80, 50, 100, 55}, {10, 0, 10, 25}, {10, 50, 60, 25}, {-20, 0, -20, 25}, {200, 0, 100, 200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(image_brightness_word(c.value, c.offset), c.brightness) << c.value << " offset " << c.offset;
        EXPECT_EQ(image_contrast_word(c.value, c.offset), c.contrast) << c.value << " offset " << c.offset;
    }
}

// A preset returns true and fills three gains, or returns false to mean automatic white balance.
// The gains are compared just for the manual presets, because the false case promises nothing
// about the array.
TEST(ImageArithmetic, WhiteBalancePresetsAndBacklightTables)
{
    struct Case {
        int value;
        bool manual;
        uint16_t r, g, b;
    } const cases[] = {{1, true, 602, 374, 452}, {2, true, 304, 315, 639}, {4, true, 304, 310, 607},
                       {0, false, 0, 0, 0},     {3, false, 0, 0, 0},     {7, false, 0, 0, 0}};
    for (const Case &c : cases) {
        uint16_t gains[3] = {};
        ASSERT_EQ(image_white_balance_preset(c.value, gains), c.manual) << c.value;
        if (c.manual)
            EXPECT_EQ((std::vector<uint16_t>{gains[0], gains[1], gains[2]}), (std::vector<uint16_t>{c.r, c.g, c.b}));
    }

    // The centre block: 7 columns of rows 4, 5, 9, 10 and 9 columns of rows 6-8.
    const int centre[] = {4, 10, 15};
    // The grid has 15 * 17 = 255 cells. Tables 0 to 2 share one centre shape and differ in its
    // weight, while table 3 is flat, with a 1 in each cell.
    for (int table = 0; table <= 3; ++table) {
        uint8_t w[15][17];
        ASSERT_TRUE(image_backlight_table(table, w));
        // Counting cells that differ from 1 checks the size of the block, 4 * 7 + 3 * 9 = 55,
        // without repeating its outline. A centre weight of 1 would defeat this count.
        int weighted = 0, ones = 0;
        for (auto &row : w)
            for (uint8_t v : row)
                (v == 1 ? ones : weighted) += 1;
        EXPECT_EQ(weighted, table == 3 ? 0 : 4 * 7 + 3 * 9) << table;
        EXPECT_EQ(ones + weighted, 255);
        // These cells pin the position that the count cannot see: the narrow rows start at column
        // 5, the wide rows run from column 4 to column 12, and row 11 is already below the block.
        if (table < 3) {
            EXPECT_EQ(w[4][5], centre[table]);
            EXPECT_EQ(w[7][4], centre[table]);
            EXPECT_EQ(w[4][4], 1) << "rows 4 and 5 start at column 5";
            EXPECT_EQ(w[8][12], centre[table]);
            EXPECT_EQ(w[11][8], 1);
        }
    }
    uint8_t w[15][17];
    // Indexes on either side of 0 to 3 must be refused, since the caller passes a user's setting
    // as the table number.
    EXPECT_FALSE(image_backlight_table(4, w));
    EXPECT_FALSE(image_backlight_table(-1, w));
}

TEST(ImageArithmetic, ShutterLinesBySensor)
{
    // Line time in seconds from the two register bytes: 0x04 * 256 + 0x65 = 1125, and 1125 /
    // 39000000 is about 28.85 microseconds. A shutter of 1/30 s then holds 1155.6 lines, which is
    // rounded down to 1155.
    const double virtual_line_time = (0x04 * 256 + 0x65) / 39000000.0;
    // The value is the denominator of the shutter time, so a larger value means fewer lines. A
    // result of -1 means refused, and an accepted result is held between 1 and 65535. For example,
    // value 1 with a line time of 1e-6 s would be 1000000 lines and becomes 65535. The recognised
    // sensors in the table are given line time 0 and still convert, so they do not depend on it.
    struct Case {
        const char *name;
        int sensor, value;
        double line_time;
        int lines;
    } const cases[] = {
        {"Sony 1/30", kSensorIMX122, 30, 0, 1124},
        {"Sony 1/25", kSensorIMX122, 25, 0, 1348},
        {"IMX222 1/60", kSensorIMX222, 60, 0, 562},
        {"OV9712 1/30", kSensorOV9712, 30, 0, 808},
        {"unrecognised 1/30 from its line time", kSensorUnknown, 30, virtual_line_time, 1155},
        {"unrecognised without a line time", kSensorUnknown, 30, 0, -1},
        {"unrecognised with a failed read", kSensorUnknown, 30, -1 / 39000000.0, -1},
        {"shutter 0 divides by nothing", kSensorIMX122, 0, 0, -1},
        {"negative shutter", kSensorIMX122, -30, 0, -1},
        {"longest fits 16 bits", kSensorUnknown, 1, 1e-6, 65535},
        {"shortest is one line", kSensorIMX122, 60000, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(image_shutter_lines(c.sensor, c.value, c.line_time), c.lines) << c.name;
}

// Gains come in thousandths and leave as words in which 1024 stands for 1.0, so 2000 becomes 2048.
// The unrecognised sensor takes a logarithmic path: 10000 is 10.0, 20 dB, and 20 / 1.5 + 1 =
// 14.333, times 1024, gives 14677. Positive values under 1000 are raised to 1.0, whereas zero and
// negative values are refused.
TEST(ImageArithmetic, GainWords)
{
    struct Case {
        const char *name;
        int sensor, value;
        bool accepted;
        uint32_t word;
    } const cases[] = {
        {"1.0", kSensorIMX122, 1000, true, 1024},
        {"2.0", kSensorIMX122, 2000, true, 2048},
        {"64.0", kSensorIMX222, 64000, true, 65536},
        {"below 1.0 is 1.0", kSensorIMX122, 500, true, 1024},
        {"unrecognised sensor: 20 log10(10) / 1.5 + 1", kSensorUnknown, 10000, true, 14677},
        {"unrecognised sensor below 1.0", kSensorUnknown, 500, true, 1024},
        {"zero", kSensorIMX122, 0, false, 0},
        {"zero, unrecognised sensor", kSensorUnknown, 0, false, 0},
        {"negative", kSensorOV9712, -5, false, 0},
    };
    for (const Case &c : cases) {
        uint32_t word = 0;
        ASSERT_EQ(image_gain_word(c.sensor, c.value, word), c.accepted) << c.name;
        if (c.accepted)
            EXPECT_EQ(word, c.word) << c.name;
    }
}

// The steps form one sequence through a shared state, so their order matters. The offset comes
// above 22 and goes below 18, and the band between keeps whatever was there. Level 20 therefore
// expects 50 the first time and 0 the second.
TEST(ExposurePreset, LevelsAboveBelowAndBetweenTheThresholds)
{
    struct Step {
        double level;
        int offset;
        bool rerun;
    } const steps[] = {
        {4, 0, false},    // bright scene at start: no offset, nothing to rewrite
        {30, 50, true},   // dark: the offset comes
        {30.4, 50, false}, // a change below 0.5 changes nothing
        {20, 50, false},  // the band keeps the offset
        {23, 50, false},  // dark again: the same offset, no rewrite
        {17.9, 0, true},  // bright: the offset goes
        {20, 0, false},   // the band keeps no offset too
        {22.2, 50, true}, // just above 22 and 0.5 away
        {21.9, 50, false}, // less than 0.5 away
        {5, 0, true},
    };
    ExposurePresetState state;
    int offset = 0;
    for (const Step &s : steps) {
        // Starts as true so that a step which leaves the flag unwritten fails on the rows that
        // expect false.
        bool rerun = true;
        // The returned offset is fed into the next step, because the function needs the offset in
        // force to hold it inside the band and to tell whether a rewrite is due.
        offset = exposure_preset_step(state, s.level, offset, rerun);
        EXPECT_EQ(offset, s.offset) << "level " << s.level;
        EXPECT_EQ(rerun, s.rerun) << "level " << s.level;
    }
}

// The video input up on the media platform in this process (an OV9712, so no preset
// thread runs beside the test); each setter goes through the dispatcher.
class ImageSetters : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be set before the start below, so that files are looked up under the temporary
        // directory and the sensor type written there is the one found.
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        root_.file("/var/run/state.chk");
        write_file(root_.file("/tmp/sensorType"), "OV9712\n");
        prctl(PR_SET_NAME, "tavrind");
        imx_set_settle_delay_ms(0);
        // The sensor type, the remembered settings and the frame rate flag are global to the
        // process. They are put back before the start so that a test does not inherit what an
        // earlier one left.
        SensorType = kSensorNotRead;
        image_reset_remembered();
        IspFrameRate30 = 1;
        void *handle = nullptr;
        ::testing::internal::CaptureStdout();
        const int started = VencVideoIn_Initial(&handle, nullptr);
        ::testing::internal::GetCapturedStdout();
        // Checked after the capture has ended: a failing ASSERT returns at once, and a capture
        // left open would make the next CaptureStdout abort the test program.
        ASSERT_EQ(started, 0);
    }
    // GoogleTest also calls this when SetUp failed. The video input is released first, while the
    // temporary root and the settings it ran with are still in place.
    void TearDown() override
    {
        VencVideoIn_Release(nullptr);
        mpp::journal::enable(false);
        mpp::journal::clear();
        imx_set_settle_delay_ms(200);
        SensorType = kSensorNotRead;
        IspFrameRate30 = 1;
        image_reset_remembered();
        unsetenv("CAMERA_ROOT");
    }
    // Runs one setting; returns what it printed.
    static std::string set(int id, int value, int index = 0)
    {
        ::testing::internal::CaptureStdout();
        // The dispatcher's result is dropped here, so tests judge a setter by its printed text and
        // by what the kit reads back. Capture cannot be nested, so this helper must not be called
        // while another capture is open.
        Vencvideoin_Set_Image_Param(id, index, value);
        return ::testing::internal::GetCapturedStdout();
    }
    // Reads the record afresh on each call, so an expectation sees the kit's present state. EXPECT
    // is used because ASSERT needs a function returning void; a failed read is reported and the
    // zeroed record is returned.
    static VI_CSC_ATTR_S csc()
    {
        VI_CSC_ATTR_S c{};
        EXPECT_EQ(HI_MPI_VI_GetCSCAttr(0, &c), 0);
        return c;
    }
    static ISP_AE_ATTR_S ae()
    {
        ISP_AE_ATTR_S a{};
        EXPECT_EQ(HI_MPI_ISP_GetAEAttr(&a), 0);
        return a;
    }

    TempDir root_;
};

TEST_F(ImageSetters, ColourSpaceWordsWithRememberedValuesAndPresetOffset)
{
    set(kImageBrightness, 80);
    set(kImageContrast, 10);
    set(kImageHue, 75);
    EXPECT_EQ(csc().u32LumaVal, 80u);
    EXPECT_EQ(csc().u32ContrVal, 25u) << "contrast never below 25";
    EXPECT_EQ(csc().u32HueVal, 75u);

    // The dark-scene preset rewrites both with the remembered values.
    image_apply_preset_offset(50, true);
    EXPECT_EQ(csc().u32LumaVal, 100u) << "80 + 50 capped at 100";
    EXPECT_EQ(csc().u32ContrVal, 25u);
    set(kImageContrast, 90);
    // The setter applies the offset still in force, 90 - 50 / 2 = 65, and remembers the plain 90,
    // which returns when the offset goes to 0.
    EXPECT_EQ(csc().u32ContrVal, 65u);
    image_apply_preset_offset(0, true);
    EXPECT_EQ(csc().u32LumaVal, 80u);
    EXPECT_EQ(csc().u32ContrVal, 90u);

    // Out of the kit's range: refused by the kit, logged, the picture keeps its settings.
    EXPECT_NE(set(kImageBrightness, -20).find("Set Brightness attr fail."), std::string::npos);
    EXPECT_NE(set(kImageHue, 150).find("Set Hue attr fail."), std::string::npos);
    EXPECT_NE(set(kImageContrast, 200).find("Set Contrast attr fail."), std::string::npos);
    // The refused values passed the setters' own limits unclamped, so these reads show that the
    // kit kept the earlier words.
    EXPECT_EQ(csc().u32LumaVal, 80u);
    EXPECT_EQ(csc().u32HueVal, 75u);
    EXPECT_EQ(csc().u32ContrVal, 90u);

    // Only device 0 exists: index 1 is the kit's "Get" failure and changes nothing.
    EXPECT_NE(set(kImageBrightness, 30, 1).find("Get Brightness attr fail."), std::string::npos);
    EXPECT_EQ(csc().u32LumaVal, 80u);
}

// A dark scene through the real sensor driver: the preset's pass reads the level from the
// kit and brightens; before any setter ran, the kit's own values are the ones it offsets.
TEST_F(ImageSetters, ExposurePresetFollowsTheSceneBeforeAnySetterRan)
{
    // One state serves both passes, as the second pass has to know the level and the threshold
    // side that the first one saw.
    ExposurePresetState state;
    auto level = [] {
        ISP_EXP_INFO_S i{};
        HI_MPI_ISP_QueryExposureInfo(&i);
        // Each gain has 1024 as 1.0, so each is scaled before multiplying; the product is the
        // total gain that the preset compares with its thresholds.
        return i.u32AGain / 1024.0 * (i.u32DGain / 1024.0) * (i.u32IspDGain / 1024.0);
    };
    mpp::isp::set_scene_exposure(34000);
    // Automatic exposure reaches the new gain over several frames, so the test polls before
    // running a pass. A pass made too early would still see the old level and leave the offset
    // alone.
    ASSERT_TRUE(wait_until([&] { return level() > 22; })) << level();
    EXPECT_NEAR(level(), 34000.0 / 1122, 1.0) << "the gain the dark scene needs";
    Vencvideoin_Exposure_Pass(state);
    EXPECT_EQ(image_preset_offset(), 50);
    EXPECT_EQ(csc().u32LumaVal, 100u) << "the kit's 50 + 50";
    EXPECT_EQ(csc().u32ContrVal, 25u) << "the kit's 50 - 25";

    // 4500 / 1122 is about 4, well under the lower threshold of 18; a scene inside the band would
    // keep the offset of 50.
    mpp::isp::set_scene_exposure(4500);
    ASSERT_TRUE(wait_until([&] { return level() < 18; })) << level();
    Vencvideoin_Exposure_Pass(state);
    EXPECT_EQ(image_preset_offset(), 0);
    EXPECT_EQ(csc().u32LumaVal, 50u) << "back to the kit's value, not to the start value 0";
    EXPECT_EQ(csc().u32ContrVal, 50u);
}

TEST_F(ImageSetters, ImageColourAndSaturationSequence)
{
    set(kImageColor, 0);
    EXPECT_EQ(csc().u32SatuVal, 70u) << "colour before any saturation writes 70";
    set(kImageColor, 1);
    EXPECT_EQ(csc().u32SatuVal, 0u) << "black and white";
    set(kImageSaturation, 60);
    EXPECT_EQ(csc().u32SatuVal, 0u) << "still black and white";
    // The value has to be remembered even though the picture stays at 0, or the return to colour
    // below would write 70 instead of 60.
    EXPECT_EQ(image_remembered().saturation, 60);
    set(kImageColor, 0);
    EXPECT_EQ(csc().u32SatuVal, 60u) << "colour brings the remembered value back";
}

TEST_F(ImageSetters, VpssNoiseReductionStrength)
{
    struct Case {
        int value;
        bool on;
        HI_U32 strength; // when on
    } const cases[] = {{5, true, 8}, {15, true, 16}, {-3, false, 0}, {1, true, 1}, {0, false, 0}};
    // The cases go on, off, on and off again, so switching noise reduction back on after a disable
    // is covered too. Strengths are read just for the enabled cases.
    for (const Case &c : cases) {
        const std::string out = set(kImageDeNoiseStrength, c.value);
        VPSS_GRP_ATTR_S group{};
        ASSERT_EQ(HI_MPI_VPSS_GetGrpAttr(0, &group), 0);
        EXPECT_EQ(group.bNrEn, c.on ? HI_TRUE : HI_FALSE) << c.value;
        if (c.on) {
            VPSS_CHN_NR_PARAM_S nr{};
            ASSERT_EQ(HI_MPI_VPSS_GetChnNrParam(0, 0, &nr), 0);
            EXPECT_EQ(nr.u32SfStrength, c.strength) << c.value;
            EXPECT_EQ(nr.u32TfStrength, c.strength) << c.value;
            EXPECT_NE(out.find("VPSS #0 ChnNrParam: u32SfStrength=" + std::to_string(c.strength)), std::string::npos);
        } else {
            EXPECT_NE(out.find("VPSS #0 ChnNr Disabled"), std::string::npos);
        }
    }
    // A failed read of the parameters writes nothing.
    mpp::journal::fail_call("HI_MPI_VPSS_GetChnNrParam", 1, -1);
    mpp::journal::enable(true);
    mpp::journal::clear();
    set(kImageDeNoiseStrength, 3);
    for (const std::string &call : mpp::journal::entries())
        EXPECT_EQ(call.find("HI_MPI_VPSS_SetChnNrParam"), std::string::npos) << "written after a failed read";
    // Faults are cleared before the test's own read, which uses the same kit call and must not be
    // the one that fails.
    mpp::journal::clear_faults();
    VPSS_CHN_NR_PARAM_S nr{};
    ASSERT_EQ(HI_MPI_VPSS_GetChnNrParam(0, 0, &nr), 0);
    EXPECT_EQ(nr.u32SfStrength, 1u);
}

TEST_F(ImageSetters, MirrorFlipAndSettingsWithoutASetter)
{
    set(kImageMirror, 1);
    set(kImageFlip, 1);
    VI_CHN_ATTR_S chn{};
    ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &chn), 0);
    EXPECT_EQ(chn.bMirror, HI_TRUE);
    EXPECT_EQ(chn.bFlip, HI_TRUE);
    EXPECT_NE(set(kImageMirror, 0, 2).find("Get channel2 attr fail. ret="), std::string::npos);

    mpp::journal::enable(true);
    mpp::journal::clear();
    // The dispatcher reports success for ids it has no setter for, both inside and outside the
    // range of known ids, so callers cannot use its result to detect an unknown setting.
    for (int id : {2, -1, 22, 1000})
        EXPECT_EQ(Vencvideoin_Set_Image_Param(id, 0, 1), 0);
    EXPECT_TRUE(mpp::journal::entries().empty()) << "ids without a setter call nothing";
}

TEST_F(ImageSetters, IspRecords)
{
    set(kImageSharpness, 300);
    ISP_SHARPEN_ATTR_S sharpen{};
    ASSERT_EQ(HI_MPI_ISP_GetSharpenAttr(&sharpen), 0);
    EXPECT_EQ(sharpen.bEnable, HI_TRUE);
    EXPECT_EQ(sharpen.bManualEnable, HI_TRUE);
    // Cutting 300 to 8 bits would give 44, and the 256 used for noise reduction below would give
    // 0, so both inputs tell a clamp from a truncation.
    EXPECT_EQ(sharpen.u8StrengthTarget, 255) << "clamped, not the low 8 bits";

    ISP_DENOISE_ATTR_S nr{};
    set(kImageDeNoiseMode, 1);
    set(kImageDeNoise, 256);
    ASSERT_EQ(HI_MPI_ISP_GetDenoiseAttr(&nr), 0);
    EXPECT_EQ(nr.bEnable, HI_TRUE);
    EXPECT_EQ(nr.bManualEnable, HI_TRUE);
    EXPECT_EQ(nr.u8ThreshTarget, 255);
    // The thresholds are wiped so that the later comparison proves that mode 0 writes its table,
    // rather than finding values that were already there.
    std::memset(nr.au8SnrThresh, 0, sizeof nr.au8SnrThresh);
    ASSERT_EQ(HI_MPI_ISP_SetDenoiseAttr(&nr), 0);
    set(kImageDeNoiseMode, 0);
    ASSERT_EQ(HI_MPI_ISP_GetDenoiseAttr(&nr), 0);
    EXPECT_EQ(nr.bManualEnable, HI_FALSE);
    const uint8_t automatic[8] = {6, 8, 11, 34, 40, 50, 70, 84};
    EXPECT_EQ(std::memcmp(nr.au8SnrThresh, automatic, 8), 0);
    set(kImageDeNoiseMode, 2);
    set(kImageDeNoiseMode, 9);
    ASSERT_EQ(HI_MPI_ISP_GetDenoiseAttr(&nr), 0);
    EXPECT_EQ(nr.bEnable, HI_FALSE) << "mode 2 is off, 9 leaves it";

    ISP_DRC_ATTR_S drc{};
    set(kImageWDR, 200);
    set(kImageWDRMode, 1);
    ASSERT_EQ(HI_MPI_ISP_GetDRCAttr(&drc), 0);
    // The strength was set before the mode, so this also checks that switching to manual keeps it.
    EXPECT_EQ(drc.u32StrengthTarget, 200u);
    EXPECT_EQ(drc.bDRCEnable, HI_TRUE);
    EXPECT_EQ(drc.bDRCManualEnable, HI_TRUE);
    set(kImageWDRMode, 0);
    ASSERT_EQ(HI_MPI_ISP_GetDRCAttr(&drc), 0);
    EXPECT_EQ(drc.bDRCManualEnable, HI_FALSE);

    struct Wb {
        int value;
        HI_U32 type;
        // Manual and automatic values alternate, so each step has to change the type and cannot
        // pass on what the previous step left. Values without a preset, such as 3 and 7, select
        // automatic.
        HI_U16 r;
    } const wbs[] = {{1, 1, 602}, {3, 0, 0}, {2, 1, 304}, {0, 0, 0}, {4, 1, 304}, {7, 0, 0}};
    for (const Wb &w : wbs) {
        set(kImageWhiteBalance, w.value);
        // 9 is neither of the expected types, so a getter that succeeds without writing its output
        // is caught.
        HI_U32 type = 9;
        ASSERT_EQ(HI_MPI_ISP_GetWBType(&type), 0);
        EXPECT_EQ(type, w.type) << w.value;
        if (w.type == 1) {
            ISP_MWB_ATTR_S mwb{};
            ASSERT_EQ(HI_MPI_ISP_GetMWBAttr(&mwb), 0);
            EXPECT_EQ(mwb.u16Rgain, w.r) << w.value;
        } else {
            ISP_AWB_ATTR_S awb{};
            ASSERT_EQ(HI_MPI_ISP_GetAWBAttr(&awb), 0);
            EXPECT_EQ(awb.u8Speed, 25);
        }
    }
}

TEST_F(ImageSetters, ExposureGainShutterAndMainsFrequency)
{
    set(kImageEV, 999);
    EXPECT_EQ(ae().u8ExpCompensation, 255) << "EV 999 acts as 255";
    set(kImageEV, 64);
    EXPECT_EQ(ae().u8ExpCompensation, 64);
    // Assigning the type changes which conversion the setters choose; the media platform is not
    // started again. The settings below build on each other, so their order is part of the test.
    SensorType = kSensorIMX222;
    set(kImageEV, 128);
    EXPECT_EQ(ae().u8ExpCompensation, 112) << "IMX222 scales by 112 / 128";

    set(kImageBacklightCompensation, 2);
    EXPECT_EQ(ae().u8Weight[7][8], 15);
    const ISP_AE_ATTR_S before = ae();
    set(kImageBacklightCompensation, 4);
    const ISP_AE_ATTR_S after = ae();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "4 writes the attributes back unchanged";

    SensorType = kSensorIMX122;
    set(kImageShutterSpeedMax, 30);
    EXPECT_EQ(ae().u16ExpTimeMax, 1124);
    // The longest shutter also selects the exposure mode: 30 gives mode 1 and 25 gives mode 0.
    EXPECT_EQ(ae().enAEMode, 1u);
    set(kImageShutterSpeedMax, 25);
    EXPECT_EQ(ae().u16ExpTimeMax, 1348);
    EXPECT_EQ(ae().enAEMode, 0u);
    set(kImageShutterSpeedMin, 1000);
    EXPECT_EQ(ae().u16ExpTimeMin, 33);
    EXPECT_NE(set(kImageShutterSpeedMax, 0).find("refused"), std::string::npos);
    EXPECT_EQ(ae().u16ExpTimeMax, 1348) << "shutter 0 changes nothing";
    SensorType = kSensorUnknown; // line time from the virtual sensor's registers 0x7A, 0x7B
    set(kImageShutterSpeedMax, 30);
    EXPECT_EQ(ae().u16ExpTimeMax, 1155);
    // The printed block reflects the earlier steps: 1155 lines and mode 1 from the last shutter
    // setting, and compensation 112 from the EV set as IMX222.
    const std::string status = set(kImageISPStatus, 0);
    EXPECT_NE(status.find("===== ISP Status Start =====\n<<<<< AE Attribute\nenAEMode=1\nu16ExpTimeMax=1155\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("u8ExpCompensation=112\n"), std::string::npos);
    EXPECT_EQ(status.find("## "), std::string::npos) << "the block has no log prefix";

    // A recognised sensor is needed for the linear gain, where 2000 gives 2048; the logarithmic
    // path would give 5134.
    SensorType = kSensorIMX122;
    // Manual exposure is forced first so that the check for type 0 shows the gain setter switching
    // back to automatic.
    ASSERT_EQ(HI_MPI_ISP_SetExposureType(OP_TYPE_MANUAL), 0);
    set(kImageGain, 2000);
    HI_U32 type = 9;
    ASSERT_EQ(HI_MPI_ISP_GetExposureType(&type), 0);
    EXPECT_EQ(type, 0u) << "gain is a ceiling of automatic exposure";
    ISP_ME_ATTR_EX_S me{};
    ASSERT_EQ(HI_MPI_ISP_GetMEAttrEx(&me), 0);
    EXPECT_EQ(me.u32SysGain, 2048u);
    EXPECT_NE(set(kImageGain, 0).find("refused"), std::string::npos);
    ASSERT_EQ(HI_MPI_ISP_GetMEAttrEx(&me), 0);
    EXPECT_EQ(me.u32SysGain, 2048u);

    // The mains frequency drives three things together: the frame rate, the shared frame rate flag
    // and the flicker frequency. 50 gives 25 frames per second and flag 0, 60 gives 30 and flag 1,
    // and testing both directions shows that the flag is also set back.
    ISP_IMAGE_ATTR_S image{};
    set(kImageDetectedType, 50);
    ASSERT_EQ(HI_MPI_ISP_GetImageAttr(&image), 0);
    EXPECT_EQ(image.u16FrameRate, 25);
    EXPECT_EQ(IspFrameRate30.load(), 0);
    ISP_ANTIFLICKER_S flicker{};
    ASSERT_EQ(HI_MPI_ISP_GetAntiFlickerAttr(&flicker), 0);
    EXPECT_EQ(flicker.u8Frequency, 50);
    EXPECT_EQ(flicker.bEnable, HI_TRUE);
    set(kImageDetectedType, 60);
    ASSERT_EQ(HI_MPI_ISP_GetImageAttr(&image), 0);
    EXPECT_EQ(image.u16FrameRate, 30);
    EXPECT_EQ(IspFrameRate30.load(), 1);
}

} // namespace
