// What the platform's modules share among themselves: the call-entry hook of the journal,
// the picture record that flows VI -> VPSS -> VENC, and each module's hooks.
#pragma once

#include "hi_types.h"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace mpp::internal {

// Records the call (when the journal is on) and answers an injected fault for it.
std::optional<int32_t> enter(const char *name, std::initializer_list<long long> args);

// First statement of every HI_MPI_ call: an injected fault returns its code at once.
#define MPP_ENTER(...)                                                                    \
    do {                                                                                  \
        if (auto mpp_fault_ = ::mpp::internal::enter(__func__, {__VA_ARGS__})) return *mpp_fault_; \
    } while (0)

// One picture in NV12 with lines `width` bytes apart (Y plane, then interleaved Cb/Cr).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
    uint64_t pts = 0;        // presentation time stamp at capture (microseconds)
    uint32_t sequence = 0;   // sensor frame number
    uint8_t *y() { return data.data(); }
    uint8_t *uv() { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t *y() const { return data.data(); }
    const uint8_t *uv() const { return data.data() + static_cast<size_t>(width) * height; }
};
using PictureRef = std::shared_ptr<const Picture>;
std::shared_ptr<Picture> make_picture(int width, int height);
// A writable copy (pts and sequence too) in a recycled buffer.
std::shared_ptr<Picture> copy_picture(const Picture &picture);

// Scales to width x height with libswscale (the same picture when the size matches).
PictureRef scale_picture(const PictureRef &picture, int width, int height);

// Drops frames evenly to turn `source` frames per second into `target`.
struct FrameRateGate {
    int source = 30;
    int target = 30;
    int credit = 0;
    bool pass() {
        if (source <= 0 || target <= 0 || target >= source) return true;
        credit += target;
        if (credit < source) return false;
        credit -= source;
        return true;
    }
};

// SYS
bool sys_ready();
uint64_t pts_now();
// The PTS of the platform clock's time `clock_us` (never below a PTS already handed out).
uint64_t pts_at(uint64_t clock_us);
std::vector<MPP_CHN_S> receivers_of(const MPP_CHN_S &source);

// VI: called by the ISP run loop once per sensor frame.
bool vi_sensor_size(int &width, int &height);
// Captures sensor frame `frame_number`, due at `due_us` on the platform clock: a sensor
// keeps its own frame timing, so the picture is stamped with when it was due, not with
// when a busy machine got round to it.
void vi_capture(uint32_t frame_number, uint64_t due_us);
void vi_reset();

// VPSS
void vpss_receive(int group, const PictureRef &picture);
void vpss_reset();

// VENC
bool venc_group_picture_size(int group, int &width, int &height);
void venc_group_receive(int group, const PictureRef &picture);
void venc_reset();

// VDA: every picture of the video input channel bound to VDA channel `vda_chn` (after
// the input's covers).
void vda_receive(int vda_chn, const PictureRef &picture);
void vda_reset();
// The SAD map of `current` against `reference` (luma, width x height, lines `width` bytes
// apart): one value per 16x16 macroblock, 8-bit min(255, sum / 256) or 16-bit min(65535,
// sum), rows `stride` bytes apart.
void vda_sad_map(const uint8_t *current, const uint8_t *reference, int width, int height, bool sixteen_bits,
                 uint8_t *map, size_t stride);

// RGN: covers painted into the video input's output picture (owned by the caller, not
// yet shared); overlays blended into a copy of a group's picture (the same picture when
// the group shows none).
void rgn_paint_covers(int vi_chn, Picture &picture);
PictureRef rgn_blend_overlays(int group, const PictureRef &picture);
void rgn_reset();

// ISP
void isp_reset(); // ends the run loop and forgets the attributes (sensor stays registered)

// Test pattern of the virtual sensor.
void draw_test_pattern(Picture &picture, uint32_t frame_number);

} // namespace mpp::internal
