// The Sony sensor driver: its start-up register set read back from the virtual sensor's
// register file, the gain tables, and the arithmetic of the exposure slots.
#include "sensor_imx122.h"

#include "mpp_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

// Tests an image sensor driver without hardware, from start-up register writes down to tuning
// tables and the callback table. The fixture-based tests call the driver, then inspect a virtual
// serial bus that keeps both the ordered list of writes and the resulting register file. That bus
// and the driver's settle delay outlive a single test, so the fixture resets them around each one.
// The remaining tests need no bus: they fill in gain or exposure structures, run the driver's
// arithmetic on them and compare both the return value and the fields it updates.
class SensorBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drops the writes logged by the previous test, since the start-up test checks exact
        // positions and the total count. The zero settle delay keeps loading the register set from
        // waiting.
        mpp::sensor_bus::clear();
        mpp::sensor_bus::set_device_present(true, true);
        imx_set_settle_delay_ms(0);
    }
    void TearDown() override
    {
        // A test may have taken the port away, and that state is not tied to the fixture object,
        // so the port and the 200 ms delay are put back here for whatever runs next.
        mpp::sensor_bus::set_device_present(true, true);
        imx_set_settle_delay_ms(200);
    }
    // Packs a write the way the bus log stores it: register high byte, register low byte, value.
    // Register 0x205 with 0x65 becomes 0x020565, so shifting right by 8 and masking with 0xFFF
    // gives the register back. The value must fit in 8 bits or it would spill into the register
    // bits.
    static uint32_t word(unsigned reg, unsigned value) { return (reg >> 8) << 16 | (reg & 0xFF) << 8 | value; }
};

TEST_F(SensorBus, StartupSetIsWrittenInOrderAndCoversEveryRegister)
{
    imx_load_register_set();
    const std::vector<uint32_t> writes = mpp::sensor_bus::ssp_writes();
    // The count follows from the coverage checked below: 512 registers from 0x200 to 0x3FF, plus a
    // second write of 0x200 (standby on, then off) and a second one of 0x23B. Together with those
    // checks it means every other register is written exactly once.
    ASSERT_EQ(writes.size(), 514u);
    EXPECT_EQ(writes.front(), word(0x200, 0x31)) << "standby first";
    EXPECT_EQ(writes.back(), word(0x200, 0x30)) << "standby released last";
    EXPECT_EQ(writes[1], word(0x211, 0x00));
    EXPECT_EQ(writes[24], word(0x205, 0x65)) << "frame length low byte in the head";
    EXPECT_EQ(writes[28], word(0x23B, 0xE0)) << "last register of the head";
    EXPECT_EQ(writes[29], word(0x22C, 0x00)) << "the sweep starts with 0x22C";

    std::set<unsigned> written;
    int repeated_23b = 0;
    for (uint32_t w : writes) {
        written.insert((w >> 8) & 0xFFF);
        repeated_23b += ((w >> 8) & 0xFFF) == 0x23B;
    }
    for (unsigned reg = 0x200; reg <= 0x3FF; ++reg)
        EXPECT_TRUE(written.count(reg)) << std::hex << "register 0x" << reg << " never written";
    EXPECT_EQ(repeated_23b, 2) << "0x23B is written again in its place in the sweep";

    // The register file after the set: frame length 1125, integration setting and gain 0,
    // and the sweep's calibration values.
    struct {
        unsigned reg, value;
    } const expected[] = {{0x205, 0x65}, {0x206, 0x04}, {0x203, 0x4C}, {0x204, 0x04}, {0x208, 0}, {0x209, 0},
                          {0x21E, 0},    {0x213, 0x40}, {0x21A, 0xC9}, {0x21B, 0x04}, {0x2C4, 1}, {0x2CB, 8},
                          {0x307, 0xFA}, {0x309, 0x41}, {0x200, 0x30}, {0x23B, 0xE0}};
    // The register file holds the last value written, so 0x200 reads 0x30 from the final write,
    // not the 0x31 that opened the set. Frame length is split low byte first: 0x65 and 0x04 make
    // 0x0465, which is 1125.
    for (const auto &e : expected)
        EXPECT_EQ(mpp::sensor_bus::ssp_register(e.reg), e.value) << std::hex << "register 0x" << e.reg;
}

TEST_F(SensorBus, MissingPortLosesTheWritesButTheSetCompletes)
{
    mpp::sensor_bus::set_device_present(false, true);
    // This write comes before the capture starts, so the error text found in the captured output
    // must come from loading the set itself. The closing OK line is printed even though no write
    // arrived, so it does not prove that the sensor was configured.
    EXPECT_EQ(imx_spi_write(0x205, 0x12), -1);
    ::testing::internal::CaptureStdout();
    imx_load_register_set();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(mpp::sensor_bus::ssp_writes().empty());
    EXPECT_NE(out.find("Open /dev/ssp error!"), std::string::npos);
    EXPECT_NE(out.find("-------Sony IMX122 Sensor Initial OK!-------"), std::string::npos);
}

