// ISP: attribute stores, sensor registration and the run loop. The run loop is the
// pipeline's clock: once per frame at the image frame rate it runs automatic exposure
// through the sensor's slots, applies the queued sensor-register writes and has the
// video input capture one picture.
#include "camera_root.h"
#include "internal.h"
#include "picture_stages.h"
#include "mpi_isp.h"
#include "mpp_clock.h"
#include "mpp_devices.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace {

using namespace mpp::internal;

// Keeps the ISP's state in one record behind a mutex and turns it into one captured picture per
// frame. A driver registers its callbacks first, Init then arms the loop, and Run occupies its
// calling thread until Exit or isp_reset asks it to stop. Each pass copies the attributes, the
// metering ratio and the queued register writes under the lock and works on those copies. It sends
// the registers, sets the exposure through the driver's callbacks, publishes the results and has
// the picture captured. A Set call made during a pass therefore counts from the next one.
constexpr HI_S32 kNullPtr = HI_DEF_ERR(HI_ID_ISP, EN_ERR_NULL_PTR);
constexpr HI_S32 kIllegal = HI_DEF_ERR(HI_ID_ISP, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kNotReady = HI_DEF_ERR(HI_ID_ISP, EN_ERR_SYS_NOTREADY);
constexpr HI_S32 kNotConfig = HI_DEF_ERR(HI_ID_ISP, EN_ERR_NOT_CONFIG);
constexpr HI_S32 kNotPerm = HI_DEF_ERR(HI_ID_ISP, EN_ERR_NOT_PERM);
constexpr HI_S32 kBusy = HI_DEF_ERR(HI_ID_ISP, EN_ERR_BUSY);
constexpr HI_S32 kBufFull = HI_DEF_ERR(HI_ID_ISP, EN_ERR_BUF_FULL);

// Everything the Set calls store. The run loop copies the whole struct under the lock, so one pass
// works with one consistent set of values.
struct Attributes {
    ISP_IMAGE_ATTR_S image{1920, 1080, 30, 0, 0};
    ISP_INPUT_TIMING_S timing{};
    ISP_GAMMA_TABLE_S gamma{};
    ISP_AI_ATTR_S ai{HI_TRUE, HI_FALSE, 0};
    ISP_AE_ATTR_S ae{};
    HI_U32 exposure_type = OP_TYPE_AUTO;
    ISP_ME_ATTR_EX_S me{};
    ISP_SHARPEN_ATTR_S sharpen{};
    ISP_DENOISE_ATTR_S denoise{};
    ISP_DRC_ATTR_S drc{};
    ISP_ANTIFLICKER_S antiflicker{};
    HI_U32 wb_type = OP_TYPE_AUTO;
    ISP_MWB_ATTR_S mwb{256, 256, 256};
    HI_U32 awb_alg = 0;
    ISP_AWB_ATTR_S awb{};
};

Attributes default_attributes() {
    Attributes a;
    a.gamma.enGammaCurve = 1;
    // A straight line of 16 per node, capped at 4095: node 10 holds 160, and a node 256 would
    // reach 4096 and be cut.
    for (int i = 0; i < GAMMA_NODE_NUMBER; ++i) a.gamma.u16Gamma[i] = static_cast<HI_U16>(std::min(4095, i * 16));
    ISP_AE_ATTR_S &ae = a.ae;
    ae.enAEMode = 0;
    ae.u16ExpTimeMax = 1123;
    ae.u16ExpTimeMin = 2;
    // The maxima count in sixteenths: run_auto_exposure multiplies them by 64 to reach the scale
    // where 1024 is gain 1. So 64 allows a gain of 4, and the analog 255 below about 15.9.
    ae.u16DGainMax = 64;
    ae.u16DGainMin = 16;
    ae.u16AGainMax = 255;
    ae.u16AGainMin = 16;
    ae.u8ExpStep = 64;
    ae.s16ExpTolerance = 2;
    ae.u8ExpCompensation = 128;
    // Equal weights in all zones make the run loop leave out the metering correction.
    memset(ae.u8Weight, 1, sizeof ae.u8Weight);
    a.me.u32SysGain = 0xFFFFFFFFu; // in automatic exposure the gain ceiling: none by default
    a.sharpen = ISP_SHARPEN_ATTR_S{HI_TRUE, HI_FALSE, 16, 32, {40, 38, 36, 34, 32, 30, 28, 26}, {}};
    a.denoise = ISP_DENOISE_ATTR_S{HI_FALSE, HI_FALSE, 8, 60, {6, 8, 11, 34, 40, 50, 70, 84}, {}};
    a.drc = ISP_DRC_ATTR_S{HI_FALSE, HI_FALSE, 128, 192, 0, 4095, 0};
    a.antiflicker = ISP_ANTIFLICKER_S{HI_FALSE, 50, {}, 0};
    a.awb.u8RGStrength = a.awb.u8BGStrength = 128;
    a.awb.u8ZoneSel = 32;
    a.awb.u8HighColorTemp = 100;
    a.awb.u8LowColorTemp = 20;
    a.awb.u8Speed = 64;
    a.awb.au16StaticWB[0] = 400, a.awb.au16StaticWB[1] = 256, a.awb.au16StaticWB[2] = 256, a.awb.au16StaticWB[3] = 450;
    memset(a.awb.u8weight, 1, sizeof a.awb.u8weight);
    a.awb.u16RefTemp = 5000;
    return a;
}

struct IspState {
    std::mutex mutex;
    // Signalled by Run after it clears running; isp_reset waits on it.
    std::condition_variable run_ended;
    bool registered = false;
    ISP_SENSOR_EXP_FUNC_S slots{};
    ISP_CMOS_DEFAULT_S isp_default{};
    ISP_CMOS_AGC_TABLE_S agc{};
    ISP_CMOS_NOISE_TABLE_S noise{};
    ISP_CMOS_DEMOSAIC_S demosaic{};
    ISP_CMOS_SHADING_TABLE_S shading{};
    ISP_GAMMA_TABLE_S sensor_gamma{};
    bool inited = false;
    bool running = false;
    // Atomic because the run loop polls it without holding the mutex.
    std::atomic<bool> exit_requested{false};
    Attributes attr = default_attributes();
    std::vector<ISP_SNS_REG_UPDATE_S> queued;
    ISP_EXP_INFO_S exposure{};
    // Used when the current scene brings no exposure need of its own. The start value of 4500
    // lines is about four times what a 1125-line frame can integrate, so gain has to supply the
    // rest.
    uint32_t scene_exposure = 1125 * 4; // lines at gain 1.0 that the virtual scene needs
    IspFrame frame;                     // the picture stages of the frame being captured
    double metering = 1.0;              // scene mean / zone-weighted mean, from the last frame
};

IspState &isp_state() {
    static IspState state;
    return state;
}

// Opens and closes the device for each word, so no descriptor is kept between frames. If the open
// fails, the word is dropped and the caller is not told.
void write_sensor_register(const ISP_SNS_REG_UPDATE_S &u) {
    const std::string path = camera_path("/dev/ssp");
    const int fd = mpp_dev_open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    // Device address 0x02, register 0x12 and data 0x34 become 0x021234; the masks stop an
    // oversized field from spilling into its neighbour.
    uint32_t word = (u.u32DevAddr & 0xFF) << 16 | (u.u32RegAddr & 0xFF) << 8 | (u.u32Data & 0xFF);
    mpp_dev_ioctl(fd, kSspWriteWord, &word);
    mpp_dev_close(fd);
}

// State of automatic exposure between passes of the run loop (run-loop thread only).
struct AutoExposure {
    // Both records come from the driver and are updated in place from pass to pass; nothing here
    // frees them.
    ISP_SNS_EXPOSURE_S *exposure = nullptr;
    ISP_SNS_GAIN_S *gain = nullptr;
    // The loop clamps its rate to 1-30, so this 0 differs on the first pass and forces the frame
    // rate to be set up.
    int fps = 0;
};

// One pass of automatic exposure through the sensor's slots.
void run_auto_exposure(AutoExposure &ae, const ISP_SENSOR_EXP_FUNC_S &f, int fps, const Attributes &attr,
                       uint32_t scene) {
    if (!ae.exposure && f.pfn_get_exposure_defaults) ae.exposure = f.pfn_get_exposure_defaults(0);
    if (!ae.gain && f.pfn_get_gain_defaults) ae.gain = f.pfn_get_gain_defaults(0);
    // Without both records there is nothing to control, and exposure_info then reports zeros.
    if (!ae.exposure || !ae.gain) return;
    if (fps != ae.fps) {
        if (f.pfn_set_frame_rate) f.pfn_set_frame_rate(ae.exposure, static_cast<HI_U8>(fps));
        // Must follow pfn_set_frame_rate, which is handed the record and may change
        // u16FullLinesStd, and must precede the frame-length write that uses the result.
        ae.exposure->u16FullLines = ae.exposure->u16FullLinesStd;
        if (f.pfn_write_frame_length) f.pfn_write_frame_length(ae.exposure);
        ae.fps = fps;
    }
    // The floor of 1024 is gain 1, so a small or zero maximum cannot turn the limit into an
    // attenuation. The default 255 gives 16320.
    ae.gain->u32AGainLimit = std::max<HI_U32>(1024, attr.ae.u16AGainMax * 64u);
    ae.gain->u32DGainLimit = std::max<HI_U32>(1024, attr.ae.u16DGainMax * 64u);
    // Wanted exposure in lines at gain 1.0, scaled by the exposure compensation (128 neutral).
    uint64_t wanted = uint64_t(scene) * std::max<HI_U8>(1, attr.ae.u8ExpCompensation) / 128;
    // The longest integration to use: the AE maximum or the frame less 3 lines, whichever is
    // smaller. With a maximum of 1123 and a 1125-line frame that is 1122. It is at least 1 because
    // it serves as a divisor below.
    const uint32_t base = std::max<uint32_t>(1, std::min<uint32_t>(attr.ae.u16ExpTimeMax, ae.exposure->u16FullLines - 3u));
    if (attr.exposure_type == OP_TYPE_MANUAL) {
        // The system gain is the gain, at most what the sensor's two gains may give:
        // the no-limit default of automatic exposure must not become a gain of millions.
        const uint64_t most = uint64_t(ae.gain->u32AGainLimit) * ae.gain->u32DGainLimit / 1024;
        // Manual mode replaces the scene's need with the full line count times the system gain:
        // 1122 lines at 2048 ask for 2244. With the default gain maxima, the cap is 16320 * 4096 /
        // 1024 = 65280.
        wanted = uint64_t(base) * std::min<uint64_t>(attr.me.u32SysGain, most) / 1024;
    }
    // In automatic exposure the system gain is the ceiling of the total gain.
    if (attr.exposure_type != OP_TYPE_MANUAL) wanted = std::min<uint64_t>(wanted, uint64_t(base) * attr.me.u32SysGain / 1024);
    // The splitters take 32-bit values, so the 64-bit wish is brought into range here, with 1 as
    // the least.
    uint32_t rest = static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1, UINT32_MAX));
    // Analog gain is asked first, and what its slot returns is all that digital gain still has to
    // cover. A missing slot leaves the rest unchanged.
    if (f.pfn_split_analog_gain) rest = f.pfn_split_analog_gain(ae.gain, rest, base);
    if (f.pfn_split_digital_gain) rest = f.pfn_split_digital_gain(ae.gain, rest, base);
    if (!f.pfn_split_analog_gain && !f.pfn_split_digital_gain && rest > base) {
        // A sensor without gain: the ISP's own digital gain gives what the lines cannot.
        const unsigned shift = std::min<unsigned>(ae.gain->u8IspDGainShift, 16);
        // For rest 4500, base 1122 and a shift of 8 this gives 4500 * 256 / 1122 = 1026, a gain of
        // about 4.01. Capping the shift at 16 keeps the 32-bit shift defined.
        ae.gain->u32IspDGain = static_cast<HI_U32>(std::min<uint64_t>(uint64_t(rest) * (1u << shift) / base, UINT32_MAX));
        rest = base;
    }
    // Integration lines stay within the AE's limits (and the frame).
    ae.exposure->u32IntTime = std::max<uint32_t>({1, std::min(rest, base), std::min<uint32_t>(attr.ae.u16ExpTimeMin, base)});
    // The slots work in place on the same two records, so their order matters: clamp the time
    // before it is updated, and update the gains before the total and decibel slots read the
    // record.
    if (f.pfn_clamp_integration_time) f.pfn_clamp_integration_time(ae.exposure);
    if (f.pfn_update_integration_time) f.pfn_update_integration_time(ae.exposure);
    if (f.pfn_update_gains) f.pfn_update_gains(ae.gain);
    if (f.pfn_total_gain) f.pfn_total_gain(ae.gain);
    if (f.pfn_analog_gain_db) f.pfn_analog_gain_db(ae.gain);
    if (f.pfn_digital_gain_db) f.pfn_digital_gain_db(ae.gain);
}

