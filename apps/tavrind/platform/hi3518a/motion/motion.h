// Motion detection: one detection-unit (VDA) channel per image source, bound to the
// video input, and one thread that serves the motion command socket
// "/tmp/his_motion.sck", evaluates the configured windows on every detection result,
// reports each window turning on or off to the event daemon and publishes the levels in
// shared memory. At start it asks the motion configuration service for the windows with
// "MOTION: MOTION_REINIT".
#pragma once

#include <vector>

struct MotionSettings {
    int max_width = 0, max_height = 0; // the configured maximum resolution
    std::vector<int> window_counts;    // motion-window maximum of each image source
    // The command socket: a listener that admits only the daemon's own user (the
    // platform's peer-checked listener) and its accept, -1 when nothing was admitted.
    int (*listen)(const char *path) = nullptr;
    int (*accept)(int listen_fd) = nullptr;
    // The command socket cannot be opened: the daemon is asked to stop in order and end
    // with this status.
    void (*fatal)(int status) = nullptr;
};

// Detection picture of a maximum resolution: min(width - 16, 960) x min(height, 576); a
// width below 16 gives 960.
int motion_detection_width(int max_width);
int motion_detection_height(int max_height);

// Builds the tables, sets up the detection channels and starts the motion thread. 0, or
// -1 at the first failing step (no thread runs; detection stays off).
int Motion_Start(const MotionSettings &settings);
// Stops the thread (at once), then the detection channels, and closes every command
// connection and the listening socket. Safe after a failed or without a start.
int Motion_Stop();
