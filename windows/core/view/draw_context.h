// What the live worker hands every renderer with each picture, and what the analysis
// step measures into: the focus entry and the motion entry with its three region results.
#pragma once

#include <cstdint>

// One analysis entry of the draw context: the focus measure or the motion detection.
// An entry is active when both `configured` and `on` are non-zero.
struct AlgorithmEntry {
    std::int32_t configured = 0;
    std::int32_t on = 0;
    std::int32_t mode = 0;
    double rect[4] = {};       // focus: the measuring rectangle, fractions of the window
    double secondRect[4] = {}; // focus: the rectangle shown while paused (mode 1)
    double value = 0;
    double largest = 0;
    std::int32_t drawRegions = 0; // motion: outline the regions over the video
    struct Region {
        std::int32_t alarm = 0;
        double rect[4] = {}; // fractions of the picture
    } regions[3];
};

struct DrawContext {
    std::int32_t frameBytes = 0; // payload of the current frame, for the bit rate
    std::int32_t rotation = 0;   // quarter turns
    AlgorithmEntry focus;
    AlgorithmEntry motion;
};