TEST_F(SensorBus, DirectWritesOfFrameRateAndCalibration)
{
    ISP_SNS_EXPOSURE_S *e = imx_get_exposure_defaults(0);
    struct Case {
        const char *name;
        void (*act)(ISP_SNS_EXPOSURE_S *);
        unsigned low, high, nominal;
    } const cases[] = {
        {"25 fps", [](ISP_SNS_EXPOSURE_S *x) { imx_set_frame_rate(x, 25); }, 0x46, 0x05, 1350},
        {"30 fps", [](ISP_SNS_EXPOSURE_S *x) { imx_set_frame_rate(x, 30); }, 0x65, 0x04, 1125},
        {"15 fps changes nothing", [](ISP_SNS_EXPOSURE_S *x) { imx_set_frame_rate(x, 15); }, 0x65, 0x04, 1125},
        {"calibration start", [](ISP_SNS_EXPOSURE_S *) { imx_set_calibration_frame(1); }, 0xF2, 0x2B, 1125},
        {"calibration end", [](ISP_SNS_EXPOSURE_S *) { imx_set_calibration_frame(0); }, 0x65, 0x04, 1125},
    };
    // The rows share one structure and one register file, so their order matters: 15 fps is
    // expected to leave what the 30 fps row set. At 25 fps the frame grows to 1125 * 30 / 25 =
    // 1350 lines, or 0x0546. Calibration writes 0x2BF2, which is 11250 or ten times 1125, while
    // the nominal length in the structure stays at 1125.
    for (const Case &c : cases) {
        c.act(e);
        EXPECT_EQ(mpp::sensor_bus::ssp_register(0x205), c.low) << c.name;
        EXPECT_EQ(mpp::sensor_bus::ssp_register(0x206), c.high) << c.name;
        EXPECT_EQ(e->u16FullLinesStd, c.nominal) << c.name;
    }
    // Fifteen times the nominal 1125 lines; the untouched default tested further down is one less,
    // 16874.
    EXPECT_EQ(e->u16FullLinesLimit, 16875);
    e->u16FullLines = 0x1234;
    imx_write_frame_length(e);
    EXPECT_EQ(mpp::sensor_bus::ssp_register(0x205), 0x34);
    EXPECT_EQ(mpp::sensor_bus::ssp_register(0x206), 0x12);
}

TEST(SensorGainTables, EveryEntryIsTheGainOfItsSteps)
{
    // Gains are fixed point with 1024 as 1.0, in steps of 0.3 dB. Step 80 is 24 dB, a factor of
    // 15.849, which rounds to 16229. The digital table repeats the start of the analog one and
    // ends at step 60, 18 dB, with 8134.
    for (int k = 0; k < kImxAnalogSteps; ++k)
        EXPECT_EQ(imx_analog_gain_table[k], std::lround(1024 * std::pow(10.0, 0.3 * k / 20))) << "analog " << k;
    for (int k = 0; k < kImxDigitalSteps; ++k)
        EXPECT_EQ(imx_digital_gain_table[k], imx_analog_gain_table[k]) << "digital " << k;
    EXPECT_EQ(imx_analog_gain_table.back(), 16229u);
    EXPECT_EQ(imx_digital_gain_table.back(), 8134u);
}

ISP_SNS_GAIN_S fresh_gain(uint32_t analog_limit, uint32_t digital_limit)
{
    // Copies the defaults by value, so the limits and results of one case cannot leak into the
    // next.
    ISP_SNS_GAIN_S g = *imx_get_gain_defaults(0);
    g.u32AGainLimit = analog_limit;
    g.u32DGainLimit = digital_limit;
    return g;
}

// One row of a gain split: exposure over base is the gain wanted, limit caps it, and index, gain
// and rest are the expected results. Gains and limits count 1024 as 1.0; rest is the exposure left
// after the gain is taken out.
struct SplitCase {
    const char *name;
    uint32_t exposure, base, limit;
    uint32_t index, gain, rest;
};

