// Sink task manager: the list of output jobs (event clips and snapshot series, action
// clips, recordings cut into files, live streams) that the sink loop thread runs every
// 50 ms, and the operations that requests apply to them. A task pulls frames from the
// recorder session of its stream profile, from a key frame at its search time, and hands
// them to its sink until its stop time; when it ends, its completion callback receives
// the result. One task's life, step by step, is in sink_task_run.
//
// Lock order: the manager's recursive mutex, then a session task's, then a track's. The
// sink loop holds the manager's mutex for a whole pass, file writes included.
#pragma once

#include "media_sink_task.h"

#include <cstddef>
#include <list>
#include <mutex>
#include <sys/time.h>

struct SessionTaskManager;

enum SinkTaskOp { kOpStop = 0, kOpStart = 1, kOpExtend = 2, kOpPostpone = 3, kOpAbort = 4, kOpCancel = 5 };

struct SinkTaskManager {
    std::recursive_mutex lock;
    int task_count = 0;
    std::list<SinkTask *> tasks; // new tasks at the tail
    int reload = 0; // "MEDIA: PARAM_RELOAD": refresh the device information
    int dump = 0;   // "MEDIA: DEBUG" with "SINK"
    // Where segment reports go (the reply socket unless a test replaces it).
    void (*send)(const char *socket, const char *text) = nullptr;
};

SinkTaskManager *media_sink_manager_create();
// Unregisters every task's connection and frees the tasks (sinks are not closed).
void media_sink_manager_destroy(SinkTaskManager *manager);

// Adds a task (or refills a waiting one with the same ids): 0; -3 a matching task is
// active; -4 no running session task for the profile; -5 the sink cannot be initialised.
int media_sink_manager_add_task(SinkTaskManager *manager, SessionTaskManager *sessions, const SinkTaskParams *params,
                                const char *sink_name, long sink_argument);

int media_sink_manager_count(SinkTaskManager *manager);
// Tasks whose last pass ended running.
int media_sink_manager_running(SinkTaskManager *manager);
// Appends ",Reason=..." for -5, -4, -3 and -2 to `text`.
void media_sink_manager_reason(char *text, std::size_t size, int code);

// Applies one operation. Always 0.
int media_sink_manager_task_op(SinkTaskManager *manager, SinkTask *task, int op);
// The finders apply the operation to the task they find: its result, or -1 for none.
int media_sink_manager_op_by_eid(SinkTaskManager *manager, int kind, int eid, int mid, int op);
int media_sink_manager_op_by_rid(SinkTaskManager *manager, int rid, int op);
int media_sink_manager_op_by_fd(SinkTaskManager *manager, int fd, int op, int start_time);
SinkTask *media_sink_manager_find_by_rid(SinkTaskManager *manager, int rid);

// One pass over all tasks (the sink loop's round); each task's pass is sink_task_process.
void media_sink_manager_run(SinkTaskManager *manager);

// Ends every task that has started as "stop by user" (its file closed, committed and
// reported), running passes until none is left or `wait_ms` has passed.
void media_sink_manager_stop_all(SinkTaskManager *manager, int wait_ms);
