// The two measurements the live worker makes on the 320 × 240 grey analysis copy of the
// picture: motion in up to three regions (CMotionDetection) and the sharpness of the
// focus rectangle. Rectangles arrive as fractions of the picture as the user sees it and
// are turned back by the picture rotation before they are measured.
#pragma once

#include "draw_context.h"
#include "VexaSDK.h"

#include <cstdint>
#include <mutex>
#include <vector>

class CallbackTable;

inline constexpr int kAnalysisPictureWidth = 320;
inline constexpr int kAnalysisPictureHeight = 240;
inline constexpr int kAnalysisPictureBytes = kAnalysisPictureWidth * kAnalysisPictureHeight;

struct FractionRect {
    double left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const FractionRect &) const = default;
};

// The shown rectangle on the decoded picture, by quarter turns 0..3 clockwise of the
// picture; any other turn gives the empty rectangle.
FractionRect rotate_back(FractionRect shown, int quarterTurns);

// The grey difference at which a pixel counts as changed, by sensitivity.
int motion_pixel_threshold(int sensitivity);

// Sharpness of a rectangle of a grey picture of width × height: the mean over the
// rectangle's interior pixels of the largest difference between opposite neighbours.
// Fractions are clamped into the picture; a rectangle without interior pixels gives 0.
double measure_sharpness(const std::uint8_t *picture, int width, int height, FractionRect rect, int quarterTurns);

struct MotionRegion {
    std::int32_t triggered = 0;
    std::int32_t reserved = 0;
    double left = 0, top = 0, right = 0, bottom = 0;
    std::int32_t sensitivity = 0;
    std::int32_t threshold = 0; // percent of changed pixels
};
static_assert(sizeof(MotionRegion) == 48);

class CMotionDetection {
public:
    static constexpr std::size_t kMaxRegions = 3;

    // Refused (false) unless every fraction is in 0 <= f < 1 and fewer than three exist.
    bool AddRegion(int sensitivity, int threshold, double left, double top, double right, double bottom);
    void ClearRegions();
    std::vector<MotionRegion> Regions();

    // One analysis picture of kAnalysisPictureBytes: 1 when a region saw motion. The first
    // picture after construction only becomes the previous one. The region results go
    // into the context's motion entry; while `setting` is enabled, the rectangle being
    // edited is measured and its percentage reported through the motion-level callback.
    int ProcessFrame(CallbackTable *callbacks, const std::uint8_t *picture, DrawContext &context,
                     const SDK_MDSetting &setting, std::uint32_t nowMs);

    // Percent of pixels of the rectangle whose grey value changed by at least `threshold`
    // since the previous picture; fractions clamped to 0..1 first.
    int MeasureRect(int threshold, FractionRect shown, int quarterTurns, int *changed = nullptr) const;

    // The sensitivity setting of the export: clamped to 0..10, with the difference level
    // and changed share derived from it.
    void SetSensitivity(int sensitivity);
    int Sensitivity() const { return sensitivity_; }
    int DifferenceLevel() const { return differenceLevel_; }
    double ChangedShare() const { return changedShare_; }

    std::uint32_t LastMotionMs() const { return lastMotion_; }

private:
    int ProcessMotion(const DrawContext &context, const SDK_MDSetting &setting);

    std::mutex lock_;
    std::vector<MotionRegion> regions_;
    int result_ = 0;
    std::uint32_t lastMotion_ = 0, lastMeasure_ = 0;
    const std::uint8_t *current_ = nullptr;
    std::vector<std::uint8_t> previous_ = std::vector<std::uint8_t>(kAnalysisPictureBytes);
    bool first_ = true;
    CallbackTable *callbacks_ = nullptr;
    int sensitivity_ = 0;
    int differenceLevel_ = 100;
    double changedShare_ = 0.12;
};
