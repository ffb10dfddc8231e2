/*
 * Turns the sensor kind into attribute records for the VI device, VI channel, ISP and VPSS, and
 * makes the platform calls that start and stop those stages. SAMPLE_COMM_VI_StartIsp fixes the
 * input order: sensor, VI device, ISP with its thread, VI channel. The VPSS group, the binding and
 * the VPSS channels are separate steps that VencVideoIn_Initial puts in order. The record builders
 * make no platform calls, while the start steps read the globals SensorType and IspFrameRate30.
 * The state kept between calls is the ISP thread pointer, set by SAMPLE_COMM_ISP_Run and cleared
 * by VencVideoIn_StopIsp without a lock, so start and stop must not overlap.
 */
#include "venc_vi_vpss.h"

#include "his_core.h"
#include "mpi_sys.h"
#include "sensor_imx122.h"
#include "venc_videoin.h"
#include "camera_log.h"

#include <cstdio>
#include <system_error>
#include <thread>

namespace {

constexpr int kViDev = 0;
constexpr int kViChn = 0;
constexpr HI_U32 kPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;

// Created on the heap and never destroyed by a static destructor: a process that exits
// during start-up (status 1) leaves the thread running and must not abort over it.
std::thread *isp_thread = nullptr;

// Both ends are inclusive, which matches the "[0,%d]" range printed when a number is refused.
bool group_in_range(int group) { return group >= 0 && group <= kVpssMaxGroup; }
bool channel_in_range(int channel) { return channel >= 0 && channel <= kVpssMaxChannel; }

} // namespace

// The ISP image, the VI capture rectangle and the VPSS group all take their size from here. The
// active sizes in videoin_dev_attr and the window lengths in videoin_isp_input_timing repeat the
// same numbers, so a new sensor size has to be entered in all three places.
SIZE_S videoin_capture_size(int sensor)
{
    return sensor_is_sony(sensor) ? SIZE_S{1920, 1080} : SIZE_S{1280, 720};
}

VI_DEV_ATTR_S videoin_dev_attr(int sensor)
{
    const bool sony = sensor_is_sony(sensor);
    VI_DEV_ATTR_S a{};
    a.enIntfMode = 2;
    a.enWorkMode = 0;
    // 0xFFF00000 has the top 12 bits set and 0xFFC00000 the top 10.
    a.au32CompMask[0] = sony ? 0xFFF00000u : 0xFFC00000u;
    a.au32CompMask[1] = 0;
    a.enScanMode = 1;
    // Needed because the value initialisation above left zeros in these entries.
    for (HI_S32 &ad : a.s32AdChnId)
        ad = -1;
    a.enDataSeq = 2;
    a.au32SyncCfg[0] = 1; // words 10-15: 1, 0, 0, 0, 0, 0
    // For a sensor that is not Sony the horizontal values add up to 408 + 1280 + 0 = 1688 and the
    // vertical ones to 6 + 720 + 6 = 732. For Sony only the active part is non-zero.
    a.u32HsyncHfb = sony ? 0 : 408;
    a.u32HsyncAct = sony ? 1920 : 1280;
    a.u32HsyncHbb = 0;
    a.u32VsyncVfb = sony ? 0 : 6;
    a.u32VsyncVact = sony ? 1080 : 720;
    a.u32VsyncVbb = sony ? 0 : 6;
    a.enDataPath = 1;
    a.enInputDataType = 1;
    a.bDataRev = 0;
    return a;
}

VI_CHN_ATTR_S videoin_chn_attr(const RECT_S &capture, const SIZE_S &size, int mirror_flip)
{
    VI_CHN_ATTR_S a{};
    a.stCapRect = capture;
    a.stDestSize = size;
    a.enCapSel = 2;
    a.enPixFormat = kPixelFormat;
    // A value outside 1 to 3, such as the 0 passed by VencVideoIn_Initial, leaves both switches
    // off.
    a.bMirror = (mirror_flip == 1 || mirror_flip == 3) ? HI_TRUE : HI_FALSE;
    a.bFlip = (mirror_flip == 2 || mirror_flip == 3) ? HI_TRUE : HI_FALSE;
    a.bChromaResample = HI_FALSE;
    // Source and target rate are the same 30, also when videoin_isp_image_attr picks 25 for the
    // ISP.
    a.s32SrcFrameRate = 30;
    a.s32FrameRate = 30;
    return a;
}

