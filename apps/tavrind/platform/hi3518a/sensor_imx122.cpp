/*
 * Connects an image sensor to the ISP's exposure control. Startup loads the registers directly
 * over SPI, while integration time and gain are queued through the ISP. The two split functions
 * divide a wanted exposure into analog gain, digital gain and remaining exposure, and leave table
 * indices in the gain record that imx_update_gains later adds up into one register value. Fixed
 * tuning blocks are built at compile time and copied out on request. The ISP reaches all this
 * through imx_callback_table, which sensor_register_callback hands over.
 */
#include "sensor_imx122.h"

#include "camera_root.h"
#include "mpp_devices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <thread>

// Gains in fixed point with 1024 as 1.0, rising 0.3 dB per entry: entry 20 is 6 dB, or 2043. The
// values must ascend, because gain_index takes the first one that is large enough.
const std::array<uint32_t, kImxAnalogSteps> imx_analog_gain_table = {
    1024,  1060,  1097,  1136,  1176,  1217,  1260,  1304,  1350,  1397,  1446,  1497,  1550,  1604,
    1661,  1719,  1780,  1842,  1907,  1974,  2043,  2115,  2189,  2266,  2346,  2428,  2514,  2602,
    2693,  2788,  2886,  2987,  3092,  3201,  3314,  3430,  3551,  3675,  3805,  3938,  4077,  4220,
    4368,  4522,  4681,  4845,  5015,  5192,  5374,  5563,  5758,  5961,  6170,  6387,  6611,  6844,
    7084,  7333,  7591,  7858,  8134,  8420,  8716,  9022,  9339,  9667,  10007, 10359, 10723, 11099,
    11489, 11893, 12311, 12744, 13192, 13655, 14135, 14632, 15146, 15678, 16229};

// The same curve as the analog table, ending at entry 60. The last indices of both tables, 80 and
// 60, add up to kMaxGainSteps.
const std::array<uint32_t, kImxDigitalSteps> imx_digital_gain_table = {
    1024, 1060, 1097, 1136, 1176, 1217, 1260, 1304, 1350, 1397, 1446, 1497, 1550, 1604, 1661, 1719,
    1780, 1842, 1907, 1974, 2043, 2115, 2189, 2266, 2346, 2428, 2514, 2602, 2693, 2788, 2886, 2987,
    3092, 3201, 3314, 3430, 3551, 3675, 3805, 3938, 4077, 4220, 4368, 4522, 4681, 4845, 5015, 5192,
    5374, 5563, 5758, 5961, 6170, 6387, 6611, 6844, 7084, 7333, 7591, 7858, 8134};

