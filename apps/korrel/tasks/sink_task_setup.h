// A sink task's set-up: the task filled from the request (file-name tokens, storage), its
// plan when it starts (file patterns, search and stop times, read mask), and the paths of
// each file it opens. The names themselves come from file_naming.
#pragma once

#include "media_sink_task.h"

#include <ctime>

// Fills a task from the request parameters: the sink name, the file-name tokens and the
// storage. An action or recording whose storage is unknown is marked to abort with
// "storage is not exist". 0, or -1 when the task or the parameters are missing.
int sink_task_fill(SinkTask *task, const SinkTaskParams *params, const char *sink_name);

// Builds the patterns, the search and stop times and the read mask when the task starts.
int sink_task_plan(SinkTask *task, SinkFileInfo *info);
// The same with the current time given.
int sink_task_plan_at(SinkTask *task, SinkFileInfo *info, timeval now);

// Names the file that begins at `seconds` into the file information and the result.
// 0; -1 when a formatted path would leave its place (the file must not open).
int sink_task_name_file(SinkTask *task, time_t seconds);