ISP_EXP_INFO_S exposure_info(const AutoExposure &ae) {
    ISP_EXP_INFO_S info{};
    if (!ae.exposure || !ae.gain) return info;
    // Converts a gain with `shift` fraction bits to 10 fraction bits: 32 with shift 4 and 8192
    // with shift 12 both become 2048, a gain of 2.
    auto to1024 = [](HI_U32 v, HI_U8 shift) { return shift <= 10 ? v << (10 - shift) : v >> (shift - 10); };
    info.u32ExpTime = ae.exposure->u32IntTime;
    info.u32AGain = to1024(ae.gain->u32AGain, ae.gain->u8AGainShift);
    info.u32DGain = to1024(ae.gain->u32DGain, ae.gain->u8DGainShift);
    info.u32IspDGain = to1024(ae.gain->u32IspDGain, ae.gain->u8IspDGainShift);
    // The last factor is not divided by 1024, so the result keeps 10 fraction bits: 1000 lines at
    // analog gain 2 and the other gains at 1 give 2048000. The sum is done in 64 bits and cut to
    // 32 below.
    const uint64_t total = uint64_t(info.u32ExpTime) * info.u32AGain / 1024 * info.u32DGain / 1024 * info.u32IspDGain;
    info.u32Exposure = static_cast<HI_U32>(std::min<uint64_t>(total, UINT32_MAX));
    // Uses the same margin of 3 lines as run_auto_exposure: in a 1125-line frame the flag is set
    // from 1122 lines on.
    info.bExposureIsMAX = info.u32ExpTime + 3 >= ae.exposure->u16FullLines ? HI_TRUE : HI_FALSE;
    info.u8AveLum = 128;
    return info;
}

} // namespace