namespace {

// This and kDigitalGainMax must equal the last entry of their tables.
constexpr uint32_t kAnalogGainMax = 16229; // 24 dB
constexpr uint32_t kDigitalGainMax = 8134; // 18 dB
constexpr uint32_t kGainOne = 1024;
constexpr uint32_t kMaxGainSteps = 140;    // 42 dB in 0.3 dB steps

// The high byte of reg is the register bank and the low byte the address within it, as
// imx_spi_write splits them.
struct RegisterValue {
    uint16_t reg;
    uint8_t value;
};

// Written first, in this order: frame length 1125 lines (0x0465), integration setting 0,
// gain 0.
constexpr RegisterValue kStartupHead[] = {
    {0x211, 0x00}, {0x22D, 0x40}, {0x202, 0x0F}, {0x216, 0x3C}, {0x217, 0x00}, {0x214, 0x00}, {0x215, 0x00},
    {0x218, 0xC0}, {0x219, 0x07}, {0x2CE, 0x16}, {0x2CF, 0x82}, {0x2D0, 0x00}, {0x29A, 0x26}, {0x29B, 0x02},
    {0x212, 0x82}, {0x20F, 0x00}, {0x20D, 0x00}, {0x208, 0x00}, {0x209, 0x00}, {0x21E, 0x00}, {0x220, 0xF0},
    {0x221, 0x00}, {0x222, 0x40}, {0x205, 0x65}, {0x206, 0x04}, {0x203, 0x4C}, {0x204, 0x04}, {0x23B, 0xE0},
};

// Non-zero values of the sweep over the remaining registers; every other register of the
// sweep is cleared.
constexpr RegisterValue kSweepValues[] = {
    {0x213, 0x40}, {0x21A, 0xC9}, {0x21B, 0x04}, {0x21F, 0x31}, {0x2C4, 0x01}, {0x2C5, 0x02}, {0x2C6, 0x03},
    {0x2C7, 0x04}, {0x2C8, 0x05}, {0x2C9, 0x06}, {0x2CA, 0x07}, {0x2CB, 0x08}, {0x307, 0xFA}, {0x308, 0xFA},
    {0x309, 0x41},
};

constexpr uint16_t kRepeatedRegister = 0x23B;

const RegisterValue *find(const RegisterValue *begin, const RegisterValue *end, uint32_t reg)
{
    const RegisterValue *it = std::find_if(begin, end, [&](const RegisterValue &r) { return r.reg == reg; });
    return it == end ? nullptr : it;
}

// Atomic so that it can be changed while another thread loads the registers.
std::atomic<int> settle_delay_ms{200};

// The default getters return pointers to these two records, so they need static storage and there
// is only one of each.
ISP_SNS_EXPOSURE_S exposure_record;
ISP_SNS_GAIN_S gain_record;

// A queued write of one bank-0x02 register, applied by the ISP at a frame boundary.
void queue_register(uint32_t address, uint32_t data)
{
    // Addresses here lack the bank: 0x08 is the register that the startup list calls 0x208. Only
    // the low 8 bits of data are sent, so wider values need two calls.
    const ISP_SNS_REG_UPDATE_S update{0, 2, 1, address, 1, data & 0xFF, 1};
    HI_MPI_ISP_QueueSensorRegWrite(&update);
}

uint32_t saturate32(uint64_t value)
{
    return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The shift is capped at 31 because a shift of 64 or more would be undefined.
uint64_t one_shifted(unsigned shift) { return uint64_t{1} << std::min(shift, 31u); }

// Index of the first table entry >= wanted; the table's size when none is.
template <std::size_t N>
uint32_t gain_index(const std::array<uint32_t, N> &table, uint64_t wanted)
{
    // Rounds up to the next step: 1100 lies between 1097 and 1136 and yields index 3.
    auto it = std::find_if(table.begin(), table.end(), [&](uint32_t g) { return g >= wanted; });
    return static_cast<uint32_t>(it - table.begin());
}

// What both gain splits share: the exposure E relative to base B is split into a gain in
// [1.0, limit] (table index and fixed-point value) and the exposure R that is left.
struct GainSplit {
    uint64_t rest;     // R, before undoing the halvings
    uint64_t base;     // B after the halvings, at least 1
    unsigned halvings;
    uint32_t index;
    uint32_t gain;     // fixed point with `shift`
};

// With exposure 3000, base 1000 and a high enough limit, wanted is 3072. The index becomes 32
// (table value 3092), rest is 3000 * 1024 / 3072 = 1000, and gain at shift 10 is 3072. The gain
// thus reflects the exact ratio, while the index names the rounded-up table step.
template <std::size_t N>
GainSplit split_gain(uint64_t exposure, uint64_t base, uint64_t threshold, uint32_t limit, uint32_t maximum,
                     unsigned shift, const std::array<uint32_t, N> &table)
{
    GainSplit s{};
    // Halving both values keeps their ratio while bounding the size of the products below. An
    // exposure of 0x900000 against a threshold of 0x400000 is halved twice, to 0x240000. The bits
    // shifted out are lost, so the restored result can be slightly low.
    while (exposure > threshold) {
        exposure >>= 1;
        base >>= 1;
        ++s.halvings;
    }
    s.base = std::max<uint64_t>(base, 1); // a base of 0 would divide by zero
    const uint64_t wanted = exposure * kGainOne / s.base;
    // An exposure within the base needs no gain and is passed on whole.
    if (wanted <= kGainOne) {
        s.index = 0;
        s.rest = exposure;
    } else {
        const uint64_t clamped = std::min<uint64_t>(wanted, limit);
        s.index = gain_index(table, clamped);
        // A gain below 1.0 (a limit under 1024, or 0) cannot be applied: take 1.0.
        const uint64_t applied = std::clamp<uint64_t>(clamped, kGainOne, maximum);
        // The gain taken here is divided out of the exposure, so gain times rest gives about the
        // original exposure.
        s.rest = exposure * kGainOne / applied;
    }
    const uint64_t unit = one_shifted(shift);
    // A rest of 0 would divide by zero, so the gain is then exactly 1.0. Otherwise it is held at
    // 1.0 or above.
    s.gain = s.rest == 0 ? static_cast<uint32_t>(unit)
                         : saturate32(std::max<uint64_t>((exposure << std::min(shift, 31u)) / s.rest, unit));
    return s;
}

// A 32-bit exposure needs at most 12 halvings with the thresholds used here, so the shift stays
// well inside 64 bits.
uint32_t undo_halvings(uint64_t rest, unsigned halvings) { return saturate32(rest << halvings); }

// Tuning tables: the ISP copies them into its records at registration. The leading
// values are the sensor's calibration; the rest continue its curves.
template <std::size_t N>
constexpr std::array<uint8_t, N> byte_block(std::initializer_list<uint8_t> head, int step)
{
    std::array<uint8_t, N> block{};
    std::size_t i = 0;
    // A head longer than the block would index past the array, which the compiler rejects because
    // the blocks are constexpr.
    for (uint8_t b : head)
        block[i++] = b;
    int last = i > 0 ? block[i - 1] : 0;
    for (; i < N; ++i) {
        // Each further byte adds step to the one before and stops at 0 or 255. A step of 0 repeats
        // the last head value.
        last = std::clamp(last + step, 0, 255);
        block[i] = static_cast<uint8_t>(last);
    }
    return block;
}

// Block sizes come from the ISP record types, so a change of a record resizes its block and moves
// where the continued values end.
constexpr auto kIspDefault = byte_block<sizeof(ISP_CMOS_DEFAULT_S)>({100, 25, 246, 1, 0x40, 0x80, 0x80, 0x40}, 0);
constexpr auto kAgcTable = byte_block<sizeof(ISP_CMOS_AGC_TABLE_S)>({136, 133, 128, 123, 120, 114, 112, 96}, -1);
constexpr auto kDemosaic = byte_block<sizeof(ISP_CMOS_DEMOSAIC_S)>({245, 152, 230, 144, 120, 64, 32, 16}, 0);

constexpr std::array<uint8_t, sizeof(ISP_CMOS_NOISE_TABLE_S)> noise_table()
{
    std::array<uint8_t, sizeof(ISP_CMOS_NOISE_TABLE_S)> t{};
    constexpr uint8_t head[] = {0, 0, 0, 0, 0, 0, 0, 1, 9, 13, 17, 19, 21};
    std::size_t i = 0;
    for (uint8_t b : head)
        t[i++] = b;
    int value = 21;
    for (; i < t.size(); ++i) {
        // Continues after 21 with 22, 23, 25: every index divisible by 3 adds 2, the others 1,
        // until 255 is reached.
        value = std::min(255, value + (i % 3 == 0 ? 2 : 1));
        t[i] = static_cast<uint8_t>(value);
    }
    return t;
}
constexpr auto kNoiseTable = noise_table();

constexpr std::array<uint8_t, sizeof(ISP_CMOS_SHADING_TABLE_S)> shading_table()
{
    std::array<uint8_t, sizeof(ISP_CMOS_SHADING_TABLE_S)> t{};
    std::size_t i = 0;
    // Stores 16-bit values low byte first, whatever the byte order of the compiling machine.
    auto put16 = [&](unsigned v) {
        t[i++] = static_cast<uint8_t>(v & 0xFF);
        t[i++] = static_cast<uint8_t>(v >> 8);
    };
    for (unsigned v : {934u, 461u, 941u, 450u, 958u, 414u})
        put16(v); // optical centres and radii
    constexpr unsigned head[] = {4096, 4242, 4316, 4378};
    for (unsigned v : head)
        put16(v);
    unsigned value = 4378, step = 60;
    // Needs room for a full pair, so an odd last byte would stay 0. The values go on as 4438,
    // 4497, 4555, with the step shrinking from 60 until it stays at 20.
    while (i + 1 < t.size()) {
        value = std::min(65535u, value + step);
        if (step > 20)
            --step; // the fall-off flattens towards the corners
        put16(value);
    }
    return t;
}
constexpr auto kShadingTable = shading_table();

// Copies a tuning block over a whole ISP record. The static_assert ties the two sizes together, so
// the memcpy cannot overrun. A null record prints the given message and returns -1.
template <typename Record, std::size_t N>
HI_S32 copy_block(Record *record, const std::array<uint8_t, N> &block, const char *missing)
{
    static_assert(sizeof(Record) == N);
    if (record == nullptr) {
        std::printf("%s\n", missing);
        return -1;
    }
    std::memcpy(record, block.data(), N);
    return 0;
}

} // namespace

// Packs bank, address and data into one word: register 0x205 with data 0x65 becomes 0x020565. The
// device is opened and closed for every write. The return value tells only whether it could be
// opened.
int imx_spi_write(uint32_t reg, uint32_t data)
{
    uint32_t word = ((reg >> 8) & 0xFF) << 16 | (reg & 0xFF) << 8 | (data & 0xFF);
    const std::string path = camera_path("/dev/ssp");
    int fd = mpp_dev_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::printf("Open /dev/ssp error!\n");
        return -1;
    }
    mpp_dev_ioctl(fd, kSspWriteWord, &word);
    mpp_dev_close(fd);
    return 0;
}

