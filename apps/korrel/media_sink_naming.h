// Where a sink task's files go: the path patterns made when the task starts, the real
// paths made for each file from the time of its first frame, and the tidy path and size
// of a finished file.
//
// A formatted path must stay in its place: under the mount path of the task's storage, or
// under "/tmp" for an event outside any storage. A path that would leave it is refused.
#pragma once

#include "media_sink_task.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Fills a task from the request parameters: the sink name, the file-name tokens and the
// storage. An action or recording whose storage is unknown is marked to abort with
// "storage is not exist". 0, or -1 when the task or the parameters are missing.
int media_sink_manager_task_create(SinkTask *task, const SinkTaskParams *params, const char *sink_name);

// Builds the patterns, the search and stop times and the read mask when the task starts.
int media_sink_manager_task_set_filename(SinkTask *task, SinkFileInfo *info);
// The same with the current time given.
int media_sink_manager_task_set_filename_at(SinkTask *task, SinkFileInfo *info, timeval now);

// Formats the patterns for a file that begins at `seconds` into the file information and
// the result. 0; -1 when a formatted path would leave its place (the file must not open).
int media_sink_manager_update_filename(SinkTask *task, time_t seconds);

// Tidies a finished file's path ("//" collapsed) and measures it: its size, its base name
// and its path relative to `mount_path` (only for a file under the mount path; otherwise
// the whole tidied path). 1 when there is no path, else 0.
int media_sink_manager_file_info(const char *path, const char *mount_path, char *relative, std::size_t relative_size,
                                 int64_t *size, char *base_name, std::size_t base_size);

// The path with every run of "/" collapsed into one.
std::string media_sink_tidy_path(const char *path);

// ".mp4", ".3gp", ".avi", ".jpg", ".h264", ".ts" or "" for the file format (any case).
const char *media_sink_get_file_extension(const char *file_format);