ISP_IMAGE_ATTR_S videoin_isp_image_attr(int sensor, int isp_frame_rate_30)
{
    const SIZE_S size = videoin_capture_size(sensor);
    ISP_IMAGE_ATTR_S a{};
    // The narrowing loses nothing: the largest value is 1920.
    a.u16Width = static_cast<HI_U16>(size.u32Width);
    a.u16Height = static_cast<HI_U16>(size.u32Height);
    a.u16FrameRate = isp_frame_rate_30 ? 30 : 25;
    a.enBayer = sensor_is_sony(sensor) ? 0 : 3;
    return a;
}

ISP_INPUT_TIMING_S videoin_isp_input_timing(int sensor)
{
    ISP_INPUT_TIMING_S t{};
    // The two IMX sensors differ only in where the window starts: the IMX122 spans 200 to 2120
    // across and 12 to 1092 down, the IMX222 168 to 2088 and 28 to 1108. The last branch takes all
    // other kinds, kSensorUnknown included.
    t.enWndMode = 3;
    if (sensor == kSensorIMX122) {
        t.u16HorWndStart = 200, t.u16HorWndLength = 1920, t.u16VerWndStart = 12, t.u16VerWndLength = 1080;
    } else if (sensor == kSensorIMX222) {
        t.u16HorWndStart = 168, t.u16HorWndLength = 1920, t.u16VerWndStart = 28, t.u16VerWndLength = 1080;
    } else {
        t.u16HorWndStart = 0, t.u16HorWndLength = 1280, t.u16VerWndStart = 4, t.u16VerWndLength = 720;
    }
    return t;
}

// The record is filled by position, so the nine values must stay in the field order of
// VPSS_GRP_ATTR_S.
VPSS_GRP_ATTR_S videoin_vpss_group_attr(const SIZE_S &size)
{
    // Words 3-8: 0, 0, 1, 1, 1, 0; word 6 is the group's noise reduction.
    return VPSS_GRP_ATTR_S{size.u32Width, size.u32Height, kPixelFormat, 0, 0, 1, 1, 1, 0};
}

// All outputs are reset before the channel is looked at, so a caller may pass uninitialised
// records, as enable_vpss_channels does, and finds them zeroed even when the result is false
// (channel 2, for example).
bool videoin_vpss_channel(int channel, const SIZE_S &size, VPSS_CHN_ATTR_S &attr, VPSS_CHN_MODE_S &mode,
                          bool &has_mode, VPSS_EXT_CHN_ATTR_S &ext)
{
    attr = VPSS_CHN_ATTR_S{};
    mode = VPSS_CHN_MODE_S{};
    ext = VPSS_EXT_CHN_ATTR_S{};
    has_mode = false;
    switch (channel) {
    case 0:
    case 1:
        attr.bSpEn = 1;
        // Channel 0 reports no mode record, so SAMPLE_COMM_VPSS_EnableChn makes no SetChnMode call
        // for it; channel 1 is put in user mode with an explicit size.
        if (channel == 1) {
            mode = VPSS_CHN_MODE_S{VPSS_CHN_MODE_USER, size.u32Width, size.u32Height, 0, kPixelFormat};
            has_mode = true;
        }
        return true;
    case 3:
    case 4:
    case 5:
    case 6:
        ext = VPSS_EXT_CHN_ATTR_S{1, size.u32Width, size.u32Height, 30, 30, kPixelFormat};
        return true;
    default:
        return false;
    }
}

// Loads the sensor's register set and selects image mode 0 before registering the callbacks. Only
// the registration result is checked and returned.
int SAMPLE_COMM_ISP_SensorInit()
{
    imx_load_register_set();
    imx_set_image_mode(0);
    int result = sensor_register_callback();
    if (result != 0)
        VLOG(kLogAlways, "%s: sensor_register_callback failed with %#x!\n", __func__, static_cast<unsigned>(result));
    return result;
}

// A device whose attributes were refused is not enabled; the refusal code is returned instead.
int VencVideoIn_StartViDev(int dev)
{
    const VI_DEV_ATTR_S attr = videoin_dev_attr(SensorType);
    HI_S32 result = HI_MPI_VI_SetDevAttr(dev, &attr);
    return result != 0 ? result : HI_MPI_VI_EnableDev(dev);
}