// Loads the complete register set while the sensor is in standby and blocks for the settle delay
// before returning. The order of the writes is part of the sequence.
void imx_load_register_set()
{
    imx_spi_write(0x200, 0x31); // standby while the registers are loaded
    for (const RegisterValue &r : kStartupHead)
        imx_spi_write(r.reg, r.value);
    imx_spi_write(0x22C, 0x00);
    // Starts at 0x201 so that the standby register 0x200 is not cleared before everything else is
    // loaded. 0x22C has just been written and is skipped.
    for (uint32_t reg = 0x201; reg <= 0x3FF; ++reg) {
        if (reg == 0x22C)
            continue;
        // Registers of the startup list must not fall through to the sweep, which would clear them
        // to 0. Only 0x23B is written a second time, with the same value.
        if (const RegisterValue *head = find(std::begin(kStartupHead), std::end(kStartupHead), reg)) {
            if (reg == kRepeatedRegister)
                imx_spi_write(reg, head->value);
            continue;
        }
        const RegisterValue *sweep = find(std::begin(kSweepValues), std::end(kSweepValues), reg);
        imx_spi_write(reg, sweep ? sweep->value : 0);
    }
    imx_spi_write(0x200, 0x30); // leave standby
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_delay_ms.load()));
    std::printf("-------Sony IMX122 Sensor Initial OK!-------\n");
    std::fflush(stdout);
}

