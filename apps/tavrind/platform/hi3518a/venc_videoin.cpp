#include "venc_videoin.h"

#include "his_core.h"
#include "local_peer.h"
#include "motion.h"
#include "mpi_isp.h"
#include "mpi_sys.h"
#include "venc_image.h"
#include "privacy_mask.h"
#include "venc_vi_vpss.h"
#include "video_context.h"
#include "videod_clock.h"
#include "videod_config.h"
#include "camera_log.h"
#include "zosd_overlay.h"

#include <atomic>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr const char *kUserName = "tavrind";

PtsSyncState pts_sync;
// The video side this input was brought up for: a failing service stops it.
std::atomic<VideoContext *> started_for{nullptr};

uint64_t wall_clock_us()
{
    const timeval now = videod_clock_now();
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

void deregister() { HisCore_Register("off", kUserName, getpid()); }

// A service that cannot run (the motion command socket) stops the daemon in order, and
// the daemon then ends with `status`.
void stop_daemon(int status)
{
    VideoContext *video = started_for.load();
    if (video == nullptr)
        return;
    video->exit_status = status;
    video->stop = 1;
}

MotionSettings motion_settings(const VideoContext &config)
{
    MotionSettings settings;
    settings.max_width = config.capture_width;
    settings.max_height = config.capture_height;
    for (int i = 0; i < config.image_source_count; ++i)
        settings.window_counts.push_back(config.image_sources ? config.image_sources[i].motion_window_count : 0);
    settings.listen = local_peer_listen;
    settings.accept = local_peer_accept;
    settings.fatal = stop_daemon;
    return settings;
}

// Disables all six channels whatever was enabled; failures are only logged.
void disable_vpss_channels()
{
    for (int channel : kVpssDisableOrder)
        SAMPLE_COMM_VPSS_DisableChn(kVpssGroup, channel);
}

int enable_vpss_channels(const SIZE_S &size)
{
    for (int channel : kVpssEnableOrder) {
        VPSS_CHN_ATTR_S attr;
        VPSS_CHN_MODE_S mode;
        VPSS_EXT_CHN_ATTR_S ext;
        bool has_mode = false;
        videoin_vpss_channel(channel, size, attr, mode, has_mode, ext);
        const bool physical = channel <= 1;
        int result = SAMPLE_COMM_VPSS_EnableChn(kVpssGroup, channel, physical ? &attr : nullptr,
                                                has_mode ? &mode : nullptr, physical ? nullptr : &ext);
        if (result != 0)
            return result;
    }
    return 0;
}

} // namespace