namespace mpp::internal {

// The wait releases the mutex, which lets Run take it and clear running. Calling this from the
// run-loop thread would wait for itself. Driver slots, tuning records, scene exposure and the last
// exposure info are kept.
void isp_reset() {
    IspState &s = isp_state();
    std::unique_lock lock(s.mutex);
    s.exit_requested = true;
    s.run_ended.wait(lock, [&] { return !s.running; });
    s.inited = false;
    s.attr = default_attributes();
    s.queued.clear();
    s.frame = IspFrame{};
    s.metering = 1.0;
}

// Returns a copy. Run publishes the frame before it calls vi_capture, so a caller inside that
// capture gets the stages of the picture being made.
IspFrame isp_current_frame() {
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    return s.frame;
}

// The ratio takes effect on the next pass. The clamp limits one frame's correction to a factor of
// 20 either way.
void isp_note_metering(double metering) {
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    s.metering = std::clamp(metering, 0.05, 20.0);
}

} // namespace mpp::internal

namespace mpp::isp {

void set_scene_exposure(uint32_t lines) {
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    s.scene_exposure = std::max<uint32_t>(1, lines);
}

// Returns the raw bytes of a record as the driver filled it, or an empty vector for a slot number
// not listed. Unregistering the sensor does not clear these records.
std::vector<uint8_t> tuning_record(int slot) {
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    auto bytes = [](const auto &r) {
        const auto *p = reinterpret_cast<const uint8_t *>(&r);
        return std::vector<uint8_t>(p, p + sizeof r);
    };
    switch (slot) {
    case 15: return bytes(s.isp_default);
    case 17: return bytes(s.agc);
    case 18: return bytes(s.noise);
    case 19: return bytes(s.demosaic);
    case 20: return bytes(s.shading);
    default: return {};
    }
}

} // namespace mpp::isp

