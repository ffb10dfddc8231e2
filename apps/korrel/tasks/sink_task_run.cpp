#include "sink_task_run.h"

#include "file_naming.h"
#include "korrel_log.h"
#include "media_sink.h"
#include "recording_journal.h"
#include "service_message.h"
#include "sink_task_setup.h"

#include "camera_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr int kPointerWaitSeconds = 10;
constexpr const char *kStatusWords[] = {"waiting", "starting", "running", "postpone", "closed", "cancel", "abort"};

void log_task(const SinkTask *task, const char *word)
{
    const SinkTaskParams &p = task->params;
    switch (p.type) {
    case kSinkTaskEvent: VLOG(kLogAlways, "Eid=%d, Mid=%d event sink %s\n", p.eid, p.mid, word); break;
    case kSinkTaskAction:
        VLOG(kLogAlways, "Eid=%d, Mid=%d, Aid=%d, Storage=%d, action sink %s\n", p.eid, p.mid, p.aid, p.storage_id,
             word);
        break;
    case kSinkTaskRecording: VLOG(kLogAlways, "Rid=%d recording sink %s\n", p.rid, word); break;
    default: VLOG(kLogAlways, "Fd=%d stream sink %s\n", p.fd, word); break;
    }
}

void dump_task(SinkTask *task)
{
    VLOG(kLogAlways, "=======================================\n");
    VLOG(kLogAlways, "sink task status=%d, sink name=%s\n", task->status, task->params.sink_name);
    VLOG(kLogAlways, "search frame time=%d.%06d, actually frame time=%d.%06d, stop time=%d.%06d\n",
         static_cast<int>(task->search_time.tv_sec), static_cast<int>(task->search_time.tv_usec),
         static_cast<int>(task->last_frame.tv_sec), static_cast<int>(task->last_frame.tv_usec),
         static_cast<int>(task->stop_time.tv_sec), static_cast<int>(task->stop_time.tv_usec));
    VLOG(kLogAlways, "actually filename=%s, use temporary folder=%d, temp filename=%s\n", task->file_info.path,
         task->use_temp, task->file_info.temp_path);
    task->dump = 0;
}

void count_file(SinkTask *task) { ++task->file_counter; }

// --- Reports -------------------------------------------------------------------------

void send_report(SinkTask *task, const char *text)
{
    if (task->send)
        task->send(task->params.socket, text);
    else
        media_server_send_string(task->params.socket, text);
}

// A recording's file just opened: noted outside the process, so that the next start can
// finish and report it should korrel end without doing so.
void note_recording_file(const SinkTask *task)
{
    if (task->params.type != kSinkTaskRecording || !task->sink || std::strstr(task->result.file_path, "://"))
        return;
    const SinkFileInfo &info = task->sink->info; // the written path, and the final one with use-temp
    RecordingJournalEntry e{};
    e.rid = task->params.rid;
    e.sid = task->params.stream_profile;
    std::snprintf(e.unique_id, sizeof e.unique_id, "%s", task->params.unique_id);
    std::snprintf(e.socket, sizeof e.socket, "%s", task->params.socket);
    std::snprintf(e.storage_type, sizeof e.storage_type, "%s", media_storage_type_name(task->storage).c_str());
    std::snprintf(e.mount, sizeof e.mount, "%s", media_storage_get_path(task->storage).c_str());
    std::snprintf(e.written, sizeof e.written, "%s", info.path);
    std::snprintf(e.final_path, sizeof e.final_path, "%s", task->result.file_path);
    std::snprintf(e.temp_folder, sizeof e.temp_folder, "%s", info.temp_folder);
    recording_journal_note(e);
}

// A recording's finished file, reported before the next one opens.
void report_continue(SinkTask *task)
{
    char relative[256] = "";
    int64_t size = 0;
    std::string mount = media_storage_get_path(task->storage);
    finished_file_info(task->result.file_path, mount.c_str(), relative, sizeof relative, &size, nullptr, 0);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "MEDIA: RECORDING_RET,Sid=%d,Rid=%d,Return=Success,Report=Continue,FilePath=%s,StorageType=%s,"
                  "FileSize=%lld,MapPath=%s",
                  task->params.stream_profile, task->params.rid, task->result.file_path,
                  media_storage_type_name(task->storage).c_str(), static_cast<long long>(size), relative);
    send_report(task, text);
}

void call_back(SinkTask *task)
{
    if (task->params.callback)
        task->params.callback(task, &task->result, &task->params, task->params.user);
}

// --- The file --------------------------------------------------------------------------

// Names and opens the file that begins at the last frame; a recording's is noted.
int open_file(SinkTask *task)
{
    if (sink_task_name_file(task, task->last_frame.tv_sec) != 0)
        return -1;
    task->file_info.profile = task->sink->info.profile;
    int r = media_sink_open(task->sink, &task->file_info);
    task->file_open = r == 0;
    if (r == 0)
        note_recording_file(task);
    return r;
}