// Zero removes the wait, and a negative value counts as zero. It takes effect at the next register
// load.
void imx_set_settle_delay_ms(int milliseconds) { settle_delay_ms = std::max(0, milliseconds); }

// Modes 0 and 1 are accepted without writing any register; other modes return -1.
int imx_set_image_mode(uint8_t mode)
{
    if (mode == 0 || mode == 1)
        return 0;
    std::printf("NOT support this mode!\n");
    return -1;
}

// Resets the shared record on every call, so a pointer from an earlier call sees the defaults
// again. The argument is ignored.
ISP_SNS_EXPOSURE_S *imx_get_exposure_defaults(HI_S32)
{
    ISP_SNS_EXPOSURE_S &e = exposure_record;
    e = ISP_SNS_EXPOSURE_S{};
    e.u16LinesOver = 1125;
    e.u32IntTime = 0;
    e.u32Reserved12 = 0;
    e.u16FullLinesStd = 1125;
    e.u16FullLinesAlt = 1125;
    e.u16FullLines = 1125;
    e.u16MaxIntTimeStep = 0xFFFF;
    e.u16MaxIntTime = 1123;
    e.u16MinIntTime = 2;
    e.u16FullLinesLimit = 16874;
    return &e;
}

// Unlike the exposure record, this one is not cleared first: fields not assigned here, such as the
// gain limits and indices, keep their values.
ISP_SNS_GAIN_S *imx_get_gain_defaults(HI_S32)
{
    ISP_SNS_GAIN_S &g = gain_record;
    g.u32IspDGain = 16;
    g.u32IspDGainMax = 64;
    g.u32AGainMax = kAnalogGainMax;
    g.u32DGainMax = kDigitalGainMax;
    // A shift of 10 makes 1024 stand for 1.0. The ISP gain uses a shift of 4, so its start value
    // 16 is 1.0 and its maximum 64 is 4.0.
    g.u8AGainShift = 10;
    g.u8DGainShift = 10;
    g.u8IspDGainShift = 4;
    g.u8Reserved = 0;
    g.u32Reserved72 = 0;
    return &g;
}

// The register counts from the other end of the frame, so a longer exposure gives a smaller
// setting: 1125 lines with 1000 of integration gives 125. The time must not exceed the frame
// length or the 16-bit result wraps; imx_clamp_integration_time keeps it below.
void imx_update_integration_time(ISP_SNS_EXPOSURE_S *e)
{
    const uint16_t setting = static_cast<uint16_t>(e->u16FullLines - e->u32IntTime);
    queue_register(0x08, setting & 0xFF);
    queue_register(0x09, setting >> 8);
}

