// The per-frame picture stages of the virtual sensor, the ISP and the VPSS: what the
// scene shows, and how exposure, white balance, noise reduction, sharpening and wide
// dynamic range change it. Neutral settings skip their stage, so the default picture and
// its cost stay those of the bare test pattern.
#pragma once

#include "internal.h"
#include "mpi_isp.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mpp::internal {

// ---- Scene file (MPP_SENSOR_SCENE) ---------------------------------------------------

// A rectangle of random black or white 8x8 squares, in 0..10000 of the sensor picture.
struct SceneNoise {
    int left = 0, top = 0, right = 0, bottom = 0;
};
struct Scene {
    std::optional<uint32_t> exposure; // lines at gain 1.0 the scene needs
    bool still = false;               // the pattern stands: frame 0 every frame
    std::optional<SceneNoise> noise;
};
// Lines in any order; unknown and malformed lines are ignored.
Scene parse_scene(std::string_view text);
// A scene file, read again whenever its modification time or size changes; defaults
// without a path or a file.
class SceneFile {
public:
    explicit SceneFile(std::string path) : path_(std::move(path)) {}
    Scene scene();

private:
    std::string path_;
    std::mutex mutex_;
    bool known_ = false;
    timespec mtime_{};
    off_t size_ = -1;
    Scene scene_;
};
// The scene of the file named by MPP_SENSOR_SCENE.
Scene current_scene();

// ---- ISP stages ----------------------------------------------------------------------

// What the ISP applies to one sensor frame; the run loop decides it before the capture.
struct IspFrame {
    Scene scene;
    double exposure = 1.0;           // applied / needed exposure; 1.0 leaves the picture
    bool meter = false;              // the AE's zone weights are not uniform: measure the scene
    uint8_t weights[AE_ZONE_ROW][AE_ZONE_COLUMN] = {};
    bool white_balance = false;      // manual white balance
    double wb_gain[3] = {1, 1, 1};   // R, G, B, the largest 1.0
    int nr_threshold = 0;            // 0: no noise reduction
    int sharpen = 0;                 // 0: no sharpening
    int wdr = 0;                     // 0: no tone curve; else strength 1..255
};

// The frame's settings from the ISP attributes and the applied exposure (`applied`:
// lines x gains, 1024 = 1.0, 0 when no sensor gives it) for a scene needing `needed` lines.
IspFrame isp_frame_for(const ISP_AE_ATTR_S &ae, HI_U32 wb_type, const ISP_MWB_ATTR_S &mwb,
                       const ISP_DENOISE_ATTR_S &nr, const ISP_SHARPEN_ATTR_S &sharpen, const ISP_DRC_ATTR_S &drc,
                       uint64_t applied, uint32_t needed, uint32_t total_gain);

// Ratio of the scene's mean luma (uniform weights) to its mean under the zone weights.
double scene_metering(const Picture &p, const uint8_t weights[AE_ZONE_ROW][AE_ZONE_COLUMN]);

// The ISP side (isp.cpp): the settings of the frame being captured, and the metering the
// next pass of automatic exposure uses.
IspFrame isp_current_frame();
void isp_note_metering(double metering);

// Draws sensor frame `frame_number` (scene) and applies the ISP stages in order.
void render_sensor_frame(Picture &p, uint32_t frame_number);

// Single stages (benchmarks and tests call them one by one).
void stage_scene(Picture &p, uint32_t frame_number, const Scene &scene);
void stage_exposure(Picture &p, double ratio);
void stage_white_balance(Picture &p, const double gain[3]);
void stage_noise_reduction(Picture &p, int threshold);
void stage_sharpen(Picture &p, int strength);
void stage_wdr(Picture &p, int strength);

// ---- VPSS group noise reduction ------------------------------------------------------

// Spatial smoothing by `sf` and blending with `previous` (the group's last output, may be
// null or of another size) by `tf`; returns the new picture.
PictureRef vpss_noise_reduction(const PictureRef &picture, const PictureRef &previous, int sf, int tf);

} // namespace mpp::internal