// Closes the current file (committing it); a file without frames or whose end could not
// be written is gone, and a task about to report success reports the failed write
// instead. -1 when the file is gone.
int close_sink(SinkTask *task)
{
    if (!task->sink || !task->file_open)
        return 0;
    task->file_open = 0;
    if (media_sink_close(task->sink) == 0)
        return 0;
    if (task->result.return_index == 1)
        sink_task_set_result(task, 2, 0, "failed to write");
    return -1;
}

// Whether the task's last file is where its result names it: a task stopped before its
// first frame reached a file has none to report.
bool file_in_place(const SinkTask *task)
{
    const char *path = task->result.file_path;
    if (std::strstr(path, "://"))
        return true; // a remote target, not ours to look at
    struct stat st{};
    return path[0] && stat(camera_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The ring's reader hands each frame here, with the ring's lock released.
int write_frame(void *arg, int type, const uint8_t *bytes, uint32_t length, uint32_t timestamp, const timeval *time,
                int key)
{
    auto *task = static_cast<SinkTask *>(arg);
    switch (type) {
    case RECODER_MEDIA_TYPE_VIDEO:
        if (media_sink_write_video(task->sink, bytes, length, timestamp, time, key) < 0) {
            VLOG(kLogAlways, "failed to write video\n");
            return -1;
        }
        return 0;
    case RECODER_MEDIA_TYPE_AUDIO:
        if (media_sink_write_audio(task->sink, bytes, length, timestamp, time) < 0) {
            VLOG(kLogAlways, "failed to write audio\n");
            return -1;
        }
        return 0;
    case RECODER_MEDIA_TYPE_JPEG: {
        // Every picture is its own file, named for its own time.
        media_sink_close(task->sink);
        if (sink_task_name_file(task, time->tv_sec) != 0 || media_sink_open(task->sink, &task->file_info) != 0 ||
            media_sink_write_video(task->sink, bytes, length, timestamp, time, key) < 0) {
            VLOG(kLogAlways, "failed to write jpeg\n");
            return -1;
        }
        count_file(task);
        return 0;
    }
    default: return 0;
    }
}

// --- The steps, in the order a recording goes through them ------------------------------

// Starting: a read position at the search time (waited for up to 10 s), then the first
// file opened at the frame found.
void step_starting(SinkTask *task)
{
    const SinkTaskParams &p = task->params;
    if (!media_storage_is_writable(task->storage)) {
        if (p.type == kSinkTaskEvent || p.type == kSinkTaskAction) {
            sink_task_set_result(task, 0, 0, "failed to get storage resource");
            task->status = kSinkClosed;
        }
        return;
    }
    if (task->first_failure == 0) {
        log_task(task, "starting");
        task->file_info = SinkFileInfo{};
        task->result.path_kind = 0;
        sink_task_plan(task, &task->file_info);
    }
    timeval found{};
    if (rec_sess_manager_task_get_read_pointer(task->session, task->read_mask, 0, task->search_time, task->pointers,
                                               &found) != 0) {
        VLOG(kLogAlways, "can not get read pointer\n");
        char reason[64];
        std::snprintf(reason, sizeof reason, "failed to initialize session pointer for %d", p.stream_profile);
        sink_task_set_result(task, task->result.path_kind, 0, reason);
        time_t now = time(nullptr);
        if (task->first_failure == 0 || now < task->first_failure)
            task->first_failure = now;
        if (now > task->first_failure + kPointerWaitSeconds) {
            VLOG(kLogAlways, "wait source session timeout\n");
            task->status = kSinkClosed;
        }
        return;
    }
    task->first_failure = 0;
    task->result.reason[0] = '\0';
    rec_sess_manager_task_get_profile(task->session, &task->file_info.profile);
    task->sink->info.profile = task->file_info.profile;
    task->last_frame = found;
    int opened = sink_task_name_file(task, found.tv_sec) == 0 ? 0 : -1;
    count_file(task);
    if (opened == 0)
        opened = media_sink_open(task->sink, &task->file_info);
    task->file_open = opened == 0;
    if (opened != 0) {
        char reason[1024];
        std::snprintf(reason, sizeof reason, "failed to open sink '%s' with '%s'", p.sink_name, task->file_info.path);
        sink_task_set_result(task, task->result.path_kind, 0, reason);
        task->status = kSinkClosed;
        return;
    }
    note_recording_file(task);
    if (p.type == kSinkTaskEvent || p.type == kSinkTaskAction)
        task->result.path_kind = 2;
    task->status = kSinkRunning;
}

// Cuts a recording's file at its stop time and opens the next one.
void cut_file(SinkTask *task)
{
    SinkTaskParams &p = task->params;
    if (close_sink(task) != 0) {
        // The finished file is gone: no report of it, the recording ends as a failed write.
        sink_task_set_result(task, 2, 0, "failed to write");
        task->status = kSinkClosed;
        return;
    }
    report_continue(task);
    long length = p.file_length;
    long base = task->stop_time.tv_sec;
    if (std::labs(task->stop_time.tv_sec - task->last_frame.tv_sec) > length + 30)
        base = task->last_frame.tv_sec;
    task->stop_time.tv_sec = base + length - base % length;
    VLOG(kLogAlways, "repone the sink to process next, stop time=%d\n", static_cast<int>(task->stop_time.tv_sec));
    int opened = open_file(task);
    count_file(task);
    if (opened != 0) {
        sink_task_release_pointers(task);
        task->status = kSinkStarting;
    }
}

// Running: the frames up to the stop time into the sink; at the stop time a clip is
// finished and a recording cut.
void step_running(SinkTask *task)
{
    SinkTaskParams &p = task->params;
    if (!media_storage_is_writable(task->storage)) {
        if (p.type == kSinkTaskRecording) {
            sink_task_release_pointers(task);
            close_sink(task);
            task->status = kSinkStarting;
        } else {
            VLOG(kLogAlways, "%d\n", p.type);
            task->status = kSinkClosed;
        }
        return;
    }
    // The stop time counts whenever one is set (a recording without a file length gets
    // one from "stop" with PostEventTime).
    const timeval *stop = (task->stop_time.tv_sec || task->stop_time.tv_usec) ? &task->stop_time : nullptr;
    int r = rec_sess_manager_task_read2(task->session, task->pointers, write_frame, task, stop, &task->last_frame,
                                        p.type == kSinkTaskRecording);
    if (r < 0) {
        sink_task_set_result(task, 2, 0, "failed to write");
        task->status = kSinkClosed;
        return;
    }
    if (r == 0)
        return;
    VLOG(kLogAlways, "last recroding frame time=%d.%06d, expect stop time=%d.%06d\n",
         static_cast<int>(task->last_frame.tv_sec), static_cast<int>(task->last_frame.tv_usec),
         static_cast<int>(task->stop_time.tv_sec), static_cast<int>(task->stop_time.tv_usec));
    if (!p.continue_flag || p.file_length < 1) {
        sink_task_set_result(task, 2, 1, "finished");
        task->status = kSinkClosed;
        return;
    }
    cut_file(task);
}

// Postponed: back to waiting, the file closed, "finished" reported.
void step_postpone(SinkTask *task)
{
    log_task(task, "postpone");
    task->status = kSinkWaiting;
    sink_task_release_pointers(task);
    close_sink(task);
    if (task->params.callback) {
        sink_task_set_result(task, 0, 1, "finished");
        call_back(task);
    }
    if (task->params.type == kSinkTaskRecording)
        recording_journal_forget(task->params.rid);
}

// The end of a task: success only with its file in place; a clip task that did not
// succeed leaves none of its files behind, a recording none of its empty folders.
void end_task(SinkTask *task, bool cancel)
{
    sink_task_release_pointers(task);
    if (task->sink) {
        if (cancel) {
            if (task->file_open)
                media_sink_cancel(task->sink);
            task->file_open = 0;
        } else
            close_sink(task);
        media_sink_release(task->sink);
        task->sink = nullptr;
    }
    if (task->params.type != kSinkTaskStream && task->result.return_index == 1 && !file_in_place(task)) {
        VLOG(kLogAlways, "no file at %s\n", task->result.file_path);
        sink_task_set_result(task, 2, 0, "failed to write");
    }
    bool clip = task->params.type == kSinkTaskEvent || task->params.type == kSinkTaskAction;
    if (clip && task->result.return_index != 1)
        media_sink_remove_created(task->created);
    else if (task->result.return_index != 1)
        media_sink_remove_empty_folders(task->created);
    call_back(task);
    if (task->params.type == kSinkTaskRecording)
        recording_journal_forget(task->params.rid);
}

} // namespace

void sink_task_release_pointers(SinkTask *task)
{
    if (task->session)
        rec_sess_manager_task_put_read_pointer(task->session, task->pointers);
    for (ReadPointer &p : task->pointers)
        p = ReadPointer{};
}

void sink_task_set_result(SinkTask *task, int path_kind, int return_index, const char *reason)
{
    task->result.path_kind = path_kind;
    task->result.return_index = return_index;
    std::snprintf(task->result.reason, sizeof task->result.reason, "%s", reason);
}

int sink_task_process(SinkTask *task)
{
    if (task->dump)
        dump_task(task);
    for (;;) {
        int before = task->status;
        switch (task->status) {
        case kSinkWaiting: break;
        case kSinkStarting: step_starting(task); break;
        case kSinkRunning: step_running(task); break;
        case kSinkPostpone: step_postpone(task); break;
        case kSinkClosed:
        case kSinkCancel:
        case kSinkAbort:
            log_task(task, kStatusWords[task->status]);
            end_task(task, task->status == kSinkCancel);
            return -1;
        default: break;
        }
        if (task->status == before || task->status == kSinkStarting)
            break;
    }
    task->reported_status = task->status;
    return 0;
}
