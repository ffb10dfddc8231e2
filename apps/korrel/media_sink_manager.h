// Sink task manager: the output jobs (event, action, recording and stream tasks) that the
// sink loop thread runs every 50 ms. This holds the manager record, its lock and flags and
// the task count that "MEDIA: QUERY" reports; the tasks themselves come with the
// recording core.
#pragma once

#include <mutex>

struct SinkTaskManager {
    std::recursive_mutex lock;
    int task_count = 0;
    int running_count = 0; // tasks whose last pass ended running
    int reload = 0;        // "MEDIA: PARAM_RELOAD": refresh the device information
    int dump = 0;          // "MEDIA: DEBUG" with "SINK"
};

SinkTaskManager *media_sink_manager_create();
void media_sink_manager_destroy(SinkTaskManager *manager);

// Number of tasks the manager holds.
int media_sink_manager_count(SinkTaskManager *manager);
// Number of tasks whose last pass ended in the running state.
int media_sink_manager_running(SinkTaskManager *manager);

// One pass over all tasks (the sink loop's round), under the manager lock.
void media_sink_manager_run(SinkTaskManager *manager);