// One register carries both gains as a count of 0.3 dB steps: analog index 80 plus digital index
// 10 gives 90, or 27 dB.
void imx_update_gains(ISP_SNS_GAIN_S *g)
{
    uint64_t steps = uint64_t{g->u32DGainIndex} + g->u32AGainIndex;
    // An index can be one past its table's end when the limit lies above the last entry, so the
    // sum is held at 140.
    if (steps > kMaxGainSteps - 1)
        steps = kMaxGainSteps;
    queue_register(0x1E, static_cast<uint32_t>(steps));
}

// Stores the analog gain and its index in the record and returns the exposure that is still to be
// covered.
HI_U32 imx_split_analog_gain(ISP_SNS_GAIN_S *g, HI_U32 exposure, HI_U32 base)
{
    GainSplit s = split_gain(exposure, base, 0x400000, g->u32AGainLimit, kAnalogGainMax, g->u8AGainShift,
                             imx_analog_gain_table);
    g->u32AGain = s.gain;
    g->u32AGainIndex = s.index;
    return undo_halvings(s.rest, s.halvings);
}

// Works like the analog split with the digital table, then moves whatever still exceeds the base
// exposure into the ISP's own gain.
HI_U32 imx_split_digital_gain(ISP_SNS_GAIN_S *g, HI_U32 exposure, HI_U32 base)
{
    GainSplit s = split_gain(exposure, base, 0x100000, g->u32DGainLimit, kDigitalGainMax, g->u8DGainShift,
                             imx_digital_gain_table);
    g->u32DGain = s.gain;
    g->u32DGainIndex = s.index;
    // What the sensor cannot give within the base exposure, the ISP's digital gain does.
    const uint64_t isp_unit = one_shifted(g->u8IspDGainShift);
    uint64_t isp_gain = isp_unit;
    if (s.rest > s.base) {
        // With base 1000, rest 2500 and a shift of 4 this gives 40, which is 2.5 times. The base
        // is at least 1, so the division is defined.
        isp_gain = s.rest * isp_unit / s.base;
        s.rest = s.base;
    }
    // The rest has already been cut to the base, so exposure beyond this maximum is given up
    // rather than returned.
    g->u32IspDGain = saturate32(std::min<uint64_t>(isp_gain, g->u32IspDGainMax));
    return undo_halvings(s.rest, s.halvings);
}

HI_U16 imx_clamp_integration_time(ISP_SNS_EXPOSURE_S *e)
{
    // Keeps the integration time three lines short of the frame, so 1125 lines allow at most 1122.
    // Frames of three lines or fewer get 0 instead of an unsigned wrap.
    const uint32_t limit = e->u16FullLines > 3 ? e->u16FullLines - 3u : 0u;
    if (e->u32IntTime >= limit)
        e->u32IntTime = limit;
    // The lines added to the standard frame: 1350 against a standard of 1125 gives 225.
    e->u16LinesOver = static_cast<uint16_t>(e->u16FullLines - e->u16FullLinesStd);
    return static_cast<HI_U16>(e->u32IntTime);
}

// Writes straight over SPI instead of queueing, low byte first.
void imx_write_frame_length(ISP_SNS_EXPOSURE_S *e)
{
    imx_spi_write(0x205, e->u16FullLines & 0xFF);
    imx_spi_write(0x206, e->u16FullLines >> 8);
}

// Changes the rate through the frame length: 1125 lines at 30 fps and 1350 at 25 fps are both
// 33750 lines per second. Any other rate returns before the record or the sensor is touched.
void imx_set_frame_rate(ISP_SNS_EXPOSURE_S *e, HI_U8 fps)
{
    uint16_t lines;
    if (fps == 30)
        lines = 1125;
    else if (fps == 25)
        lines = 1350;
    else
        return;
    e->u16FullLinesStd = lines;
    imx_spi_write(0x205, lines & 0xFF);
    imx_spi_write(0x206, lines >> 8);
    // At 33750 lines per second this is half a second.
    e->u16FullLinesLimit = 16875;
}

void imx_set_calibration_frame(HI_S32 mode)
{
    // The two bytes form 0x2BF2, or 11250 lines, ten times the 1125 that mode 0 writes. Mode 0
    // leaves the gain register as it is, and other modes do nothing.
    if (mode == 1) { // a long frame without gain for the bad-pixel calibration
        imx_spi_write(0x205, 0xF2);
        imx_spi_write(0x206, 0x2B);
        imx_spi_write(0x21E, 0x00);
    } else if (mode == 0) {
        imx_spi_write(0x205, 0x65);
        imx_spi_write(0x206, 0x04);
    }
}

