// Privacy masks: filled rectangles painted over the picture at the video input through
// cover regions, one per mask, set by one record per connection on
// "/tmp/his_privacymask.sck". Rectangles come on a 0..10000 grid of the picture.
#pragma once

#include <cstdint>
#include <span>

struct ImageSourceConfig;

inline constexpr int kMaskRecordSize = 108;
inline constexpr int kMaskHandleLimit = 100; // the on-screen display's handles begin here

struct PrivacyMaskMsg {
    int32_t channel;
    int32_t mask;
    int32_t channel_switch; // 0: stored, not applied
    char name[32];          // always NUL-terminated once parsed
    int32_t shown;
    uint32_t colour;        // 0x00RRGGBB
    int32_t x, y, width, height; // 0..10000
};

struct PrivacyMaskSettings {
    int max_width, max_height; // the configured maximum resolution
    int source_count;
    const ImageSourceConfig *sources; // source_count records
};

// Parses one record: false unless it has exactly 108 bytes.
bool privacy_mask_parse(std::span<const uint8_t> bytes, PrivacyMaskMsg *out);
// Grid value -> pixels: truncated quotient of 32-bit floats, rounded up to `align`; an
// aligned result is at least `minimum`.
int PrivacyMask_Scale(int value, float divisor, int align, int minimum);

int PrivacyMask_Init(const PrivacyMaskSettings &settings);
// Stops the server (at once), then detaches and destroys every mask's region.
int PrivacyMask_Exit();
// Stores one record and applies it (the server's work; tests call it directly).
int PrivacyMask_Set(const PrivacyMaskMsg &record);