// Any failure returns at once and leaves the ISP as far as it got; SAMPLE_COMM_ISP_Run does the
// cleaning up with HI_MPI_ISP_Exit.
int SAMPLE_COMM_ISP_Init()
{
    HI_S32 result = HI_MPI_ISP_Init();
    if (result != 0) {
        VLOG(kLogAlways, "%s: HI_MPI_ISP_Init failed!\n", __func__);
        return result;
    }
    const ISP_IMAGE_ATTR_S image = videoin_isp_image_attr(SensorType, IspFrameRate30);
    if ((result = HI_MPI_ISP_SetImageAttr(&image)) != 0) {
        VLOG(kLogAlways, "%s: HI_MPI_ISP_SetImageAttr failed with %#x!\n", __func__, static_cast<unsigned>(result));
        return result;
    }
    const ISP_INPUT_TIMING_S timing = videoin_isp_input_timing(SensorType);
    if ((result = HI_MPI_ISP_SetInputTiming(&timing)) != 0) {
        VLOG(kLogAlways, "%s: HI_MPI_ISP_SetInputTiming failed with %#x!\n", __func__, static_cast<unsigned>(result));
        return result;
    }
    // The table is read first so that writing it back changes at most the curve selector. For a
    // known sensor it goes back as it was read.
    ISP_GAMMA_TABLE_S gamma{};
    if ((result = HI_MPI_ISP_GetGammaTable(&gamma)) != 0) {
        VLOG(kLogAlways, "%s: HI_MPI_ISP_GetGammaTable failed with %#x!\n", __func__, static_cast<unsigned>(result));
        return result;
    }
    if (SensorType == kSensorUnknown)
        gamma.enGammaCurve = 0;
    if ((result = HI_MPI_ISP_SetGammaTable(&gamma)) != 0) {
        VLOG(kLogAlways, "%s: HI_MPI_ISP_SetGammaTable failed with %#x!\n", __func__, static_cast<unsigned>(result));
        return result;
    }
    return 0;
}

// A result of 0 means that the thread was created; what HI_MPI_ISP_Run returns inside it is not
// looked at. The pointer is overwritten here, so a second start needs VencVideoIn_StopIsp first.
int SAMPLE_COMM_ISP_Run()
{
    if (SAMPLE_COMM_ISP_Init() != 0) {
        HI_MPI_ISP_Exit(); // undoes an initialisation that got past its first step
        std::printf("%s: ISP init failed!\n", __func__);
        return -1;
    }
    try {
        // When the thread constructor throws, the assignment does not happen and isp_thread stays
        // null, so VencVideoIn_StopVi has nothing to join.
        isp_thread = new std::thread([] { HI_MPI_ISP_Run(); });
    } catch (const std::system_error &) {
        std::printf("%s: create isp running thread failed!\n", __func__);
        HI_MPI_ISP_Exit();
        return -1;
    }
    return 0;
}

int VencVideoIn_StartViChn(int chn, const RECT_S &capture, const SIZE_S &size, const ViStartMode &mode)
{
    const VI_CHN_ATTR_S attr = videoin_chn_attr(capture, size, mode.mirror_flip);
    HI_S32 result = HI_MPI_VI_SetChnAttr(chn, &attr);
    if (result != 0) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(result));
        return result;
    }
    // Rotation 0 makes no call at all. A rotation is set before the channel is enabled, and a
    // refused one leaves the channel disabled.
    if (mode.rotation != 0 && (result = HI_MPI_VI_SetRotate(chn, static_cast<HI_U32>(mode.rotation))) != 0) {
        VLOG(kLogAlways, "HI_MPI_VI_SetRotate failed with %#x!\n", static_cast<unsigned>(result));
        return result;
    }
    if ((result = HI_MPI_VI_EnableChn(chn)) != 0) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(result));
        return result;
    }
    return 0;
}