TEST(SensorGainSplit, AnalogTable)
{
    // The index is the first table entry not below the wanted gain: 2048 lies above entry 20
    // (2043), hence 21. Index 81 is one past the last entry, so it must not be used to read the
    // table. The expected gain is worked back from the rounded rest: 5000 * 1024 / 16229 gives
    // 315, and 5000 * 1024 / 315 gives 16253, slightly above the limit.
    const SplitCase cases[] = {
        {"no gain needed", 1000, 1000, 65535, 0, 1024, 1000},
        {"30 dB wanted is clamped to 24 dB, no table entry is high enough", 31623, 1000, 65535, 81, 16231, 1995},
        {"6 dB within the limit", 2000, 1000, 65535, 21, 2048, 1000},
        {"limit 0 takes gain 1.0 instead of dividing by 0", 4000, 1000, 0, 0, 1024, 4000},
        {"base 0 is taken as 1", 5000, 0, 16229, 80, 16253, 315},
        {"halved exposure shifted by the analog shift stays exact in 64 bits", 0x1000000, 0x100000, 65535, 81, 16229,
         264647u << 2},
        {"no exposure", 0, 1000, 65535, 0, 1024, 0},
    };
    for (const SplitCase &c : cases) {
        ISP_SNS_GAIN_S g = fresh_gain(c.limit, 0);
        EXPECT_EQ(imx_split_analog_gain(&g, c.exposure, c.base), c.rest) << c.name;
        EXPECT_EQ(g.u32AGainIndex, c.index) << c.name;
        EXPECT_EQ(g.u32AGain, c.gain) << c.name;
    }
}

TEST(SensorGainSplit, DigitalTableAndIspGain)
{
    // ISP gain counts 16 as 1.0 and stops at 64. For exposure 9000 the wanted 9216 over 8134 is
    // 1.13, times 16 gives 18. The rest equals the base in every row, with base 0 taken as 1, even
    // for exposure 100000, where both gains together reach only about 32 of the 100 times wanted.
    struct Case {
        SplitCase split;
        uint32_t isp_gain;
    } const cases[] = {
        {{"no gain needed", 1000, 1000, 8134, 0, 1024, 1000}, 16},
        {{"beyond 18 dB the ISP gain takes the rest, up to its maximum", 100000, 1000, 8134, 60, 8134, 1000}, 64},
        {{"a little ISP gain", 9000, 1000, 8134, 60, 8134, 1000}, 18},
        {{"limit 0 and base 0 divide by nothing", 5000, 0, 0, 0, 1024, 1}, 64},
    };
    for (const Case &c : cases) {
        ISP_SNS_GAIN_S g = fresh_gain(0, c.split.limit);
        EXPECT_EQ(imx_split_digital_gain(&g, c.split.exposure, c.split.base), c.split.rest) << c.split.name;
        EXPECT_EQ(g.u32DGainIndex, c.split.index) << c.split.name;
        EXPECT_EQ(g.u32DGain, c.split.gain) << c.split.name;
        EXPECT_EQ(g.u32IspDGain, c.isp_gain) << c.split.name;
    }
}

TEST(SensorGainSplit, TotalGainAndDecibels)
{
    // The total is in hundredths, so 100 means 1.0. The third row multiplies to about 8.4 billion
    // before scaling, which needs 64 bits; dividing by 1024 * 1024 * 16 gives 503.56, hence 50356.
    // With all gains 0 the product counts as 1 and scales down to 0.
    struct Case {
        const char *name;
        uint32_t analog, digital, isp;
        uint32_t total;
    } const cases[] = {
        {"unity", 1024, 1024, 16, 100},
        {"zero gains count as 1", 0, 0, 0, 0},
        {"24 dB x 18 dB x 4 overflows 32 bits in the product", 16229, 8134, 64, 50356},
        {"6 dB", 2048, 1024, 16, 200},
    };
    for (const Case &c : cases) {
        ISP_SNS_GAIN_S g = fresh_gain(0, 0);
        g.u32AGain = c.analog;
        g.u32DGain = c.digital;
        g.u32IspDGain = c.isp;
        EXPECT_EQ(imx_total_gain(&g), c.total) << c.name;
        EXPECT_EQ(g.u32TotalGain, c.total) << c.name;
    }
    ISP_SNS_GAIN_S g = fresh_gain(0, 0);
    // Decibels come from the index in 0.3 dB steps: 80 gives 24, and 61, one past the last digital
    // entry, gives 18.3, reported as 18.
    g.u32AGainIndex = 80;
    g.u32DGainIndex = 61;
    EXPECT_EQ(imx_analog_gain_db(&g), 24);
    EXPECT_EQ(imx_digital_gain_db(&g), 18);
}

TEST(SensorExposure, IntegrationTimeClamp)
{
    struct Case {
        const char *name;
        uint16_t frame_length;
        uint32_t integration, expected;
        uint16_t lines_over;
    } const cases[] = {
        {"1125 lines in a 1125-line frame give 1122", 1125, 1125, 1122, 0},
        {"below the limit unchanged", 1125, 500, 500, 0},
        {"longer frame", 2250, 3000, 2247, 1125},
        {"a frame shorter than 3 lines does not wrap", 2, 10, 0, 0xFFFF - 1122},
    };
    for (const Case &c : cases) {
        ISP_SNS_EXPOSURE_S *e = imx_get_exposure_defaults(0);
        e->u16FullLines = c.frame_length;
        e->u32IntTime = c.integration;
        EXPECT_EQ(imx_clamp_integration_time(e), c.expected) << c.name;
        EXPECT_EQ(e->u16LinesOver, c.lines_over) << c.name;
    }
}