// Whole decibels, rounded down: index 80 gives 24, and index 7 gives 2 rather than 2.1.
HI_U8 imx_analog_gain_db(ISP_SNS_GAIN_S *g) { return static_cast<HI_U8>(uint64_t{g->u32AGainIndex} * 3 / 10); }

HI_U8 imx_digital_gain_db(ISP_SNS_GAIN_S *g) { return static_cast<HI_U8>(uint64_t{g->u32DGainIndex} * 3 / 10); }

// The result is in percent, so 100 means no gain: 1024 * 100 * 1024 * 16 shifted right by 24 is
// 100. It is stored in the record as well as returned.
HI_U32 imx_total_gain(ISP_SNS_GAIN_S *g)
{
    // A gain field still at 0 counts as 1, so that it does not wipe out the product.
    auto or_one = [](uint32_t v) { return v == 0 ? uint32_t{1} : v; };
    // 64-bit at every step: the three gains x 100 overflow 32 bits at moderate gains.
    unsigned shift = unsigned{g->u8AGainShift} + g->u8DGainShift + g->u8IspDGainShift;
    unsigned __int128 product = static_cast<unsigned __int128>(or_one(g->u32AGain)) * 100u * or_one(g->u32DGain) *
                                or_one(g->u32IspDGain);
    // Shifting a 128-bit value by 128 or more is undefined, and three 8-bit shifts can add up to
    // more than that.
    product = shift >= 128 ? 0 : product >> shift;
    g->u32TotalGain = saturate32(product > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(product));
    return g->u32TotalGain;
}

HI_S32 imx_get_isp_default(ISP_CMOS_DEFAULT_S *r)
{
    return copy_block(r, kIspDefault, "null pointer when get isp default value!");
}

HI_S32 imx_get_agc_table(ISP_CMOS_AGC_TABLE_S *r)
{
    return copy_block(r, kAgcTable, "null pointer when get isp agc table value!");
}

HI_S32 imx_get_noise_table(ISP_CMOS_NOISE_TABLE_S *r)
{
    return copy_block(r, kNoiseTable, "null pointer when get isp noise table value!");
}

HI_S32 imx_get_demosaic(ISP_CMOS_DEMOSAIC_S *r)
{
    return copy_block(r, kDemosaic, "null pointer when get isp demosaic value!");
}

HI_S32 imx_get_shading_table(ISP_CMOS_SHADING_TABLE_S *r)
{
    HI_S32 result = copy_block(r, kShadingTable, "null pointer when get isp shading table value!");
    if (result == 0)
        std::printf("\n===== Apply shading calibration data for IMX222 sensor finish! =====\n");
    return result;
}

// The ISP finds each function by its position, so the order is fixed and empty slots need their
// nullptr. The two split functions share a signature, as do the two dB functions, so the compiler
// would not notice a swap.
const ISP_SENSOR_EXP_FUNC_S imx_callback_table = {
    imx_get_exposure_defaults,   // 0
    imx_update_integration_time, // 1
    imx_get_gain_defaults,       // 2
    imx_update_gains,            // 3
    nullptr,                     // 4
    imx_split_analog_gain,       // 5
    imx_split_digital_gain,      // 6
    imx_set_frame_rate,          // 7
    imx_clamp_integration_time,  // 8
    imx_write_frame_length,      // 9
    imx_set_calibration_frame,   // 10
    imx_analog_gain_db,          // 11
    imx_digital_gain_db,         // 12
    nullptr,                     // 13
    imx_total_gain,              // 14
    imx_get_isp_default,         // 15
    nullptr,                     // 16
    imx_get_agc_table,           // 17
    imx_get_noise_table,         // 18
    imx_get_demosaic,            // 19
    imx_get_shading_table,       // 20
    nullptr,                     // 21: the ISP keeps its own gamma table
};

// Hands the ISP the address of the table, which has static storage and so stays valid after the
// call. Any result other than 0 is reported and passed on to the caller.
int sensor_register_callback()
{
    HI_S32 result = HI_MPI_ISP_SensorRegCallBack(&imx_callback_table);
    if (result != 0)
        std::printf("sensor register callback function failed!\n");
    return result;
}