int VencVideoIn_Initial(void **, VideoContext *config)
{
    if (HisCore_Register("on", kUserName, getpid()) != 0)
        return -1;
    started_for = config;
    // Each failure below takes down what the steps before it started, in reverse order.
    const ViStartMode mode{2, 0, 0};
    int result = SAMPLE_COMM_VI_StartVi(&mode);
    if (result != 0) {
        VLOG(kLogAlways, "start vi failed!\n");
        VencVideoIn_StopVi();
        deregister();
        return result;
    }

    ISP_AI_ATTR_S iris{};
    if (HI_MPI_ISP_GetAIAttr(&iris) != 0) {
        VLOG(kLogAlways, "HI_MPI_ISP_GetAIAttr failed!\n");
    } else {
        iris.bIrisEnable = HI_FALSE; // the lens has no automatic iris
        if (HI_MPI_ISP_SetAIAttr(&iris) != 0)
            VLOG(kLogAlways, "HI_MPI_ISP_SetAIAttr failed!\n");
    }

    const SIZE_S size = videoin_capture_size(SensorType);
    const VPSS_GRP_ATTR_S group = videoin_vpss_group_attr(size);
    if ((result = VencVideoIn_StartVpssGroup(kVpssGroup, &group)) != 0) {
        VLOG(kLogAlways, "Start Vpss failed!\n");
        SAMPLE_COMM_VPSS_StopGroup(kVpssGroup);
        VencVideoIn_StopVi();
        deregister();
        return result;
    }
    if ((result = VencVideoIn_BindViVpss()) != 0) {
        VLOG(kLogAlways, "Vi bind Vpss failed!\n");
        VencVideoIn_UnbindViVpss();
        SAMPLE_COMM_VPSS_StopGroup(kVpssGroup);
        VencVideoIn_StopVi();
        deregister();
        return result;
    }
    if ((result = enable_vpss_channels(size)) != 0) {
        VLOG(kLogAlways, "Enable vpss chn failed!\n");
        disable_vpss_channels();
        VencVideoIn_UnbindViVpss();
        SAMPLE_COMM_VPSS_StopGroup(kVpssGroup);
        VencVideoIn_StopVi();
        deregister();
        return result;
    }

    if (sensor_is_sony(SensorType))
        Vencvideoin_Start_Exposure_Thread();
    if (config != nullptr)
        Motion_Start(motion_settings(*config)); // without it the daemon runs on, detecting nothing
    if (config != nullptr)
        PrivacyMask_Init(PrivacyMaskSettings{config->capture_width, config->capture_height,
                                             config->image_source_count, config->image_sources});
    if (ZOSD_Acquire(nullptr) == kZosdNoFont) {
        // Without its font the daemon cannot draw its text: it ends with 255, after taking
        // down what it brought up so that the media-core users file is left clean.
        VencVideoIn_Release(nullptr);
        std::exit(255);
    }

    const uint64_t now = wall_clock_us();
    if ((result = HI_MPI_SYS_InitPtsBase(now)) != 0) {
        VLOG(kLogAlways, "HI_MPI_SYS_InitPtsBase failed with %#x!\n", static_cast<unsigned>(result));
        // A start that fails is undone like every other step, so start-up leaves nothing running.
        VencVideoIn_Release(nullptr);
        return result;
    }
    pts_sync = PtsSyncState{};
    pts_sync.last_sync_us = now;
    return 0;
}

int VencVideoIn_Release(void *)
{
    Vencvideoin_Stop_Exposure_Thread(); // it calls the kit: it ends before the input goes
    PrivacyMask_Exit();
    ZOSD_Release(nullptr); // stops the on-screen display whoever else holds it
    Motion_Stop();
    disable_vpss_channels();
    VencVideoIn_UnbindViVpss();
    SAMPLE_COMM_VPSS_StopGroup(kVpssGroup);
    VencVideoIn_StopVi();
    deregister(); // releases the media core when this was its last user
    return 0;
}

PtsSyncAction pts_sync_step(PtsSyncState &state, time_t second, uint64_t now_us)
{
    if (second == state.last_second)
        return PtsSyncAction::None;
    state.last_second = second;
    if (state.phase == 0) {
        state.phase = 1;
        return PtsSyncAction::None;
    }
    state.phase = state.phase < 0 ? 1 : 0;
    // A clock that stood still or went back needs a new base: a sync never runs backwards.
    const PtsSyncAction action = now_us <= state.last_sync_us ? PtsSyncAction::ResetAndSync : PtsSyncAction::Sync;
    state.last_sync_us = now_us;
    return action;
}

int VencVideoIn_SyncPts()
{
    const timeval now = videod_clock_now();
    const uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
    const PtsSyncAction action = pts_sync_step(pts_sync, now.tv_sec, now_us);
    if (action == PtsSyncAction::None)
        return 0;
    if (action == PtsSyncAction::ResetAndSync) {
        if (HI_S32 result = HI_MPI_SYS_InitPtsBase(now_us))
            VLOG(kLogAlways, "HI_MPI_SYS_InitPtsBase failed with %#x!\n", static_cast<unsigned>(result));
    }
    HI_S32 result = HI_MPI_SYS_SyncPts(now_us);
    if (result != 0)
        VLOG(kLogAlways, "HI_MPI_SYS_SyncPts failed with %#x!\n", static_cast<unsigned>(result));
    return result;
}