// A failure in the first three steps can leave the VI device enabled; VencVideoIn_Initial answers
// each failure with VencVideoIn_StopVi, which disables it.
int SAMPLE_COMM_VI_StartIsp(const ViStartMode *mode)
{
    if (mode == nullptr) {
        VLOG(kLogAlways, "%s: null ptr\n", __func__);
        return -1;
    }
    if (SAMPLE_COMM_ISP_SensorInit() != 0) {
        VLOG(kLogAlways, "%s: Sensor init failed!\n", __func__);
        return -1;
    }
    if (VencVideoIn_StartViDev(kViDev) != 0) {
        VLOG(kLogAlways, "%s: start vi dev[%d] failed!\n", __func__, kViDev);
        return -1;
    }
    if (SAMPLE_COMM_ISP_Run() != 0) {
        VLOG(kLogAlways, "%s: ISP init failed!\n", __func__);
        return -1;
    }
    const SIZE_S size = videoin_capture_size(SensorType);
    // The rectangle covers the whole sensor picture and the destination has the same size, so the
    // VI channel neither crops nor scales.
    const RECT_S capture{0, 0, size.u32Width, size.u32Height};
    if (VencVideoIn_StartViChn(kViChn, capture, size, *mode) != 0) {
        // This also clears isp_thread, so the caller's VencVideoIn_StopVi does not stop the ISP a
        // second time.
        VencVideoIn_StopIsp();
        return -1;
    }
    return 0;
}

int SAMPLE_COMM_VI_StartVi(const ViStartMode *mode)
{
    if (mode == nullptr) {
        VLOG(kLogAlways, "%s: null ptr\n", __func__);
        return -1;
    }
    return SAMPLE_COMM_VI_StartIsp(mode);
}

void VencVideoIn_StopIsp()
{
    HI_MPI_ISP_Exit(); // makes the run loop return
    // The join has to follow the exit call, since the thread ends only when HI_MPI_ISP_Run
    // returns; the other way round it would wait for good. Clearing the pointer lets a repeated
    // call skip the join.
    if (isp_thread != nullptr) {
        isp_thread->join();
        delete isp_thread;
        isp_thread = nullptr;
    }
}

bool VencVideoIn_IspThreadStarted() { return isp_thread != nullptr; }

// The result is 0 or -1; the platform's own codes go to the log only. The call blocks until the
// ISP thread has ended.
int VencVideoIn_StopVi()
{
    // Every step is tried: a channel that never came up must not keep the device and the
    // ISP thread running.
    int first_failure = 0;
    HI_S32 result = HI_MPI_VI_DisableChn(kViChn);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_VI_DisableChn failed with %#x\n", static_cast<unsigned>(result));
        first_failure = -1;
    }
    result = HI_MPI_VI_DisableDev(kViDev);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_VI_DisableDev failed with %#x\n", static_cast<unsigned>(result));
        if (first_failure == 0)
            first_failure = -1;
    }
    // No thread means that it never started or was already stopped, and both of those paths have
    // called HI_MPI_ISP_Exit themselves where it was needed.
    if (isp_thread != nullptr)
        VencVideoIn_StopIsp();
    return first_failure;
}

