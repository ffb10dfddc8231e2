// Reads the frame counter that the virtual sensor draws into every picture (white 3x5
// digits in the black band at the bottom), from the luma of a decoded picture of the
// whole scene at any size of the sensor's aspect.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace testing_support {

// The counter, or -1 when the picture shows none.
long read_frame_counter(std::span<const uint8_t> luma, int width, int height, int sensor_width = 1920,
                        int sensor_height = 1080);

// The counter of every video frame of a file, in decoding order, decoded by ffmpeg at a
// quarter of the sensor's size (-1 for a frame without a readable counter). Empty when
// ffmpeg fails.
std::vector<long> file_frame_counters(const std::string &file, int sensor_width = 1920, int sensor_height = 1080);

// What a run of counters shows against consecutive frames from its first to its last.
struct CounterRun {
    long first = -1, last = -1;
    long frames = 0;     // frames read
    long missing = 0;    // counters between first and last that no frame carries
    long repeated = 0;   // frames whose counter is not above the previous one
    long unreadable = 0; // frames without a counter
};
CounterRun counter_run(const std::vector<long> &counters);

} // namespace testing_support
