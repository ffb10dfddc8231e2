/*
 * Runs each output job as a small state machine that reads frames from a recording session and
 * writes them to a sink. Adding a task binds it to its session and leaves it waiting; a start
 * operation moves it on, and media_sink_manager_run then steps every task once per pass.
 * Operations mostly just record a new status and result, and the next pass opens, cuts, closes or
 * discards the file. A task that ends has its file settled, its callback called and its memory
 * freed within that pass. One recursive lock guards the task list and the task states, so
 * functions holding it may call each other.
 */
#include "media_sink_manager.h"

#include "korrel_log.h"
#include "media_sink.h"
#include "media_sink_naming.h"
#include "mediad_config.h"
#include "recorder_session_manager.h"
#include "recording_journal.h"
#include "service_message.h"

#include "camera_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <thread>

namespace {

// Seconds a starting task goes on asking for a read pointer before it gives up.
constexpr int kPointerWaitSeconds = 10;
// Indexed by the task's status when a task ends, so the order of the words has to follow the
// status values.
constexpr const char *kStatusWords[] = {"waiting", "starting", "running", "postpone", "closed", "cancel", "abort"};

timeval now_tv()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

// Compares addresses without reading through the pointer, so a task that a pass has already freed
// can be asked about.
bool listed(SinkTaskManager *manager, SinkTask *task)
{
    return std::find(manager->tasks.begin(), manager->tasks.end(), task) != manager->tasks.end();
}

// Decides when two requests mean the same task. The storage counts for actions, so Eid=1, Mid=2,
// Aid=3 on storages 0 and 1 makes two tasks, while a recording is known by its rid alone.
bool matches(const SinkTask *task, const SinkTaskParams &p)
{
    const SinkTaskParams &t = task->params;
    if (t.type != p.type)
        return false;
    switch (p.type) {
    case kSinkTaskEvent: return t.eid == p.eid && t.mid == p.mid;
    case kSinkTaskAction: return t.eid == p.eid && t.mid == p.mid && t.aid == p.aid && t.storage_id == p.storage_id;
    case kSinkTaskRecording: return t.rid == p.rid;
    default: return t.fd == p.fd;
    }
}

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

// A connection that is still active needs nothing. Otherwise the task is only marked as aborted,
// and a later pass ends and frees it, so it is not deleted from within the session's own callback.
// The manager pointer is set as the last step of adding, so a stop that arrives before then is
// just logged.
void session_stopped(SessionTask *, SessionClientConnection *connection, void *user)
{
    if (connection->active != 0)
        return;
    auto *task = static_cast<SinkTask *>(user);
    VLOG(kLogAlways, "stop sink\n");
    if (task->manager)
        media_sink_manager_task_op(task->manager, task, kOpAbort);
}

// Binds the task to a session task: 0, or -1 when the session task refuses.
int bind_session(SinkTaskManager *manager, SinkTask *task, SessionTask *session)
{
    // Stored before the session is asked, so that free_task after a refusal still takes the
    // connection out of the session.
    task->session = session;
    task->connection.active = 1;
    task->connection.callback = session_stopped;
    task->connection.user = task;
    task->connection.lock = &manager->lock;
    return rec_sess_manager_task_add_client_connection(session, &task->connection);
}

void unbind_session(SinkTask *task)
{
    if (task->session)
        rec_sess_manager_task_remove_client_connection(task->session, &task->connection);
    task->session = nullptr;
}

// The connection record lives inside the task, so the session has to let go of it before the task
// is deleted. The sink goes before the task as well, because it points at the task's list of
// created files.
void free_task(SinkTask *task)
{
    unbind_session(task);
    if (task->sink)
        media_sink_release(task->sink);
    delete task;
}

void release_pointers(SinkTask *task)
{
    if (task->session)
        rec_sess_manager_task_put_read_pointer(task->session, task->pointers);
    // Cleared so that a second call, such as the one in end_task after lost storage already
    // released them, hands back empty pointers and not the old ones.
    for (ReadPointer &p : task->pointers)
        p = ReadPointer{};
}

// Closes the current file (committing it); a file without frames or whose end could not
// be written is gone, and a task about to report success reports the failed write
// instead. -1 when the file is gone.
int close_sink(SinkTask *task)
{
    if (!task->sink || !task->file_open)
        return 0;
    // Cleared before the close and whatever its outcome, so a second call returns 0 without
    // closing again.
    task->file_open = 0;
    if (media_sink_close(task->sink) == 0)
        return 0;
    // Only a success is overwritten; an abort (2) or an earlier failure (0) keeps its own reason.
    if (task->result.return_index == 1)
        media_sink_manager_set_result(task, 2, 0, "failed to write");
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

// Runs after the file name has been built, so a name carries the count from before this step and
// the next file gets the next number. It also counts when a start or a cut failed to open its
// file, so the retry does not reuse that number.
void count_file(SinkTask *task) { ++task->file_counter; }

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

// Names the file by the time of the last frame read, not by the clock, so it fits the footage even
// when reading lags behind. A refused path returns before the sink is touched.
int open_file(SinkTask *task)
{
    if (media_sink_manager_update_filename(task, task->last_frame.tv_sec) != 0)
        return -1;
    task->file_info.profile = task->sink->info.profile;
    int r = media_sink_open(task->sink, &task->file_info);
    task->file_open = r == 0;
    if (r == 0)
        note_recording_file(task);
    return r;
}

// Frame callback for rec_sess_manager_task_read2. A failed write returns -1, which step_running
// treats as the end of the task; frame types not listed here are accepted and dropped.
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
        // The chain stops at the first failure, so a picture whose path is refused is neither
        // opened nor written.
        if (media_sink_manager_update_filename(task, time->tv_sec) != 0 ||
            media_sink_open(task->sink, &task->file_info) != 0 ||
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

// A send function set on the manager takes the report in place of the server's own sender.
void send_report(SinkTask *task, const char *text)
{
    if (task->manager && task->manager->send)
        task->manager->send(task->params.socket, text);
    else
        media_server_send_string(task->params.socket, text);
}

// Belongs between closing the old file and naming the next: the result still holds the finished
// file's path, and its size is read from disk, where it is complete only after the close. A file
// that can't be found is reported with size 0.
void report_continue(SinkTask *task)
{
    char relative[256] = "";
    int64_t size = 0;
    std::string mount = media_storage_get_path(task->storage);
    media_sink_manager_file_info(task->result.file_path, mount.c_str(), relative, sizeof relative, &size, nullptr, 0);
    char text[1024];
    std::snprintf(text, sizeof text,
                  "MEDIA: RECORDING_RET,Sid=%d,Rid=%d,Return=Success,Report=Continue,FilePath=%s,StorageType=%s,"
                  "FileSize=%lld,MapPath=%s",
                  task->params.stream_profile, task->params.rid, task->result.file_path,
                  media_storage_type_name(task->storage).c_str(), static_cast<long long>(size), relative);
    send_report(task, text);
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
    // The dump is wanted once, not on every pass.
    task->dump = 0;
}

// Finds the start frame and opens the first file. Returning with the status unchanged means that
// the next pass tries again.
void step_starting(SinkTask *task)
{
    const SinkTaskParams &p = task->params;
    // Clips fail at once when their storage can't be written, since their moment would pass;
    // recordings and streams stay in the starting state with no time limit.
    if (!media_storage_is_writable(task->storage)) {
        if (p.type == kSinkTaskEvent || p.type == kSinkTaskAction) {
            media_sink_manager_set_result(task, 0, 0, "failed to get storage resource");
            task->status = kSinkClosed;
        }
        return;
    }
    // Done on the first try only. The search and stop times are derived from the clock here, so
    // repeating this while waiting for a read pointer would let a clip's window slide forward with
    // each pass.
    if (task->first_failure == 0) {
        log_task(task, "starting");
        task->file_info = SinkFileInfo{};
        task->result.path_kind = 0;
        media_sink_manager_task_set_filename(task, &task->file_info);
    }
    timeval found{};
    if (rec_sess_manager_task_get_read_pointer(task->session, task->read_mask, 0, task->search_time, task->pointers,
                                               &found) != 0) {
        VLOG(kLogAlways, "can not get read pointer\n");
        char reason[64];
        std::snprintf(reason, sizeof reason, "failed to initialize session pointer for %d", p.stream_profile);
        media_sink_manager_set_result(task, task->result.path_kind, 0, reason);
        time_t now = time(nullptr);
        // A clock that was set back would stretch the wait, so the wait then starts over from the
        // new time.
        if (task->first_failure == 0 || now < task->first_failure)
            task->first_failure = now;
        // The comparison is strict: with a first failure at 100 the task still retries at 110 and
        // closes at 111.
        if (now > task->first_failure + kPointerWaitSeconds) {
            VLOG(kLogAlways, "wait source session timeout\n");
            task->status = kSinkClosed;
        }
        return;
    }
    task->first_failure = 0;
    // Drops the reason left by earlier tries that found no pointer.
    task->result.reason[0] = '\0';
    // Read again at start, because the profile that the sink was initialized with dates from when
    // the task was added and may have changed while it waited.
    rec_sess_manager_task_get_profile(task->session, &task->file_info.profile);
    task->sink->info.profile = task->file_info.profile;
    task->last_frame = found;
    // The name uses the time of the frame actually found, which can differ from the time searched
    // for. A refused path skips the open and fails in the same way as a failed open.
    int opened = media_sink_manager_update_filename(task, found.tv_sec) == 0 ? 0 : -1;
    count_file(task);
    if (opened == 0)
        opened = media_sink_open(task->sink, &task->file_info);
    task->file_open = opened == 0;
    if (opened != 0) {
        char reason[1024];
        std::snprintf(reason, sizeof reason, "failed to open sink '%s' with '%s'", p.sink_name, task->file_info.path);
        media_sink_manager_set_result(task, task->result.path_kind, 0, reason);
        task->status = kSinkClosed;
        return;
    }
    note_recording_file(task);
    if (p.type == kSinkTaskEvent || p.type == kSinkTaskAction)
        task->result.path_kind = 2;
    // The loop in media_sink_manager_task_process goes on with the running step in the same pass,
    // so the first frames don't wait for the next one.
    task->status = kSinkRunning;
}

// Cuts a recording's file at its stop time and opens the next one.
void cut_file(SinkTask *task)
{
    SinkTaskParams &p = task->params;
    if (close_sink(task) != 0) {
        // The finished file is gone: no report of it, the recording ends as a failed write.
        media_sink_manager_set_result(task, 2, 0, "failed to write");
        task->status = kSinkClosed;
        return;
    }
    report_continue(task);
    // At least 1 here, because step_running ends tasks with a shorter length before cutting; the
    // remainder below therefore never divides by zero.
    long length = p.file_length;
    long base = task->stop_time.tv_sec;
    // After a jump in frame time the old stop time is no use as a base. With length 60 and stop
    // time 1200, a last frame at 1201 keeps base 1200, but one at 1330 is 130 seconds away, more
    // than 90, and becomes the base.
    if (std::labs(task->stop_time.tv_sec - task->last_frame.tv_sec) > length + 30)
        base = task->last_frame.tv_sec;
    // Moves to the next multiple of the length, so files keep ending on round times: with length
    // 60, base 1200 gives 1260 and base 1330 gives 1380.
    task->stop_time.tv_sec = base + length - base % length;
    VLOG(kLogAlways, "repone the sink to process next, stop time=%d\n", static_cast<int>(task->stop_time.tv_sec));
    int opened = open_file(task);
    count_file(task);
    if (opened != 0) {
        // The starting step fetches new read pointers, so the old ones must be handed back first.
        release_pointers(task);
        task->status = kSinkStarting;
    }
}

void step_running(SinkTask *task)
{
    SinkTaskParams &p = task->params;
    // When storage disappears, a recording commits what it has and goes back to starting, where it
    // waits for the storage to return; any other task closes.
    if (!media_storage_is_writable(task->storage)) {
        if (p.type == kSinkTaskRecording) {
            release_pointers(task);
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
        media_sink_manager_set_result(task, 2, 0, "failed to write");
        task->status = kSinkClosed;
        return;
    }
    // Zero means that the end is not reached yet; the task stays running and goes on in the next
    // pass.
    if (r == 0)
        return;
    VLOG(kLogAlways, "last recroding frame time=%d.%06d, expect stop time=%d.%06d\n",
         static_cast<int>(task->last_frame.tv_sec), static_cast<int>(task->last_frame.tv_usec),
         static_cast<int>(task->stop_time.tv_sec), static_cast<int>(task->stop_time.tv_usec));
    // Clips have no continue flag, and a stop with PostEventTime clears it on a recording, so both
    // finish at their stop time where an ordinary recording would be cut.
    if (!p.continue_flag || p.file_length < 1) {
        media_sink_manager_set_result(task, 2, 1, "finished");
        task->status = kSinkClosed;
        return;
    }
    cut_file(task);
}

void call_back(SinkTask *task)
{
    if (task->params.callback)
        task->params.callback(task, &task->result, &task->params, task->params.user);
}

// The end of a task: success only with its file in place; a clip task that did not
// succeed leaves none of its files behind, a recording none of its empty folders.
void end_task(SinkTask *task, bool cancel)
{
    release_pointers(task);
    if (task->sink) {
        // A cancelled file is discarded through media_sink_cancel, while any other ending commits
        // it through close_sink.
        if (cancel) {
            if (task->file_open)
                media_sink_cancel(task->sink);
            task->file_open = 0;
        } else
            close_sink(task);
        media_sink_release(task->sink);
        // Nulled so that free_task, which follows in the same pass, does not release the sink a
        // second time.
        task->sink = nullptr;
    }
    // Checked after the close, since that is what commits the file. Streams are left out because
    // they have no file to look for.
    if (task->params.type != kSinkTaskStream && task->result.return_index == 1 && !file_in_place(task)) {
        VLOG(kLogAlways, "no file at %s\n", task->result.file_path);
        media_sink_manager_set_result(task, 2, 0, "failed to write");
    }
    bool clip = task->params.type == kSinkTaskEvent || task->params.type == kSinkTaskAction;
    // An aborted clip has return index 2, so its files are removed too. Cleaning comes before the
    // callback, so whoever is told of the failure finds them already gone.
    if (clip && task->result.return_index != 1)
        media_sink_remove_created(task->created);
    else if (task->result.return_index != 1)
        media_sink_remove_empty_folders(task->created);
    call_back(task);
    // Forgotten only after the callback has reported the recording. If the process dies before
    // this point, the entry is still there for the next start to deal with.
    if (task->params.type == kSinkTaskRecording)
        recording_journal_forget(task->params.rid);
}

} // namespace

SinkTaskManager *media_sink_manager_create() { return new SinkTaskManager; }

void media_sink_manager_destroy(SinkTaskManager *manager)
{
    if (!manager)
        return;
    {
        // The inner block ends the guard before the manager is deleted, as unlocking a destroyed
        // mutex is undefined. Tasks are freed here without their callbacks, so a caller that wants
        // results runs media_sink_manager_stop_all first.
        std::lock_guard lock(manager->lock);
        for (SinkTask *task : manager->tasks)
            free_task(task);
        manager->tasks.clear();
    }
    delete manager;
}

// Returns 0 when the task is added or updated, -3 when the same task is already past waiting, -4
// when its session is missing, shut down or refuses the binding, and -5 when the sink can't be
// initialized; media_sink_manager_reason turns these codes into text. A new task enters the list
// only after all of its setup, so failures before that just free it.
int media_sink_manager_add_task(SinkTaskManager *manager, SessionTaskManager *sessions, const SinkTaskParams *params,
                                const char *sink_name, long sink_argument)
{
    std::lock_guard lock(manager->lock);
    const SinkTaskParams &p = *params;
    auto existing = std::find_if(manager->tasks.begin(), manager->tasks.end(),
                                 [&](SinkTask *t) { return matches(t, p); });
    auto session_of = [&](const char *what) -> SessionTask * {
        SessionTask *session = rec_sess_manager_find_task(sessions, p.stream_profile);
        if (!session)
            VLOG(kLogAlways, "session isn't exist (type=%d, eid=%d, mid=%d, rid=%d, sink_name=%s)\n", p.type, p.eid,
                 p.mid, p.rid, sink_name);
        else if (rec_sess_manager_task_state(sessions, p.stream_profile) < 0) {
            VLOG(kLogAlways, "session is shutdown, please try later (type=%d, eid=%d, mid=%d, rid=%d, sink_name=%s)\n",
                 p.type, p.eid, p.mid, p.rid, sink_name);
            session = nullptr;
        }
        (void)what;
        return session;
    };
    if (existing != manager->tasks.end()) {
        SinkTask *task = *existing;
        // A waiting task has not started writing, so a repeated request may replace its
        // parameters; any later state refuses it.
        if (task->status != kSinkWaiting) {
            VLOG(kLogAlways, "task is exist (type=%d, eid=%d, mid=%d, rid=%d, sink_name=%s)\n", p.type, p.eid, p.mid,
                 p.rid, sink_name);
            return -3;
        }
        VLOG(kLogAlways, "task is ready to start, update profile\n");
        // Taken before media_sink_manager_task_create overwrites the parameters.
        int old_profile = task->params.stream_profile;
        media_sink_manager_task_create(task, params, sink_name);
        if (p.stream_profile == old_profile)
            return 0;
        SessionTask *session = session_of("update");
        if (!session)
            return -4;
        // The task has a single connection record, so it has to leave the old session before the
        // new one gets it.
        unbind_session(task);
        if (bind_session(manager, task, session) != 0) {
            VLOG(kLogAlways, "it would not happed. session is shutdown or binding error, please try later (type=%d, "
                             "eid=%d, mid=%d, rid=%d)\n",
                 p.type, p.eid, p.mid, p.rid);
            return -4;
        }
        return 0;
    }
    SessionTask *session = session_of("add");
    if (!session)
        return -4;
    auto *task = new SinkTask{};
    if (bind_session(manager, task, session) != 0) {
        VLOG(kLogAlways, "it would not happed. session is shutdown or binding error, please try later (type=%d, eid=%d, "
                         "mid=%d, rid=%d)\n",
             p.type, p.eid, p.mid, p.rid);
        free_task(task);
        return -4;
    }
    // Has to come before media_sink_manager_task_create, which sets the abort status when the
    // storage is missing. Adding still returns 0 in that case, and the next pass reports the
    // failure through the callback.
    task->status = kSinkWaiting;
    StreamProfileInfo profile{};
    rec_sess_manager_task_get_profile(session, &profile);
    task->sink = media_sink_initialize(sink_name, &profile, sink_argument);
    if (!task->sink) {
        VLOG(kLogAlways, "can not initialize sink '%s'\n", sink_name);
        free_task(task);
        return -5;
    }
    // The sink shares the task's own list, which end_task uses to clean up after a failure.
    task->sink->created = &task->created;
    media_sink_manager_task_create(task, params, sink_name);
    VLOG(kLogAlways, "add new task to manager\n");
    manager->tasks.push_back(task);
    ++manager->task_count;
    task->manager = manager;
    return 0;
}

int media_sink_manager_count(SinkTaskManager *manager)
{
    if (!manager)
        return 0;
    std::lock_guard lock(manager->lock);
    return manager->task_count;
}

int media_sink_manager_running(SinkTaskManager *manager)
{
    if (!manager)
        return 0;
    std::lock_guard lock(manager->lock);
    // Looks at the status noted at the end of the last pass, so a change made by an operation
    // shows up only after the next pass.
    return static_cast<int>(std::count_if(manager->tasks.begin(), manager->tasks.end(),
                                          [](const SinkTask *t) { return t->reported_status == kSinkRunning; }));
}

// Appends to text that must already be terminated. A code without a name leaves it unchanged, and
// a reason that doesn't fit is cut off.
void media_sink_manager_reason(char *text, std::size_t size, int code)
{
    const char *reason = code == -5   ? "InitFail"
                         : code == -4 ? "NoSession"
                         : code == -3 ? "AlreadyExist"
                         : code == -2 ? "ExceedMax"
                                      : nullptr;
    if (!reason)
        return;
    // The length is compared first because both numbers are unsigned, and a size smaller than the
    // length would wrap to a huge remainder.
    std::size_t used = std::strlen(text);
    if (used < size)
        std::snprintf(text + used, size - used, ",Reason=%s", reason);
}

void media_sink_manager_set_result(SinkTask *task, int path_kind, int return_index, const char *reason)
{
    task->result.path_kind = path_kind;
    task->result.return_index = return_index;
    std::snprintf(task->result.reason, sizeof task->result.reason, "%s", reason);
}

// Also returns 0 when the task is gone or its state doesn't suit the operation: a start counts
// only while waiting, a postpone only while running.
int media_sink_manager_task_op(SinkTaskManager *manager, SinkTask *task, int op)
{
    std::lock_guard lock(manager->lock);
    if (!listed(manager, task)) {
        VLOG(kLogAlways, "Task not exist\n");
        return 0;
    }
    SinkTaskParams &p = task->params;
    switch (op) {
    case kOpStop:
        // The recording keeps running to the new stop time. With PostEventTime 10, a stop at 1000
        // ends it as "finished" once the frames reach 1010, and the cleared continue flag keeps it
        // from opening another file.
        if (p.type == kSinkTaskRecording && p.post_event_time > 0) {
            task->stop_time.tv_sec = time(nullptr) + p.post_event_time;
            p.continue_flag = 0;
            VLOG(kLogAlways, "%d, add post_event_time=%d, stop time=%d\n", p.rid, p.post_event_time,
                 static_cast<int>(task->stop_time.tv_sec));
        } else {
            media_sink_manager_set_result(task, 2, 1, "stop by user");
            task->status = kSinkClosed;
        }
        break;
    case kOpStart:
        if (task->status == kSinkWaiting)
            task->status = kSinkStarting;
        break;
    // Clips get a file length of 9999 when they start, so extending one at 1000 moves its stop
    // time to 10999.
    case kOpExtend: {
        timeval now = now_tv();
        task->stop_time = {now.tv_sec + p.file_length, now.tv_usec};
        break;
    }
    case kOpPostpone:
        if (task->status == kSinkRunning)
            task->status = kSinkPostpone;
        break;
    // Return index 2 keeps an abort apart from failure and success. The open file is still
    // committed, but a clip's files are then removed.
    case kOpAbort:
        media_sink_manager_set_result(task, 2, 2, "abort by user");
        task->status = kSinkAbort;
        break;
    case kOpCancel:
        media_sink_manager_set_result(task, 0, 0, "cancel by user");
        task->status = kSinkCancel;
        break;
    default: break;
    }
    return 0;
}

// Only the first match gets the operation, and a negative eid matches nothing.
int media_sink_manager_op_by_eid(SinkTaskManager *manager, int kind, int eid, int mid, int op)
{
    std::lock_guard lock(manager->lock);
    for (SinkTask *task : manager->tasks) {
        if (eid >= 0 && task->params.type == kind && task->params.eid == eid && task->params.mid == mid)
            return media_sink_manager_task_op(manager, task, op);
    }
    VLOG(kLogAlways, "can not find eid=%d or mid=%d to do operation(%d)\n", eid, mid, op);
    return -1;
}

// The pointer is good only until a pass ends the task, so a caller either holds the manager lock
// while using it or goes through media_sink_manager_task_op, which checks the list first.
SinkTask *media_sink_manager_find_by_rid(SinkTaskManager *manager, int rid)
{
    std::lock_guard lock(manager->lock);
    for (SinkTask *task : manager->tasks) {
        if (rid >= 0 && task->params.type == kSinkTaskRecording && task->params.rid == rid)
            return task;
    }
    return nullptr;
}

int media_sink_manager_op_by_rid(SinkTaskManager *manager, int rid, int op)
{
    std::lock_guard lock(manager->lock);
    if (SinkTask *task = media_sink_manager_find_by_rid(manager, rid))
        return media_sink_manager_task_op(manager, task, op);
    VLOG(kLogAlways, "can not find rid=%d to do operation(%d)\n", rid, op);
    return -1;
}

int media_sink_manager_op_by_fd(SinkTaskManager *manager, int fd, int op, int start_time)
{
    std::lock_guard lock(manager->lock);
    for (SinkTask *task : manager->tasks) {
        if (fd >= 0 && task->params.type == kSinkTaskStream && task->params.fd == fd) {
            // Building the file names leaves a stream's search time alone, so the value set here
            // is where the starting step looks for its first frame.
            task->search_time = {start_time, 0};
            return media_sink_manager_task_op(manager, task, op);
        }
    }
    VLOG(kLogAlways, "can not find fd=%d to do operation(%d)\n", fd, op);
    return -1;
}

// Returns -1 once the task has ended and been reported, after which the caller has to unlist and
// free it; 0 means it stays.
int media_sink_manager_task_process(SinkTask *task)
{
    if (task->dump)
        dump_task(task);
    for (;;) {
        int before = task->status;
        switch (task->status) {
        case kSinkWaiting: break;
        case kSinkStarting: step_starting(task); break;
        case kSinkRunning: step_running(task); break;
        case kSinkPostpone:
            log_task(task, "postpone");
            // Unlike a closed task, a postponed one keeps its sink and session binding and goes
            // back to waiting, so a later start operation runs it again.
            task->status = kSinkWaiting;
            release_pointers(task);
            close_sink(task);
            if (task->params.callback) {
                media_sink_manager_set_result(task, 0, 1, "finished");
                call_back(task);
            }
            if (task->params.type == kSinkTaskRecording)
                recording_journal_forget(task->params.rid);
            break;
        case kSinkClosed:
        case kSinkCancel:
        case kSinkAbort:
            log_task(task, kStatusWords[task->status]);
            end_task(task, task->status == kSinkCancel);
            return -1;
        default: break;
        }
        // Goes on as long as the state changes, so a task can start, run, finish and end within
        // one pass. Starting always leaves the loop, because its retries are meant to wait for the
        // next pass and would otherwise spin here.
        if (task->status == before || task->status == kSinkStarting)
            break;
    }
    task->reported_status = task->status;
    return 0;
}

void media_sink_manager_run(SinkTaskManager *manager)
{
    if (!manager)
        return;
    std::lock_guard lock(manager->lock);
    // Refreshes the device tokens of tasks that exist already; they show from the next file name
    // on. Tasks added later read the device information for themselves.
    if (manager->reload) {
        media_server_load_device_info();
        DeviceInfo device = media_server_device_info();
        for (SinkTask *task : manager->tasks) {
            StrFormatVars &v = task->params.tokens;
            str_format_set_field(v.host_name, sizeof v.host_name, device.host_name);
            str_format_set_field(v.mac_address, sizeof v.mac_address, device.mac_address);
            str_format_set_field(v.ip_address, sizeof v.ip_address, device.ip_address);
            str_format_set_field(v.model, sizeof v.model, device.model);
        }
    }
    for (auto it = manager->tasks.begin(); it != manager->tasks.end();) {
        SinkTask *task = *it;
        if (manager->dump)
            task->dump = 1;
        if (media_sink_manager_task_process(task) < 0) {
            // Unlisted before it is freed, so an operation that comes later with the old pointer
            // is turned away. Erasing also yields the next position to go on from.
            it = manager->tasks.erase(it);
            --manager->task_count;
            free_task(task);
        } else {
            ++it;
        }
    }
    // Reset after the walk, so that every task has seen the request and the next pass does not
    // repeat it.
    manager->reload = 0;
    manager->dump = 0;
}

void media_sink_manager_stop_all(SinkTaskManager *manager, int wait_ms)
{
    {
        std::lock_guard lock(manager->lock);
        for (SinkTask *task : manager->tasks) {
            // Waiting tasks have nothing to finish, and tasks already ending keep the result they
            // have. The second test relies on closed, cancel and abort being the highest status
            // values.
            if (task->status == kSinkWaiting || task->status >= kSinkClosed)
                continue;
            media_sink_manager_set_result(task, 2, 1, "stop by user");
            task->status = kSinkClosed;
        }
    }
    // The steady clock keeps the wait at its length even if the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(manager->lock);
            bool left = std::any_of(manager->tasks.begin(), manager->tasks.end(),
                                    [](const SinkTask *t) { return t->status != kSinkWaiting; });
            if (!left)
                return;
        }
        // Drives the passes itself, so tasks end even when no other thread is running them. The
        // lock is free during the sleep, and tasks still left at the deadline stay in the list.
        media_sink_manager_run(manager);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
