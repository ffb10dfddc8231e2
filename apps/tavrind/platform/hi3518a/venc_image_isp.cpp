// Image settings of the ISP: sharpness, noise reduction, wide dynamic range, white
// balance, mains frequency, backlight compensation, exposure compensation, gain, shutter
// limits and the status dump; the sensor register read that gives an unrecognised
// sensor's line time.
#include "venc_image.h"

#include "camera_root.h"
#include "his_core.h"
#include "mpi_isp.h"
#include "mpp_devices.h"
#include "camera_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// The first column is the value that selects a row, the other three are the gains copied out by
// image_white_balance_preset. A value with no row, such as 0 or 3, makes
// Vencvideoin_Set_White_Balance choose the automatic mode.
constexpr uint16_t kWhiteBalancePresets[][4] = {
    // value, R, G, B
    {1, 602, 374, 452},
    {2, 304, 315, 639},
    {4, 304, 310, 607},
};

// Written by mode 0 of Vencvideoin_Set_DeNoise_Mode only. The copy length is the size of the kit's
// au8SnrThresh field, so this table must hold at least that many bytes.
constexpr uint8_t kAutoDenoiseThresholds[8] = {6, 8, 11, 34, 40, 50, 70, 84};

// Byte fields of the kit take a value's low 8 bits, so 256 would become 0: clamp and say so.
uint8_t byte_value(int value, const char *what)
{
    // For example 300 is logged and becomes 255, and -5 becomes 0; a value within the range passes
    // through without a log line.
    if (value < 0 || value > 255) {
        const int clamped = std::clamp(value, 0, 255);
        VLOG(kLogAlways, "%s %d out of 0..255, using %d\n", what, value, clamped);
        return static_cast<uint8_t>(clamped);
    }
    return static_cast<uint8_t>(value);
}

// Reads the AE attributes, lets `change` edit them, writes them back.
template <typename Change>
void change_ae(const char *get_fail, const char *set_fail, Change change)
{
    // The whole record is read first so that the fields `change` does not touch go back with the
    // values the ISP already had.
    ISP_AE_ATTR_S ae{};
    HI_S32 result = HI_MPI_ISP_GetAEAttr(&ae);
    if (result != 0) {
        VLOG(kLogAlways, "%s %x\n", get_fail, static_cast<unsigned>(result));
        return;
    }
    // A `change` that returns false ends the call here with nothing written.
    if (!change(ae))
        return;
    if ((result = HI_MPI_ISP_SetAEAttr(&ae)) != 0)
        VLOG(kLogAlways, "%s %x\n", set_fail, static_cast<unsigned>(result));
}

