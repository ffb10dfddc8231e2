// The steps of the picture path below the video input: sensor start, VI device and
// channel, ISP initialisation and its run thread, VPSS group 0 and its channels, and the
// VI -> VPSS binding. Also the attribute records each step hands to the media platform,
// chosen by the sensor kind (pure functions, so tests can read them).
#pragma once

#include "mpi_isp.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"

// VI mode (2, not read further), rotation and mirror/flip mode (1 mirror, 2 flip, 3 both).
struct ViStartMode {
    int32_t vi_mode;
    int32_t rotation;
    int32_t mirror_flip;
};

inline constexpr int kVpssGroup = 0;
inline constexpr int kVpssMaxGroup = 128;
inline constexpr int kVpssMaxChannel = 8;
// VPSS channels of group 0: 0, 1 and 3 feed the video encoders of index 0, 1 and 2,
// 4, 5 and 6 the snapshot encoders of the same indices.
inline constexpr int kVpssEnableOrder[] = {0, 1, 3, 4, 5, 6};
inline constexpr int kVpssDisableOrder[] = {3, 4, 5, 6, 0, 1};

// Attribute records by sensor kind (SensorType) and the 30/25 fps flag.
SIZE_S videoin_capture_size(int sensor);
VI_DEV_ATTR_S videoin_dev_attr(int sensor);
VI_CHN_ATTR_S videoin_chn_attr(const RECT_S &capture, const SIZE_S &size, int mirror_flip);
ISP_IMAGE_ATTR_S videoin_isp_image_attr(int sensor, int isp_frame_rate_30);
ISP_INPUT_TIMING_S videoin_isp_input_timing(int sensor);
VPSS_GRP_ATTR_S videoin_vpss_group_attr(const SIZE_S &size);
// The channel's configuration: physical channels fill attr (and mode for channel 1),
// extended channels ext. Returns false for a channel that is not used.
bool videoin_vpss_channel(int channel, const SIZE_S &size, VPSS_CHN_ATTR_S &attr, VPSS_CHN_MODE_S &mode,
                          bool &has_mode, VPSS_EXT_CHN_ATTR_S &ext);

// Each returns 0, or the failing value (-1 or the platform's code).
int SAMPLE_COMM_VI_StartVi(const ViStartMode *mode);
int SAMPLE_COMM_VI_StartIsp(const ViStartMode *mode);
int SAMPLE_COMM_ISP_SensorInit();
int SAMPLE_COMM_ISP_Init();
int SAMPLE_COMM_ISP_Run();
int VencVideoIn_StartViDev(int dev);
int VencVideoIn_StartViChn(int chn, const RECT_S &capture, const SIZE_S &size, const ViStartMode &mode);
// Disables VI channel 0 and device 0 and stops the ISP run thread; every step is tried,
// the first failure is returned.
int VencVideoIn_StopVi();
void VencVideoIn_StopIsp();
// True while the ISP run thread started here has not been joined.
bool VencVideoIn_IspThreadStarted();

int VencVideoIn_StartVpssGroup(int group, const VPSS_GRP_ATTR_S *attr);
int SAMPLE_COMM_VPSS_StopGroup(int group);
int SAMPLE_COMM_VPSS_EnableChn(int group, int channel, const VPSS_CHN_ATTR_S *attr, const VPSS_CHN_MODE_S *mode,
                               const VPSS_EXT_CHN_ATTR_S *ext);
int SAMPLE_COMM_VPSS_DisableChn(int group, int channel);
int VencVideoIn_BindViVpss();
int VencVideoIn_UnbindViVpss();
