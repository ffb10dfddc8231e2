// The handlers of the requests that make files ("MEDIA: EVENT_OP", "MEDIA: ACTION_OP",
// "MEDIA: RECORDING_OP", "MEDIA: STREAM_OP") and the completion texts of their tasks.
#pragma once

#include "media_sink_task.h"

struct MediaServer;

void media_server_handle_req_action(MediaServer &server, int fd, const char *text);
void media_server_handle_req_event(MediaServer &server, int fd, const char *text);
void media_server_handle_req_rec(MediaServer &server, int fd, const char *text);
void media_server_handle_req_stream(MediaServer &server, int fd, const char *text);

// A SinkTaskOp from its word (any case); -1 and a log line for another word.
int get_sink_task_op(const char *word);

// Adds a task ("jpeg_snap" for "jpg"/"jpeg", else "ffmpeg"): 0, -1 when the manager holds
// more than 10 tasks, or the manager's negative result.
int media_server_add_sink_task(MediaServer &server, SinkTaskParams &params, const char *file_format);

// The completion callback of event, action and recording tasks: sends the result text.
void media_server_event_callback(SinkTask *task, SinkTaskResult *result, SinkTaskParams *params, void *user);
