/*
 * Owns the sink tasks and moves them from being added to being freed. Adding a task binds it to a
 * session task, builds its sink and lists it as waiting; later operations only mark the task with
 * a status, a result or a time. The regular run pass hands each task to sink_task_process, which
 * acts on those marks, and frees the ones that report their end. One lock guards the list and the
 * tasks, and since functions here call each other while holding it, it has to be recursive.
 * Session tasks reach back through a callback that aborts the task when its session ends.
 */
#include "media_sink_manager.h"

#include "korrel_log.h"
#include "media_sink.h"
#include "mediad_config.h"
#include "recorder_session_manager.h"
#include "sink_task_run.h"
#include "sink_task_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

timeval now_tv()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
}

// Compares pointers without looking into the task, so a pointer to a task that has already left
// the list can be asked about.
bool listed(SinkTaskManager *manager, SinkTask *task)
{
    return std::find(manager->tasks.begin(), manager->tasks.end(), task) != manager->tasks.end();
}

// Decides whether a request means a task that already exists. The type selects the identifying
// fields: two actions with equal eid, mid and aid but different storage_id are separate tasks,
// while a recording goes by rid alone.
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

// Acts only once the connection is no longer active. The task has no manager until it is listed,
// so a call during setup changes nothing.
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
    task->session = session;
    // The connection is filled in completely before it is handed over, since the session task may
    // use it from then on.
    task->connection.active = 1;
    task->connection.callback = session_stopped;
    task->connection.user = task;
    task->connection.lock = &manager->lock;
    return rec_sess_manager_task_add_client_connection(session, &task->connection);
}

// The cleared session makes a second call do nothing. The connection lies inside the task, so it
// must be removed before the task is deleted.
void unbind_session(SinkTask *task)
{
    if (task->session)
        rec_sess_manager_task_remove_client_connection(task->session, &task->connection);
    task->session = nullptr;
}

// Also takes a half-built task from a failed add, which may have no sink yet. The caller takes the
// task off the list if it was there.
void free_task(SinkTask *task)
{
    unbind_session(task);
    if (task->sink)
        media_sink_release(task->sink);
    delete task;
}

} // namespace

SinkTaskManager *media_sink_manager_create() { return new SinkTaskManager; }

void media_sink_manager_destroy(SinkTaskManager *manager)
{
    if (!manager)
        return;
    {
        // The inner block ends before the delete, because a mutex must not be destroyed while it
        // is held. No other thread may still use the manager.
        std::lock_guard lock(manager->lock);
        for (SinkTask *task : manager->tasks)
            free_task(task);
        manager->tasks.clear();
    }
    delete manager;
}

// Returns 0 when the task was added or updated, -3 when it exists and is past waiting, -4 when no
// usable session is found or binding fails, and -5 when the sink cannot be made.
// media_sink_manager_reason turns the negative codes into words.
int media_sink_manager_add_task(SinkTaskManager *manager, SessionTaskManager *sessions, const SinkTaskParams *params,
                                const char *sink_name, long sink_argument)
{
    // Held from the search to the insertion, so two requests for the same task cannot both find it
    // missing.
    std::lock_guard lock(manager->lock);
    const SinkTaskParams &p = *params;
    auto existing = std::find_if(manager->tasks.begin(), manager->tasks.end(),
                                 [&](SinkTask *t) { return matches(t, p); });
    // A session that is missing and one whose state is negative both come out as null, so callers
    // need one test.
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
        // Only a waiting task may take new parameters; one that has started keeps its own.
        if (task->status != kSinkWaiting) {
            VLOG(kLogAlways, "task is exist (type=%d, eid=%d, mid=%d, rid=%d, sink_name=%s)\n", p.type, p.eid, p.mid,
                 p.rid, sink_name);
            return -3;
        }
        VLOG(kLogAlways, "task is ready to start, update profile\n");
        // Saved before the fill, because the comparison below needs the profile the task had until
        // now.
        int old_profile = task->params.stream_profile;
        sink_task_fill(task, params, sink_name);
        if (p.stream_profile == old_profile)
            return 0;
        SessionTask *session = session_of("update");
        if (!session)
            return -4;
        // The task has a single connection object, so it must leave the old session before it
        // joins the new one.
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
    // Starts with null members, which free_task relies on when binding fails before there is a
    // sink.
    auto *task = new SinkTask{};
    if (bind_session(manager, task, session) != 0) {
        VLOG(kLogAlways, "it would not happed. session is shutdown or binding error, please try later (type=%d, eid=%d, "
                         "mid=%d, rid=%d)\n",
             p.type, p.eid, p.mid, p.rid);
        free_task(task);
        return -4;
    }
    task->status = kSinkWaiting;
    StreamProfileInfo profile{};
    // The sink is built from the session's stream profile, which is why the session is bound
    // first.
    rec_sess_manager_task_get_profile(session, &profile);
    task->sink = media_sink_initialize(sink_name, &profile, sink_argument);
    if (!task->sink) {
        VLOG(kLogAlways, "can not initialize sink '%s'\n", sink_name);
        // The session is already bound here, so freeing the task also takes back its connection.
        free_task(task);
        return -5;
    }
    // The sink keeps a pointer into the task; free_task therefore releases the sink before it
    // deletes the task.
    task->sink->created = &task->created;
    sink_task_fill(task, params, sink_name);
    VLOG(kLogAlways, "add new task to manager\n");
    // Listed only after every step that can fail, so a run pass does not meet a half-built task.
    manager->tasks.push_back(task);
    ++manager->task_count;
    // From here on the session callback can abort the task.
    task->manager = manager;
    task->send = manager->send;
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
    // Goes by reported_status, a separate field from the status that operations set, so this is
    // not a count of the marks made by media_sink_manager_task_op.
    return static_cast<int>(std::count_if(manager->tasks.begin(), manager->tasks.end(),
                                          [](const SinkTask *t) { return t->reported_status == kSinkRunning; }));
}