// Same read, edit and write back as change_ae, but `change` cannot cancel: the record is written
// even when it was left as read. A failed read stops before the edit, so a zeroed record never
// reaches the ISP.
template <typename Change>
void change_denoise(Change change)
{
    ISP_DENOISE_ATTR_S nr{};
    HI_S32 result = HI_MPI_ISP_GetDenoiseAttr(&nr);
    if (result != 0) {
        VLOG(kLogAlways, "Get Denoise attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    change(nr);
    if ((result = HI_MPI_ISP_SetDenoiseAttr(&nr)) != 0)
        VLOG(kLogAlways, "Set Denoise attr fail. %x\n", static_cast<unsigned>(result));
}

// Counterpart of change_denoise for the DRC record, which holds the wide dynamic range settings;
// here too the write follows even if `change` altered nothing.
template <typename Change>
void change_wdr(Change change)
{
    ISP_DRC_ATTR_S drc{};
    HI_S32 result = HI_MPI_ISP_GetDRCAttr(&drc);
    if (result != 0) {
        VLOG(kLogAlways, "Get WDR attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    change(drc);
    if ((result = HI_MPI_ISP_SetDRCAttr(&drc)) != 0)
        VLOG(kLogAlways, "Set WDR attr fail. %x\n", static_cast<unsigned>(result));
}

// Enable and manual words of a mode value 0 (automatic), 1 (manual), 2 (off); false for
// other values, which leave the record as it is.
bool mode_words(int value, HI_BOOL &enable, HI_BOOL &manual)
{
    switch (value) {
    case 0: enable = HI_TRUE, manual = HI_FALSE; return true;
    case 1: enable = HI_TRUE, manual = HI_TRUE; return true;
    case 2: enable = HI_FALSE, manual = HI_FALSE; return true;
    default: return false;
    }
}

} // namespace

// ---- Arithmetic -----------------------------------------------------------------------

bool image_white_balance_preset(int value, uint16_t gains[3])
{
    // The gains are filled only on a match, so a caller must not use them after false. Value 2
    // gives 304, 315, 639.
    for (const auto &preset : kWhiteBalancePresets) {
        if (preset[0] == value) {
            std::copy(preset + 1, preset + 4, gains);
            return true;
        }
    }
    return false;
}

// Every zone starts at weight 1, then a centre block gets 4, 10 or 15 for values 0, 1 and 2. The
// block covers rows 4 to 10 and columns 5 to 11, widened to columns 4 to 12 in rows 6 to 8. Table
// 3 stays flat, and a value outside 0..3 leaves the caller's weights untouched.
bool image_backlight_table(int value, uint8_t weights[15][17])
{
    static constexpr uint8_t kCentre[3] = {4, 10, 15};
    if (value < 0 || value > 3)
        return false;
    std::memset(weights, 1, 15 * 17);
    // This must come before the loop: kCentre has entries for 0 to 2 only, so value 3 would index
    // past its end.
    if (value == 3)
        return true;
    for (int row = 4; row <= 10; ++row) {
        const bool wide = row >= 6 && row <= 8;
        for (int col = wide ? 4 : 5; col <= (wide ? 12 : 11); ++col)
            weights[row][col] = kCentre[value];
    }
    return true;
}

// The line count is the exposure time 1/value multiplied by the lines per second. At value 50 the
// OV9712 gets 120 / 50 * 202 = 484.8, cut to 484, and the other recognised sensors get 120 / 50 *
// 281 = 674.4, cut to 674.
int image_shutter_lines(int sensor, int value, double line_time)
{
    if (value <= 0)
        return -1;
    const float x = static_cast<float>(value);
    float lines;
    if (sensor == kSensorOV9712) {
        lines = 120.0f / x * 202.0f;
    } else if (sensor == kSensorUnknown) {
        // Written as a negated comparison so that a NaN line time is refused together with zero
        // and negative ones; it also keeps the division below away from zero.
        if (!(line_time > 0))
            return -1;
        lines = static_cast<float>(1.0 / (x * line_time));
    } else {
        lines = 120.0f / x * 281.0f;
    }
    // Clamping before the cast keeps the result within 16 bits and never at 0 lines: value 30000
    // on the OV9712 gives 0.808 and becomes 1. The fixed formulas reach at most 33720 lines, at
    // value 1, so the upper bound matters only for a measured line time.
    return static_cast<int>(std::clamp(lines, 1.0f, 65535.0f));
}

// Value 2000 means a gain of 2.0 and gives 2048 on a recognised sensor. For kSensorUnknown it is
// converted first: 20 * log10(2) / 1.5 + 1 is about 5.014, which gives 5134. Value 1000 gives 1024
// on both paths.
bool image_gain_word(int sensor, int value, uint32_t &word)
{
    // Besides having no meaning as a gain, zero or less would give the logarithm below no finite
    // result.
    if (value <= 0)
        return false;
    double g = static_cast<double>(static_cast<float>(value) / 1000.0f);
    if (sensor == kSensorUnknown)
        g = 20.0 * std::log10(g) / 1.5 + 1.0;
    // Gains below unity are raised to 1024, so value 500 has the same effect as 1000. The clamp is
    // done in double, before the cast, because converting a negative double to an unsigned integer
    // is undefined.
    word = static_cast<uint32_t>(std::clamp(std::floor(g * 1024.0), 1024.0, 4294967295.0));
    return true;
}

// ---- Sensor registers -----------------------------------------------------------------

int Vencvideoin_I2c_Read(int reg)
{
    const std::string path = camera_path("/dev/hi_i2c");
    const int fd = mpp_dev_open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        VLOG(kLogAlways, "Open hi_i2c error!\n");
        return -1;
    }
    I2cReadRequest request{0x48, static_cast<uint32_t>(reg), 2, 0, 1};
    if (mpp_dev_ioctl(fd, kI2cRead, &request) < 0) {
        VLOG(kLogAlways, "hi_i2c read faild!\n");
        // Each call opens its own descriptor, so the failure path has to close it as well as the
        // normal one.
        mpp_dev_close(fd);
        return -1;
    }
    mpp_dev_close(fd);
    return static_cast<int>(request.data);
}

// Only an unrecognised sensor costs register reads; for the others the line time stays 0 and
// image_shutter_lines ignores it.
int Vencvideoin_Shutter_To_Lines(int value)
{
    double line_time = 0;
    if (SensorType == kSensorUnknown) {
        // The two registers form one 16-bit number, high byte first. If they read 0x05 and 0xDC,
        // that is 1500 / 39000000 s per line, and value 50 then gives 520 lines. When either read
        // fails the line time stays 0, which image_shutter_lines turns into -1.
        const int high = Vencvideoin_I2c_Read(0x7A), low = Vencvideoin_I2c_Read(0x7B);
        if (high >= 0 && low >= 0)
            line_time = (high * 256.0 + low) / 39000000.0;
    }
    return image_shutter_lines(SensorType, value, line_time);
}

// ---- Setters --------------------------------------------------------------------------

void Vencvideoin_Set_Sharpness(int, int value)
{
    const uint8_t strength = byte_value(value, "Sharpness");
    ISP_SHARPEN_ATTR_S sharpen{};
    HI_S32 result = HI_MPI_ISP_GetSharpenAttr(&sharpen);
    if (result != 0) {
        VLOG(kLogAlways, "Get Sharpness attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // Setting a strength also switches sharpening on and into manual mode, whatever the state
    // before.
    sharpen.bEnable = HI_TRUE;
    sharpen.bManualEnable = HI_TRUE;
    sharpen.u8StrengthTarget = strength;
    if ((result = HI_MPI_ISP_SetSharpenAttr(&sharpen)) != 0)
        VLOG(kLogAlways, "Set Sharpness attr fail. %x\n", static_cast<unsigned>(result));
}

// Changes the target only. The enable and manual words go back as read, since they belong to
// Vencvideoin_Set_DeNoise_Mode.
void Vencvideoin_Set_DeNoise(int, int value)
{
    const uint8_t threshold = byte_value(value, "DeNoise");
    change_denoise([&](ISP_DENOISE_ATTR_S &nr) { nr.u8ThreshTarget = threshold; });
}

void Vencvideoin_Set_DeNoise_Mode(int, int value)
{
    change_denoise([&](ISP_DENOISE_ATTR_S &nr) {
        // A value outside 0..2 edits nothing, but change_denoise still writes the unchanged record
        // back.
        if (!mode_words(value, nr.bEnable, nr.bManualEnable))
            return;
        // Only the automatic mode reloads the threshold table; manual and off keep the thresholds
        // that were read.
        if (value == 0)
            std::memcpy(nr.au8SnrThresh, kAutoDenoiseThresholds, sizeof nr.au8SnrThresh);
    });
}

// Sets the strength alone; whether it is enabled and manual is decided by
// Vencvideoin_Set_WDR_Mode.
void Vencvideoin_Set_WDR(int, int value)
{
    change_wdr([&](ISP_DRC_ATTR_S &drc) { drc.u32StrengthTarget = static_cast<HI_U32>(value); });
}

void Vencvideoin_Set_WDR_Mode(int, int value)
{
    // The result of mode_words can be ignored here: for an unknown value both words keep what was
    // read and the write changes nothing.
    change_wdr([&](ISP_DRC_ATTR_S &drc) { mode_words(value, drc.bDRCEnable, drc.bDRCManualEnable); });
}

void Vencvideoin_Set_White_Balance(int, int value)
{
    VLOG(1, "\nVencvideoin_Set_White_Balance\n value=%d\n", value);
    uint16_t gains[3];
    // The gains found here only choose the branch; the manual setter looks them up again because
    // it can also be called on its own.
    if (image_white_balance_preset(value, gains))
        Vencvideoin_Set_Manual_White_Balance(value);
    else
        Vencvideoin_Set_Auto_White_Balance();
}

void Vencvideoin_Set_Manual_White_Balance(int value)
{
    uint16_t gains[3];
    // Without this check an unknown value would send uninitialised gains to the ISP.
    if (!image_white_balance_preset(value, gains))
        return;
    HI_U32 type = 0;
    HI_S32 result = HI_MPI_ISP_GetWBType(&type);
    if (result != 0) {
        VLOG(kLogAlways, "Get White Balance type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // The type is switched before the gains are written, and the call is skipped when manual is
    // already set. If the gains then fail to be written, the type stays manual.
    if (type != OP_TYPE_MANUAL && (result = HI_MPI_ISP_SetWBType(OP_TYPE_MANUAL)) != 0) {
        VLOG(kLogAlways, "Set White Balance type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    const ISP_MWB_ATTR_S mwb{gains[0], gains[1], gains[2]};
    if ((result = HI_MPI_ISP_SetMWBAttr(&mwb)) != 0)
        VLOG(kLogAlways, "Set manual White Balance attr fail. %x\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Auto_White_Balance()
{
    HI_U32 type = 0, algorithm = 0;
    HI_S32 result = HI_MPI_ISP_GetWBType(&type);
    if (result != 0) {
        VLOG(kLogAlways, "Get White Balance type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    if ((result = HI_MPI_ISP_GetAWBAlgType(&algorithm)) != 0) {
        VLOG(kLogAlways, "Get Auto White Balance ALG fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // The algorithm type is set before the switch to automatic, so a failure here leaves the
    // white-balance type as it was.
    if ((result = HI_MPI_ISP_SetAWBAlgType(1)) != 0) {
        VLOG(kLogAlways, "Set Auto White Balance ALG fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    if (type != OP_TYPE_AUTO && (result = HI_MPI_ISP_SetWBType(OP_TYPE_AUTO)) != 0) {
        VLOG(kLogAlways, "Set White Balance type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    ISP_AWB_ATTR_S awb{};
    if ((result = HI_MPI_ISP_GetAWBAttr(&awb)) != 0) {
        VLOG(kLogAlways, "Get auto White Balance attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // The dump shows the attributes as read, so the u8Speed logged is the one before the change
    // below.
    VLOG(1, "\nu8RGStrength=%d\n", awb.u8RGStrength);
    VLOG(1, "u8BGStrength=%d\n", awb.u8BGStrength);
    VLOG(1, "u8ZoneSel=%d\n", awb.u8ZoneSel);
    VLOG(1, "u8HighColorTemp=%d\n", awb.u8HighColorTemp);
    VLOG(1, "u8LowColorTemp=%d\n", awb.u8LowColorTemp);
    VLOG(1, "u8Speed=%d\n", awb.u8Speed);
    VLOG(1, "\nau16StaticWB[0]=%d\n", awb.au16StaticWB[0]);
    for (int i = 1; i < 4; ++i)
        VLOG(1, "au16StaticWB[%d]=%d\n", i, awb.au16StaticWB[i]);
    VLOG(1, "\nas32CurvePara[0]=%d\n", awb.as32CurvePara[0]);
    for (int i = 1; i < 6; ++i)
        VLOG(1, "as32CurvePara[%d]=%d\n", i, awb.as32CurvePara[i]);
    VLOG(1, "\nu8weight[0][0]=%d\n", awb.u8weight[0][0]);
    VLOG(1, "\nu8weight[0][1]=%d\n", awb.u8weight[0][1]);
    VLOG(1, "\nu16RefTemp=%d\n", awb.u16RefTemp);
    // Speed is the only attribute changed; the zone weights, curve and the rest are written back
    // as read.
    awb.u8Speed = 25;
    if ((result = HI_MPI_ISP_SetAWBAttr(&awb)) != 0)
        VLOG(kLogAlways, "Set auto White Balance attr fail. %x\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Detected_Type(int, int value)
{
    ISP_ANTIFLICKER_S flicker{};
    HI_S32 result = HI_MPI_ISP_GetAntiFlickerAttr(&flicker);
    if (result != 0) {
        VLOG(kLogAlways, "Get Detected Type attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    flicker.bEnable = HI_TRUE;
    flicker.u8Frequency = static_cast<HI_U8>(value);
    flicker.enMode = 1;
    if ((result = HI_MPI_ISP_SetAntiFlickerAttr(&flicker)) != 0) {
        VLOG(kLogAlways, "Set Detected Type attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // Reached only after the anti-flicker write succeeded. 50 selects 25 frames per second and any
    // other value 30. The flag is shared, and it keeps the new choice even if the image attributes
    // below cannot be read or written.
    IspFrameRate30 = value == 50 ? 0 : 1;
    ISP_IMAGE_ATTR_S image{};
    if ((result = HI_MPI_ISP_GetImageAttr(&image)) != 0) {
        VLOG(kLogAlways, "HI_MPI_ISP_GetImageAttr failed.(0x%x)\n", static_cast<unsigned>(result));
        return;
    }
    image.u16FrameRate = IspFrameRate30.load() ? 30 : 25;
    if ((result = HI_MPI_ISP_SetImageAttr(&image)) != 0)
        VLOG(kLogAlways, "HI_MPI_ISP_SetImageAttr failed.(0x%x)\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Backlight_Compensation(int, int value)
{
    change_ae("Get AE attributes. fail.", "Sets AE attributes fail.", [&](ISP_AE_ATTR_S &ae) {
        // The result is not needed: for a value outside 0..3 the weights stay as read and go back
        // unchanged.
        image_backlight_table(value, ae.u8Weight);
        return true;
    });
}

void Vencvideoin_Set_EV(int, int value)
{
    int ev = byte_value(value, "EV");
    // The IMX222 gets the value scaled by 7/8: 128 becomes 112 and 255 becomes 223. The product is
    // computed as int, so it does not wrap at a byte.
    if (SensorType == kSensorIMX222)
        ev = ev * 112 / 128;
    change_ae("Get EV fail.", "Set EV fail.", [&](ISP_AE_ATTR_S &ae) {
        ae.u8ExpCompensation = static_cast<HI_U8>(ev);
        return true;
    });
}

void Vencvideoin_Set_Gain(int, int value)
{
    uint32_t word = 0;
    // The word is worked out before any kit call, so a refused value leaves the exposure type
    // alone.
    if (!image_gain_word(SensorType, value, word)) {
        VLOG(kLogAlways, "Gain %d refused: not above 0\n", value);
        return;
    }
    HI_U32 type = 0;
    HI_S32 result = HI_MPI_ISP_GetExposureType(&type);
    if (result != 0) {
        VLOG(kLogAlways, "Get Gain exp type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    if (type != OP_TYPE_AUTO && (result = HI_MPI_ISP_SetExposureType(OP_TYPE_AUTO)) != 0) {
        VLOG(kLogAlways, "Set Gain exp type fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    ISP_ME_ATTR_EX_S me{};
    if ((result = HI_MPI_ISP_GetMEAttrEx(&me)) != 0) {
        VLOG(kLogAlways, "Get Gain fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // Only the system gain is replaced; the other fields of the extended record keep what was
    // read.
    me.u32SysGain = word;
    if ((result = HI_MPI_ISP_SetMEAttrEx(&me)) != 0)
        VLOG(kLogAlways, "Set Gain fail. %x\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Shutter(int id, int, int value)
{
    ISP_AE_ATTR_S ae{};
    HI_S32 result = HI_MPI_ISP_GetAEAttr(&ae);
    if (result != 0) {
        VLOG(kLogAlways, "Get Shutter HI_MPI_ISP_GetAEAttr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // The range is checked first, so an unusable value never causes a sensor register read. Any
    // refusal, here or in the conversion, ends as -1 and nothing is written.
    const int lines = value > 0 && value <= 0xFFFF ? Vencvideoin_Shutter_To_Lines(value) : -1;
    if (lines < 0) {
        VLOG(kLogAlways, "Shutter speed %d refused: no line count for it\n", value);
        return;
    }
    // Only kImageShutterSpeedMin sets the lower limit; every other id sets the upper limit and the
    // AE mode with it. The mode becomes 1 from value 30 on and 0 up to 29.
    if (id == kImageShutterSpeedMin) {
        ae.u16ExpTimeMin = static_cast<HI_U16>(lines);
    } else {
        ae.u16ExpTimeMax = static_cast<HI_U16>(lines);
        ae.enAEMode = value > 29 ? 1 : 0;
    }
    ae.u8ExpStep = 64;
    if ((result = HI_MPI_ISP_SetAEAttr(&ae)) != 0)
        VLOG(kLogAlways, "Get Shutter HI_MPI_ISP_SetAEAttr fail. %x\n", static_cast<unsigned>(result));
    VLOG(0, "set AE min shutter %d\n", value);
}

void Vencvideoin_ISP_Status(int, int)
{
    ISP_AE_ATTR_S ae{};
    HI_S32 result = HI_MPI_ISP_GetAEAttr(&ae);
    if (result != 0) {
        VLOG(kLogAlways, "Get AE attributes. fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    // One block on standard output, without the log prefix, at every debug level.
    std::printf("===== ISP Status Start =====\n<<<<< AE Attribute\n"
                "enAEMode=%d\nu16ExpTimeMax=%u\nu16ExpTimeMin=%u\nu16DGainMax=%u\nu16DGainMin=%u\n"
                "u16AGainMax=%u\nu16AGainMin=%u\nu8ExpStep=%u\ns16ExpTolerance=%d\nu8ExpCompensation=%u\n"
                "enFrameEndUpdateMode=%d\nbByPassAE=%d\n===== ISP Status End =====\n",
                static_cast<int>(ae.enAEMode), ae.u16ExpTimeMax, ae.u16ExpTimeMin, ae.u16DGainMax, ae.u16DGainMin,
                ae.u16AGainMax, ae.u16AGainMin, ae.u8ExpStep, ae.s16ExpTolerance, ae.u8ExpCompensation,
                static_cast<int>(ae.enFrameEndUpdateMode), static_cast<int>(ae.bByPassAE));
    // Standard output may be a pipe or a file, where it is buffered; the flush makes the block
    // appear at once.
    std::fflush(stdout);
}