extern "C" {

HI_S32 HI_MPI_ISP_SensorRegCallBack(const ISP_SENSOR_EXP_FUNC_S *pstSensorExpFunc) {
    MPP_ENTER();
    if (!pstSensorExpFunc) return kNullPtr;
    const ISP_SENSOR_EXP_FUNC_S f = *pstSensorExpFunc;
    if (!f.pfn_get_isp_default) {
        printf("Get isp default value error!\n");
        return HI_FAILURE;
    }
    // The driver fills the tuning records without the lock held (it may call back in).
    ISP_CMOS_DEFAULT_S def{};
    // The records start zeroed, so an optional callback that is absent leaves a zero record rather
    // than values of an earlier sensor.
    ISP_CMOS_AGC_TABLE_S agc{};
    ISP_CMOS_NOISE_TABLE_S noise{};
    ISP_CMOS_DEMOSAIC_S demosaic{};
    ISP_CMOS_SHADING_TABLE_S shading{};
    ISP_GAMMA_TABLE_S gamma{};
    if (f.pfn_get_isp_default(&def) != 0) return HI_FAILURE;
    if (f.pfn_get_agc_table) f.pfn_get_agc_table(&agc);
    if (f.pfn_get_noise_table) f.pfn_get_noise_table(&noise);
    if (f.pfn_get_demosaic) f.pfn_get_demosaic(&demosaic);
    if (f.pfn_get_shading_table) f.pfn_get_shading_table(&shading);
    if (f.pfn_get_gamma_table) f.pfn_get_gamma_table(&gamma);
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    // Tested after the callbacks, since it needs the lock; on kBusy nothing has been stored yet.
    if (s.running) return kBusy;
    s.slots = f;
    s.isp_default = def;
    s.agc = agc;
    s.noise = noise;
    s.demosaic = demosaic;
    s.shading = shading;
    s.sensor_gamma = gamma;
    s.registered = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_SensorUnRegCallBack(HI_VOID) {
    MPP_ENTER();
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    if (s.running) return kBusy;
    s.registered = false;
    s.slots = ISP_SENSOR_EXP_FUNC_S{};
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_QueueSensorRegWrite(const ISP_SNS_REG_UPDATE_S *pstUpdate) {
    MPP_ENTER();
    if (!pstUpdate) return kNullPtr;
    if (pstUpdate->enSnsBus != 0) return kIllegal; // only the SPI port is wired
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    // The run loop empties the queue once per pass. With no loop running it fills up, and the
    // 257th write is refused.
    if (s.queued.size() >= 256) return kBufFull;
    s.queued.push_back(*pstUpdate);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Init(HI_VOID) {
    MPP_ENTER();
    if (!sys_ready()) return kNotReady;
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    if (!s.registered) return kNotConfig;
    s.inited = true;
    // Clears the stop request left by an earlier Exit or reset, without which Run would return at
    // once.
    s.exit_requested = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_ISP_Run(HI_VOID) {
    MPP_ENTER();
    IspState &s = isp_state();
    ISP_SENSOR_EXP_FUNC_S slots;
    {
        std::lock_guard lock(s.mutex);
        if (!s.inited || !sys_ready()) return kNotReady;
        if (s.running) return kBusy;
        if (s.exit_requested) return HI_SUCCESS; // the exit call came first
        // Set under the same lock as the checks above, so two callers cannot both enter the loop.
        s.running = true;
        // One copy serves the whole run, because registering and unregistering are refused while
        // running is set.
        slots = s.slots;
    }
    mpp::Clock &clock = mpp::clock();
    AutoExposure ae;
    uint32_t frame = 0;
    // The first frame is due immediately.
    uint64_t next = clock.now_us();
    while (!s.exit_requested.load()) {
        Attributes attr;
        uint32_t needed;
        double metering;
        std::vector<ISP_SNS_REG_UPDATE_S> writes;
        const Scene scene = current_scene();
        {
            std::lock_guard lock(s.mutex);
            attr = s.attr;
            needed = scene.exposure.value_or(s.scene_exposure);
            metering = s.metering;
            // Takes the queued writes in their order and leaves the queue empty for calls made
            // during this pass.
            writes.swap(s.queued);
        }
        bool uniform = true;
        for (const auto &row : attr.ae.u8Weight)
            for (uint8_t w : row) uniform = uniform && w == attr.ae.u8Weight[0][0];
        // With equal weights the weighted mean equals the plain mean, so the ratio is 1. Setting
        // it here also discards a ratio noted under earlier weights.
        if (uniform) metering = 1.0;
        // The lower bound also protects the division that yields the period.
        const int fps = std::clamp<int>(attr.image.u16FrameRate, 1, 30);
        // Register writes queued during the last frame take effect at this frame boundary.
        for (const auto &w : writes) write_sensor_register(w);
        // The AE aims at the scene's need, weighted by its zones (backlight compensation).
        run_auto_exposure(ae, slots, fps, attr, static_cast<uint32_t>(std::max(1.0, needed * metering)));
        {
            const ISP_EXP_INFO_S info = exposure_info(ae);
            // Computed again in 64 bits because info.u32Exposure is cut at the 32-bit limit. It
            // keeps 10 fraction bits, and 0 means that the driver supplied no records.
            const uint64_t applied = ae.exposure && ae.gain
                ? uint64_t(info.u32ExpTime) * info.u32AGain / 1024 * info.u32DGain / 1024 * info.u32IspDGain
                : 0;
            // Here 1024 is gain 1: analog 2048, digital 1024 and ISP 2048 give 4096, a gain of 4.
            const uint64_t total_gain = uint64_t(info.u32AGain) * info.u32DGain / 1024 * info.u32IspDGain / 1024;
            // Inside this block the name hides the loop's frame counter; vi_capture below uses the
            // counter.
            IspFrame frame = isp_frame_for(attr.ae, attr.wb_type, attr.mwb, attr.denoise, attr.sharpen, attr.drc,
                                           applied, needed, static_cast<uint32_t>(std::min<uint64_t>(total_gain, UINT32_MAX)));
            frame.scene = scene;
            std::lock_guard lock(s.mutex);
            s.exposure = info;
            s.frame = frame;
        }
        // Called without the lock, because isp_current_frame and isp_note_metering take it
        // themselves. It gets the due time, not the present time.
        vi_capture(frame++, next);

        // Whole microseconds: 30 frames per second give 33333.
        const uint64_t period = 1000000u / fps;
        next += period;
        const uint64_t now = clock.now_us();
        // At 30 frames per second a delay of up to 33333 us past the next due time is caught up by
        // skipping the sleep; a longer one restarts the schedule at the present. Frame numbers go
        // on without a gap.
        if (now > next + period) next = now; // fell behind: drop the missed frames, keep the rate
        // Sleep in short steps so the exit call is noticed quickly.
        while (!s.exit_requested.load()) {
            const uint64_t t = clock.now_us();
            if (t >= next) break;
            // At most 20 ms per step. An early return does no harm, since the loop reads the clock
            // again.
            clock.sleep_until_us(std::min(next, t + 20000));
        }
    }
    std::lock_guard lock(s.mutex);
    s.running = false;
    // A finished run needs a new Init before Run is accepted again.
    s.inited = false;
    s.run_ended.notify_all();
    return HI_SUCCESS;
}

// Asks the loop to stop but does not wait for it, so registering or unregistering a sensor right
// afterwards can still return kBusy.
HI_S32 HI_MPI_ISP_Exit(HI_VOID) {
    MPP_ENTER();
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    s.exit_requested = true;
    s.inited = false;
    return HI_SUCCESS;
}

// Attribute stores: every get and set checks the system and copies the record.
#define ISP_STORE(SetName, GetName, Type, field, check)            \
    HI_S32 SetName(const Type *p) {                                \
        MPP_ENTER();                                               \
        if (!p) return kNullPtr;                                   \
        if (!sys_ready()) return kNotReady;                        \
        if (!(check)) return kIllegal;                             \
        IspState &s = isp_state();                                       \
        std::lock_guard lock(s.mutex);                             \
        s.attr.field = *p;                                         \
        return HI_SUCCESS;                                         \
    }                                                              \
    HI_S32 GetName(Type *p) {                                      \
        MPP_ENTER();                                               \
        if (!p) return kNullPtr;                                   \
        if (!sys_ready()) return kNotReady;                        \
        IspState &s = isp_state();                                       \
        std::lock_guard lock(s.mutex);                             \
        *p = s.attr.field;                                         \
        return HI_SUCCESS;                                         \
    }

// The last argument is an expression over p, evaluated after the null test; a refused record
// leaves the stored one unchanged, and `true` accepts any contents. Accepted records are kept
// exactly as given, so Get returns what was set and limits such as the gain floor apply where the
// values are used.
ISP_STORE(HI_MPI_ISP_SetImageAttr, HI_MPI_ISP_GetImageAttr, ISP_IMAGE_ATTR_S, image,
          p->u16FrameRate >= 1 && p->u16FrameRate <= 30 && p->u16Width >= 16 && p->u16Height >= 16 && p->enBayer <= 3)
ISP_STORE(HI_MPI_ISP_SetInputTiming, HI_MPI_ISP_GetInputTiming, ISP_INPUT_TIMING_S, timing, p->enWndMode <= 3)
ISP_STORE(HI_MPI_ISP_SetGammaTable, HI_MPI_ISP_GetGammaTable, ISP_GAMMA_TABLE_S, gamma, p->enGammaCurve <= 3)
ISP_STORE(HI_MPI_ISP_SetAIAttr, HI_MPI_ISP_GetAIAttr, ISP_AI_ATTR_S, ai, true)
ISP_STORE(HI_MPI_ISP_SetAEAttr, HI_MPI_ISP_GetAEAttr, ISP_AE_ATTR_S, ae, p->enAEMode <= 1)
ISP_STORE(HI_MPI_ISP_SetMEAttrEx, HI_MPI_ISP_GetMEAttrEx, ISP_ME_ATTR_EX_S, me, true)
ISP_STORE(HI_MPI_ISP_SetSharpenAttr, HI_MPI_ISP_GetSharpenAttr, ISP_SHARPEN_ATTR_S, sharpen, true)
ISP_STORE(HI_MPI_ISP_SetDenoiseAttr, HI_MPI_ISP_GetDenoiseAttr, ISP_DENOISE_ATTR_S, denoise, true)
ISP_STORE(HI_MPI_ISP_SetDRCAttr, HI_MPI_ISP_GetDRCAttr, ISP_DRC_ATTR_S, drc, true)
ISP_STORE(HI_MPI_ISP_SetAntiFlickerAttr, HI_MPI_ISP_GetAntiFlickerAttr, ISP_ANTIFLICKER_S, antiflicker, p->enMode <= 1)
ISP_STORE(HI_MPI_ISP_SetMWBAttr, HI_MPI_ISP_GetMWBAttr, ISP_MWB_ATTR_S, mwb, true)
ISP_STORE(HI_MPI_ISP_SetAWBAttr, HI_MPI_ISP_GetAWBAttr, ISP_AWB_ATTR_S, awb, true)

#define ISP_WORD(SetName, GetName, field, limit)                   \
    HI_S32 SetName(HI_U32 v) {                                     \
        MPP_ENTER(v);                                              \
        if (!sys_ready()) return kNotReady;                        \
        if (v > (limit)) return kIllegal;                          \
        IspState &s = isp_state();                                       \
        std::lock_guard lock(s.mutex);                             \
        s.attr.field = v;                                          \
        return HI_SUCCESS;                                         \
    }                                                              \
    HI_S32 GetName(HI_U32 *p) {                                    \
        MPP_ENTER();                                               \
        if (!p) return kNullPtr;                                   \
        if (!sys_ready()) return kNotReady;                        \
        IspState &s = isp_state();                                       \
        std::lock_guard lock(s.mutex);                             \
        *p = s.attr.field;                                         \
        return HI_SUCCESS;                                         \
    }

ISP_WORD(HI_MPI_ISP_SetExposureType, HI_MPI_ISP_GetExposureType, exposure_type, 1u)
ISP_WORD(HI_MPI_ISP_SetWBType, HI_MPI_ISP_GetWBType, wb_type, 1u)
ISP_WORD(HI_MPI_ISP_SetAWBAlgType, HI_MPI_ISP_GetAWBAlgType, awb_alg, 2u)

HI_S32 HI_MPI_ISP_QueryExposureInfo(ISP_EXP_INFO_S *pstExpInfo) {
    MPP_ENTER();
    if (!pstExpInfo) return kNullPtr;
    if (!sys_ready()) return kNotReady;
    IspState &s = isp_state();
    std::lock_guard lock(s.mutex);
    // With a sensor registered, the info is all zeros before the first pass and stays at the last
    // pass's values after Run ends.
    if (!s.registered) return kNotPerm;
    *pstExpInfo = s.exposure;
    return HI_SUCCESS;
}

} // extern "C"
