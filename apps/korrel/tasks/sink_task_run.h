// One sink task's life, as the sink loop runs it pass by pass: it starts (a read position
// in its profile's ring at the search time, the first file named and opened), runs (the
// frames from the ring into its sink up to the stop time), a recording cuts its file at
// each stop time and opens the next, and it ends (the file closed and committed, what a
// failure leaves removed, the result reported). Called with the manager's lock held.
#pragma once

#include "media_sink_task.h"

// One pass of one task: -1 when it has ended and must be removed, else 0.
int sink_task_process(SinkTask *task);

// Gives back the task's read position in its ring.
void sink_task_release_pointers(SinkTask *task);

void sink_task_set_result(SinkTask *task, int path_kind, int return_index, const char *reason);