// Creates, tunes and starts the group. A failure after the creation leaves the group existing, and
// VencVideoIn_Initial then calls SAMPLE_COMM_VPSS_StopGroup.
int VencVideoIn_StartVpssGroup(int group, const VPSS_GRP_ATTR_S *attr)
{
    if (!group_in_range(group)) {
        VLOG(kLogAlways, "VpssGrp%d is out of rang. \n", group);
        return -1;
    }
    if (attr == nullptr) {
        VLOG(kLogAlways, "null ptr,line%d. \n", __LINE__);
        return -1;
    }
    HI_S32 result = HI_MPI_VPSS_CreateGrp(group, attr);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_VPSS_CreateGrp failed with %#x!\n", static_cast<unsigned>(result));
        return -1;
    }
    // Reading the parameters first keeps the platform's values for the fields that are not set
    // below.
    VPSS_GRP_PARAM_S param{};
    if ((result = HI_MPI_VPSS_GetGrpParam(group, &param)) != 0) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(result));
        return -1;
    }
    param.u32ChromaSfStrength = 8;
    param.u32ChromaTfStrength = 8;
    param.u32MotionLimit = 0;
    if ((result = HI_MPI_VPSS_SetGrpParam(group, &param)) != 0) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(result));
        return -1;
    }
    if ((result = HI_MPI_VPSS_StartGrp(group)) != 0) {
        VLOG(kLogAlways, "HI_MPI_VPSS_StartGrp failed with %#x\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

// The group is stopped before it is destroyed; when the stop fails, the destroy is not attempted.
int SAMPLE_COMM_VPSS_StopGroup(int group)
{
    if (!group_in_range(group)) {
        VLOG(kLogAlways, "VpssGrp%d is out of rang[0,%d]. \n", group, kVpssMaxGroup);
        return -1;
    }
    HI_S32 result = HI_MPI_VPSS_StopGrp(group);
    if (result != 0) {
        VLOG(kLogAlways, "%s failed with %#x\n", __func__, static_cast<unsigned>(result));
        return -1;
    }
    if ((result = HI_MPI_VPSS_DestroyGrp(group)) != 0) {
        VLOG(kLogAlways, "%s failed with %#x\n", __func__, static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

// Channels 0 and 1 need attr, higher ones need ext, and mode is optional. The null check refuses
// only a call with neither record; a record of the wrong kind is caught by the branches below.
int SAMPLE_COMM_VPSS_EnableChn(int group, int channel, const VPSS_CHN_ATTR_S *attr, const VPSS_CHN_MODE_S *mode,
                               const VPSS_EXT_CHN_ATTR_S *ext)
{
    if (!group_in_range(group)) {
        VLOG(kLogAlways, "VpssGrp%d is out of rang[0,%d]. \n", group, kVpssMaxGroup);
        return -1;
    }
    if (!channel_in_range(channel)) {
        VLOG(kLogAlways, "VpssChn%d is out of rang[0,%d]. \n", channel, kVpssMaxChannel);
        return -1;
    }
    if (attr == nullptr && ext == nullptr) {
        VLOG(kLogAlways, "null ptr,line%d. \n", __LINE__);
        return -1;
    }
    HI_S32 result = 0;
    if (channel <= 1) { // channels 0 and 1 are physical
        // With a null attr the platform is not called and the log shows a code of 0.
        if (attr == nullptr || (result = HI_MPI_VPSS_SetChnAttr(group, channel, attr)) != 0) {
            VLOG(kLogAlways, "HI_MPI_VPSS_SetChnAttr failed with %#x\n", static_cast<unsigned>(result));
            return -1;
        }
        if (mode != nullptr && (result = HI_MPI_VPSS_SetChnMode(group, channel, mode)) != 0) {
            VLOG(kLogAlways, "%s failed with %#x\n", __func__, static_cast<unsigned>(result));
            return -1;
        }
    } else if (ext == nullptr || (result = HI_MPI_VPSS_SetExtChnAttr(group, channel, ext)) != 0) {
        VLOG(kLogAlways, "%s failed with %#x\n", __func__, static_cast<unsigned>(result));
        return -1;
    }
    // Enabling comes last, so a channel runs only with a configuration the platform accepted.
    if ((result = HI_MPI_VPSS_EnableChn(group, channel)) != 0) {
        VLOG(kLogAlways, "HI_MPI_VPSS_EnableChn failed with %#x\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int SAMPLE_COMM_VPSS_DisableChn(int group, int channel)
{
    if (!group_in_range(group)) {
        VLOG(kLogAlways, "VpssGrp%d is out of rang[0,%d]. \n", group, kVpssMaxGroup);
        return -1;
    }
    if (!channel_in_range(channel)) {
        VLOG(kLogAlways, "VpssChn%d is out of rang[0,%d]. \n", channel, kVpssMaxChannel);
        return -1;
    }
    HI_S32 result = HI_MPI_VPSS_DisableChn(group, channel);
    if (result != 0) {
        VLOG(kLogAlways, "%s failed with %#x\n", __func__, static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

namespace {

// Bind and unbind use this same pair, so the link taken down is exactly the one set up.
const MPP_CHN_S kViSource{HI_ID_VIU, kViDev, kViChn};
const MPP_CHN_S kVpssDestination{HI_ID_VPSS, kVpssGroup, 0};

} // namespace

// VencVideoIn_Initial binds after the group has started and before its channels are enabled.
int VencVideoIn_BindViVpss()
{
    HI_S32 result = HI_MPI_SYS_Bind(&kViSource, &kVpssDestination);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_SYS_Bind failed with %#x!\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}

int VencVideoIn_UnbindViVpss()
{
    HI_S32 result = HI_MPI_SYS_UnBind(&kViSource, &kVpssDestination);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_SYS_UnBind failed with %#x!\n", static_cast<unsigned>(result));
        return -1;
    }
    return 0;
}
