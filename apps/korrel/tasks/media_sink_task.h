// The records of one sink task (an output job): what the request handler asks for, where
// its files go, and what its completion callback receives.
#pragma once

#include "media_source.h"
#include "media_storage_manager.h"
#include "recorder_session_manager.h"
#include "sink_file.h"

#include "str_format.h"

#include <cstdint>
#include <string>
#include <vector>
#include <sys/time.h>

enum SinkTaskType { kSinkTaskEvent = 0, kSinkTaskAction = 1, kSinkTaskRecording = 2, kSinkTaskStream = 3 };

enum SinkTaskStatus {
    kSinkWaiting = 0,
    kSinkStarting = 1,
    kSinkRunning = 2,
    kSinkPostpone = 3,
    kSinkClosed = 4,
    kSinkCancel = 5,
    kSinkAbort = 6,
};

struct SinkTask;
struct SinkTaskParams;
struct SinkTaskResult;
using SinkTaskCallback = void (*)(SinkTask *task, SinkTaskResult *result, SinkTaskParams *params, void *user);

// The request parameters (filled by the request handlers, copied into the task).
struct SinkTaskParams {
    int type;           // SinkTaskType
    int stream_profile; // index
    char socket[64];    // reply socket
    SinkTaskCallback callback;
    char sink_name[32];
    void *user;
    StrFormatVars tokens; // file-name tokens
    int video_start_time;
    int pre_event_time;
    int post_event_time;
    int continue_flag; // recording: cut files at the stop time
    int file_length;   // working file length in seconds: 9999, MaxFileLength or 0
    char fail_reply[512];
    char success_prefix[512];
    int eid;
    int fd; // stream tasks: the client connection
    int mid;
    int aid;
    int storage_id;
    char unique_id[32];
    int rid;
    char name[64]; // EventName, RecordingName or Name
    char trigger_type[32];
    int trigger_sec;
    int trigger_usec;
    char folder_format[64];
    int max_file_length;
    char filename_format[64];
    char file_format[32];
    int max_sequence;
    char folder[64];
    char path[64];
    char temp_folder[64];
};

// What the completion callback receives.
struct SinkTaskResult {
    int path_kind;    // 0 no clip folder was made; 1 or 2 a folder path
    int return_index; // 0 "Fail", 1 "Success", 2 "Pause"
    char folder[192];
    char file_path[256];
    char reason[1024];
};

struct SinkHandle;
struct SessionTask;
struct SinkTaskManager;

struct SinkTask {
    int status; // SinkTaskStatus
    timeval search_time;
    timeval stop_time;
    char path_pattern[256];
    char folder_pattern[128];
    uint32_t file_counter;
    int read_mask; // 3 video and audio, 4 JPEG
    char temp_path_pattern[256];
    char temp_folder_pattern[128];
    int use_temp;
    SinkTaskParams params;
    SinkTaskResult result;
    SinkFileInfo file_info;
    StorageRef storage; // none for stream tasks and events outside a storage

    // Run-time state of the sink task manager.
    int reported_status;
    SessionTask *session;
    ReadPointer pointers[kRecorderTrackCount];
    timeval last_frame;
    time_t first_failure; // first read-pointer failure (seconds; 0 none)
    SessionClientConnection connection;
    SinkHandle *sink;
    int file_open; // the sink holds an open file
    SinkTaskManager *manager;
    void (*send)(const char *socket, const char *text); // the manager's report hook
    int dump;
    SinkCreated created;
};