TEST(SensorExposure, DefaultsAndImageModes)
{
    // Earlier tests wrote through the pointer this call returns, so the values below rely on each
    // call handing out fresh defaults.
    ISP_SNS_EXPOSURE_S *e = imx_get_exposure_defaults(0);
    EXPECT_EQ(e->u16LinesOver, 1125);
    EXPECT_EQ(e->u16FullLines, 1125);
    EXPECT_EQ(e->u16MaxIntTime, 1123);
    EXPECT_EQ(e->u16FullLinesLimit, 16874);
    ISP_SNS_GAIN_S *g = imx_get_gain_defaults(0);
    EXPECT_EQ(g->u32IspDGain, 16u);
    EXPECT_EQ(g->u32AGainMax, 16229u);
    EXPECT_EQ(g->u32DGainMax, 8134u);
    EXPECT_EQ(g->u8IspDGainShift, 4);
    EXPECT_EQ(imx_set_image_mode(0), 0);
    EXPECT_EQ(imx_set_image_mode(1), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(imx_set_image_mode(2), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "NOT support this mode!\n");
}

TEST(SensorTuning, TablesBeginWithTheCalibrationAndRefuseNull)
{
    ISP_CMOS_DEFAULT_S def;
    ASSERT_EQ(imx_get_isp_default(&def), 0);
    EXPECT_EQ(std::vector<uint8_t>(def.au8Data, def.au8Data + 4), (std::vector<uint8_t>{100, 25, 246, 1}));
    ISP_CMOS_AGC_TABLE_S agc;
    ASSERT_EQ(imx_get_agc_table(&agc), 0);
    EXPECT_EQ(agc.au8Data[0], 136);
    EXPECT_EQ(agc.au8Data[7], 96);
    ISP_CMOS_NOISE_TABLE_S noise;
    ASSERT_EQ(imx_get_noise_table(&noise), 0);
    EXPECT_EQ(noise.au8Data[6], 0);
    EXPECT_EQ(noise.au8Data[7], 1);
    EXPECT_EQ(noise.au8Data[8], 9);
    for (std::size_t i = 1; i < sizeof noise.au8Data; ++i)
        EXPECT_GE(noise.au8Data[i], noise.au8Data[i - 1]) << "rising curve at " << i;
    ISP_CMOS_DEMOSAIC_S demosaic;
    ASSERT_EQ(imx_get_demosaic(&demosaic), 0);
    EXPECT_EQ(demosaic.au8Data[0], 245);
    ISP_CMOS_SHADING_TABLE_S shading;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(imx_get_shading_table(&shading), 0);
    ::testing::internal::GetCapturedStdout();
    // Reads the table as 16-bit values, low byte first: bytes 0xA6 and 0x03 make 934.
    auto u16 = [&](int i) { return shading.au8Data[2 * i] | shading.au8Data[2 * i + 1] << 8; };
    EXPECT_EQ(u16(0), 934);
    EXPECT_EQ(u16(5), 414);
    EXPECT_EQ(u16(6), 4096);
    EXPECT_EQ(u16(7), 4242);

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(imx_get_isp_default(nullptr), -1);
    EXPECT_EQ(imx_get_shading_table(nullptr), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("null pointer when get isp default value!"), std::string::npos);
    EXPECT_NE(out.find("null pointer when get isp shading table value!"), std::string::npos);
}

TEST(SensorCallbackTable, SlotsAreWhereTheIspLooksForThem)
{
    // Slots with matching signatures, such as the analog and digital split, could be swapped and
    // still compile, so the addresses are compared. The slots expected to be null, the gamma table
    // among them, have no driver function behind them, so a caller has to check before calling.
    const ISP_SENSOR_EXP_FUNC_S &t = imx_callback_table;
    EXPECT_EQ(t.pfn_get_exposure_defaults, &imx_get_exposure_defaults);
    EXPECT_EQ(t.pfn_split_analog_gain, &imx_split_analog_gain);
    EXPECT_EQ(t.pfn_total_gain, &imx_total_gain);
    EXPECT_EQ(t.pfn_get_isp_default, &imx_get_isp_default);
    EXPECT_EQ(t.pfn_get_shading_table, &imx_get_shading_table);
    EXPECT_EQ(t.pfn_reserved4, nullptr);
    EXPECT_EQ(t.pfn_reserved13, nullptr);
    EXPECT_EQ(t.pfn_reserved16, nullptr);
    EXPECT_EQ(t.pfn_get_gamma_table, nullptr);
}

} // namespace