// Appends to text that is already there and must be terminated: "ERR" with code -4 becomes
// "ERR,Reason=NoSession". Other codes, 0 included, leave it unchanged, and a short buffer cuts the
// reason off.
void media_sink_manager_reason(char *text, std::size_t size, int code)
{
    const char *reason = code == -5   ? "InitFail"
                         : code == -4 ? "NoSession"
                         : code == -3 ? "AlreadyExist"
                         : code == -2 ? "ExceedMax"
                                      : nullptr;
    if (!reason)
        return;
    std::size_t used = std::strlen(text);
    if (used < size)
        std::snprintf(text + used, size - used, ",Reason=%s", reason);
}

// Marks the task and returns; nothing is closed or freed here, which keeps it usable from a
// session callback. The result is 0 even for a task that is gone or an operation that does not
// apply.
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
        // A recording with a post-event time runs on instead of closing: stopped at second 1000
        // with 10 to follow, it gets stop time 1010 and its continue flag is cleared. Everything
        // else closes with a result.
        if (p.type == kSinkTaskRecording && p.post_event_time > 0) {
            task->stop_time.tv_sec = time(nullptr) + p.post_event_time;
            p.continue_flag = 0;
            VLOG(kLogAlways, "%d, add post_event_time=%d, stop time=%d\n", p.rid, p.post_event_time,
                 static_cast<int>(task->stop_time.tv_sec));
        } else {
            sink_task_set_result(task, 2, 1, "stop by user");
            task->status = kSinkClosed;
        }
        break;
    case kOpStart:
        // A start in another state is ignored, so a repeated start does not restart a running
        // task.
        if (task->status == kSinkWaiting)
            task->status = kSinkStarting;
        break;
    case kOpExtend: {
        timeval now = now_tv();
        // Counts from the present moment and not from the earlier stop time: at 1000.5 with a file
        // length of 60 the new stop time is 1060.5.
        task->stop_time = {now.tv_sec + p.file_length, now.tv_usec};
        break;
    }
    case kOpPostpone:
        if (task->status == kSinkRunning)
            task->status = kSinkPostpone;
        break;
    case kOpAbort:
        sink_task_set_result(task, 2, 2, "abort by user");
        task->status = kSinkAbort;
        break;
    case kOpCancel:
        sink_task_set_result(task, 0, 0, "cancel by user");
        task->status = kSinkCancel;
        break;
    default: break;
    }
    return 0;
}

// Acts on the first match only, even if several actions share eid and mid. A negative eid finds
// nothing, so tasks without one cannot be hit by accident.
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

// The lock is released on return, and a later run pass may free the task. A caller that goes on to
// use the pointer has to hold the lock around both steps, as media_sink_manager_op_by_rid does.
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
    // Spans the search and the operation, so the task cannot be freed between them.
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
            // Set before the operation so that it is in place when the run pass acts on the new
            // status. It is replaced whatever the operation is.
            task->search_time = {start_time, 0};
            return media_sink_manager_task_op(manager, task, op);
        }
    }
    VLOG(kLogAlways, "can not find fd=%d to do operation(%d)\n", fd, op);
    return -1;
}

// One pass over the tasks, to be called repeatedly. The lock is held throughout, so operations
// from other threads wait for the pass to end.
void media_sink_manager_run(SinkTaskManager *manager)
{
    if (!manager)
        return;
    std::lock_guard lock(manager->lock);
    // The device data is loaded once and then copied into each task, so names built from these
    // fields use the new values.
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
        if (sink_task_process(task) < 0) {
            // The iterator from erase already points at the next task, so it is not advanced
            // again. The task leaves the list before it is freed.
            it = manager->tasks.erase(it);
            --manager->task_count;
            free_task(task);
        } else {
            ++it;
        }
    }
    // Both requests hold for one pass and are cleared after every task has seen them.
    manager->reload = 0;
    manager->dump = 0;
}

// Marks the active tasks as closed, then drives the run passes itself until only waiting tasks are
// left or the time is up. Waiting tasks stay listed, and so do tasks that do not finish in time.
void media_sink_manager_stop_all(SinkTaskManager *manager, int wait_ms)
{
    {
        std::lock_guard lock(manager->lock);
        for (SinkTask *task : manager->tasks) {
            // Tasks at or beyond the closed status keep the result they already have. This depends
            // on the numeric order of the status values.
            if (task->status == kSinkWaiting || task->status >= kSinkClosed)
                continue;
            sink_task_set_result(task, 2, 1, "stop by user");
            task->status = kSinkClosed;
        }
    }
    // The steady clock keeps the limit right when the system time is changed. With a wait of 100
    // ms there are at most five rounds; with 0 the tasks are only marked.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(manager->lock);
            bool left = std::any_of(manager->tasks.begin(), manager->tasks.end(),
                                    [](const SinkTask *t) { return t->status != kSinkWaiting; });
            if (!left)
                return;
        }
        media_sink_manager_run(manager);
        // Sleeps without the lock, so other threads can use the manager between passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
