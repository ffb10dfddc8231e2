/*
 * The request thread gathers the sources' descriptors with fill_pollset, polls, and passes the
 * result to rec_sess_manager_process, which lets each task log, pump or restart according to its
 * state. In a running task a packet goes from media source to the first recorder session, and the
 * source gets it back afterwards. Errors and clock jumps end in rec_sess_manager_task_stop, which
 * informs the registrants before it empties the session. The task mutex guards the connection
 * list, while the pause list and its flag live in the manager and are shared by its tasks.
 */
#include "recorder_session_manager.h"

#include "korrel_log.h"
#include "service_message.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

void send_to_event_socket(const char *text) { media_server_send_string("/tmp/event.sck", text); }

void report(SessionTaskManager *manager, int sid, const char *what)
{
    char text[128];
    std::snprintf(text, sizeof text, "MEDIA: RECORDING_RET,Sid=%d,Return=%s", sid, what);
    manager->report(text);
}

bool is_paused(const SessionTaskManager *manager, int sid)
{
    return std::find(manager->paused.begin(), manager->paused.end(), sid) != manager->paused.end();
}

// Sessions go before the sources that fed them. Connection records belong to their registrants, so
// they are neither freed nor called back here. Null source slots are skipped, which lets a
// half-built task from a failed add be freed the same way.
void task_free(SessionTask *task)
{
    for (RecorderSession *session : task->sessions)
        rec_sess_free(session);
    for (MediaSource *source : task->ms) {
        if (source)
            media_source_close(source);
    }
    delete task;
}

// The task owns the source only after a return of 0, since task_free closes what the slots hold. A
// null source never matches a slot, so it falls through to the same -1 as two full slots.
int bind_source(SessionTask *task, MediaSource *source)
{
    for (int i = 0; i < 2; ++i) {
        if (source && !task->ms[i]) {
            task->ms[i] = source;
            MEDIA_LOG("new source %p bind to %p at index %d", static_cast<void *>(source), static_cast<void *>(task), i);
            return 0;
        }
    }
    MEDIA_LOG("bind to the media source failed due to %p is null or sources are maximun number %d",
              static_cast<void *>(source), 2);
    return -1;
}

void dump_task(SessionTask *task)
{
    MEDIA_LOG("task status=%d", task->state);
    for (int i = 0; i < 2; ++i) {
        if (task->ms[i])
            MEDIA_LOG("ms[%d]=%p, enabled=%d", i, static_cast<void *>(task->ms[i]), media_source_is_connected(task->ms[i]));
    }
    int n = 0;
    for (RecorderSession *session : task->sessions) {
        for (int t = 0; t < kRecorderTrackCount; ++t) {
            if (!session->track[t])
                continue;
            RecorderTrackUsage u = rec_track_usage(session->track[t]);
            MEDIA_LOG("sess %d track[%d], frames=%u, used %.3fkbytes, free %.3fkbytes, media length %.3f seconds", n, t,
                      u.frames, u.used_kbytes, u.free_kbytes, u.seconds);
        }
        ++n;
    }
    // Clearing the flag makes one request produce one dump instead of one per poll round.
    task->dump = 0;
}

// Counts frames until the wall-clock second changes, then logs the sum and uses up one of the
// requested lines. The frame that opens a new second is counted in the figure it closes: at a
// steady 25 frames per second, frames 2 to 25 of one second plus the first of the next give 25.
void count_fps(SessionTask *task)
{
    if (task->fps_log_count == 0)
        return;
    ++task->frame_count;
    time_t second = time(nullptr);
    if (second != task->fps_second) {
        task->fps_second = second;
        MEDIA_LOG("profile=%d, fps=%d", task->profile.index, task->frame_count);
        task->frame_count = 0;
        --task->fps_log_count;
    }
}

// 0, or -1 after stopping the task.
int pump_one(SessionTaskManager *manager, SessionTask *task, MediaSource *source, std::span<const pollfd> ready)
{
    int r = media_source_process(source, ready);
    // A negative result stops the whole task, 0 means this source has no packet in this round, and
    // a positive one means a packet can be fetched.
    if (r < 0) {
        rec_sess_manager_task_stop(manager, task);
        MEDIA_LOG("check fdset error");
        return -1;
    }
    if (r == 0)
        return 0;
    MediaPacket packet{};
    if (media_source_get_packet(source, &packet) < 0) {
        rec_sess_manager_task_stop(manager, task);
        MEDIA_LOG("get packet error type=%d", packet.kind);
        return -1;
    }
    RecorderSession *session = rec_sess_manager_task_session(task);
    timeval time{packet.sec, packet.usec};
    if (session) {
        switch (packet.kind) {
        case kPacketVideo:
            // Only whole seconds are compared, and only backwards: after a frame at second 100,
            // one at 97 passes (difference 3) and one at 96 stops the task (difference 4). A zero
            // last_video means no frame since the start or the last stop, so the first frame is
            // accepted with any time.
            if (task->last_video.tv_sec != 0 && task->last_video.tv_sec - time.tv_sec > 3) {
                MEDIA_LOG("check time rollback error (last=%ld, curr=%ld)", static_cast<long>(task->last_video.tv_sec),
                          static_cast<long>(time.tv_sec));
                // The packet is handed back before the stop, because the stop also stops the
                // source it came from.
                media_source_free_packet(source, &packet);
                rec_sess_manager_task_stop(manager, task);
                return -1;
            }
            task->last_video = time;
            // The write result is not looked at: a frame the ring refuses, for instance because a
            // reader holds the oldest one, is lost while the pump carries on.
            rec_sess_write_video(session, 0, packet.payload, packet.payload_size, time, packet.key);
            count_fps(task);
            break;
        case kPacketAudio: rec_sess_write_audio(session, 0, packet.payload, packet.payload_size, time); break;
        case kPacketJpeg: rec_sess_write_jpeg(session, 0, packet.payload, packet.payload_size, time, packet.key); break;
        default: MEDIA_LOG("unknown packet type=%d", packet.kind); break;
        }
    }
    // Reached for unknown kinds and for a task without a session too, so every fetched packet is
    // returned to its source.
    media_source_free_packet(source, &packet);
    return 0;
}

int task_process(SessionTaskManager *manager, SessionTask *task, std::span<const pollfd> ready)
{
    if (task->dump)
        dump_task(task);
    if (task->state == kSessionRunning) {
        for (MediaSource *source : task->ms) {
            if (source && pump_one(manager, task, source, ready) < 0)
                return -1;
        }
        return 0;
    }
    if (task->state == kSessionShutdown) {
        // An empty slot counts as connected, so a task with one source waits for that one alone.
        // With two, both must be connected before the restart.
        bool connected = std::all_of(std::begin(task->ms), std::end(task->ms),
                                     [](MediaSource *s) { return !s || media_source_is_connected(s); });
        if (connected) {
            // Setting the state also starts the sources and may report Continue. Pumping begins
            // with the next round, as the running branch above has been passed.
            rec_sess_manager_task_set_state(manager, task, kSessionRunning);
            MEDIA_LOG("profile=%d, restarting recording session", task->profile.index);
        }
    }
    return 0;
}

} // namespace

SessionTaskManager *rec_sess_manager_create()
{
    auto *manager = new SessionTaskManager{};
    manager->report = send_to_event_socket;
    manager->source_type = "sxc";
    return manager;
}

// Tasks are freed without being stopped first: no registrant is called and no Pause is reported.
// Sink tasks must therefore have let go of their tasks before this call.
void rec_sess_manager_free(SessionTaskManager *manager)
{
    if (!manager)
        return;
    for (SessionTask *task : manager->tasks)
        task_free(task);
    delete manager;
}

SessionTask *rec_sess_manager_find_task(const SessionTaskManager *manager, int profile)
{
    if (!manager)
        return nullptr;
    for (SessionTask *task : manager->tasks) {
        if (task->profile.index == profile)
            return task;
    }
    return nullptr;
}

int rec_sess_manager_task_state(const SessionTaskManager *manager, int profile)
{
    const SessionTask *task = rec_sess_manager_find_task(manager, profile);
    if (!task)
        return 0;
    return task->state == kSessionShutdown ? -1 : 1;
}

// The task joins the manager's list as the last step, so each earlier failure can free it without
// undoing anything in the manager. It starts out stopped and needs rec_sess_manager_set_state to
// run.
int rec_sess_manager_add_task(SessionTaskManager *manager, int profile, unsigned video_size, unsigned audio_size,
                              unsigned jpeg_size, int pre_event)
{
    if (!manager || rec_sess_manager_find_task(manager, profile))
        return -1;
    auto *task = new SessionTask;
    task->profile.index = profile;
    task->profile.audio_codec = -1;
    task->profile.audio_source = -1;
    // A JPEG size of 0 is not replaced by a default as the video and audio sizes are; it means
    // that no snapshots are wanted.
    task->profile.snapshot = jpeg_size != 0;
    if (bind_source(task, media_source_create(manager->source_type, &task->profile)) != 0) {
        MEDIA_LOG("fail to bind main media source (video)");
        task_free(task);
        return -1;
    }
    MEDIA_LOG("task->profile.ms audio=%d", task->profile.audio);
    if (video_size == 0)
        video_size = rec_sess_default_video_size(pre_event);
    if (audio_size == 0)
        audio_size = rec_sess_default_audio_size(pre_event);
    RecorderSession *session = rec_sess_create_by_size(video_size, audio_size, jpeg_size);
    if (!session) {
        task_free(task);
        return -1;
    }
    // The capacities are read back from the rings because they can differ from the requested
    // sizes, which are capped.
    MEDIA_LOG("profile=%d rings: video=%u audio=%u jpeg=%u bytes", profile, session->track[0]->data.capacity,
              session->track[1]->data.capacity, jpeg_size);
    task->sessions.push_back(session);
    manager->tasks.push_back(task);
    return 0;
}

int rec_sess_manager_set_state(SessionTaskManager *manager, int profile, int state)
{
    SessionTask *task = rec_sess_manager_find_task(manager, profile);
    if (!task)
        return -1;
    rec_sess_manager_task_set_state(manager, task, state);
    return 0;
}

void rec_sess_manager_task_set_state(SessionTaskManager *manager, SessionTask *task, int state)
{
    switch (state) {
    case kSessionRunning:
        // A repeated request neither starts the sources again nor reports Continue twice.
        if (task->state == kSessionRunning)
            return;
        task->state = kSessionRunning;
        for (int i = 0; i < 2; ++i) {
            if (task->ms[i]) {
                MEDIA_LOG("profile=%d start index=%d", task->profile.index, i);
                media_source_start(task->ms[i]);
            }
        }
        // Without an outstanding Pause there is nothing to continue, so a normal first start stays
        // silent.
        if (manager->pause_outstanding)
            rec_sess_manager_report_continue(manager, task->profile.index);
        break;
    case kSessionShutdown:
        task->state = kSessionShutdown;
        for (MediaSource *source : task->ms) {
            if (source)
                media_source_stop(source);
        }
        MEDIA_LOG("profile=%d session goto SHUTDOWN", task->profile.index);
        break;
    case kSessionStopped:
        // Only a running task can be stopped this way. One in shutdown keeps that state, and so
        // still restarts by itself once its sources are connected.
        if (task->state != kSessionRunning)
            return;
        task->state = kSessionStopped;
        for (MediaSource *source : task->ms) {
            if (source)
                media_source_stop(source);
        }
        break;
    default: break;
    }
}

// Works in three steps so that no callback runs under the task mutex and no registrant lock is
// requested while holding it. With two records sharing lock A and one without a lock, the first
// step notes A once and takes out the lockless record, the second notifies the pair under A, and
// the third notifies the lockless one. A registrant's mutex must outlive this call, since its
// address is kept between the steps.
void rec_sess_manager_task_stop(SessionTaskManager *manager, SessionTask *task)
{
    MEDIA_LOG("profile=%d. stopping...", task->profile.index);
    std::vector<std::recursive_mutex *> registrant_locks;
    std::list<SessionClientConnection *> unlocked;
    {
        std::lock_guard lock(task->mutex);
        // Set under the mutex before the list is read: from here on add_client_connection refuses,
        // so no record can slip in that would never be notified.
        rec_sess_manager_task_set_state(manager, task, kSessionShutdown);
        for (SessionClientConnection *c : task->connections) {
            if (c->lock && std::find(registrant_locks.begin(), registrant_locks.end(), c->lock) == registrant_locks.end())
                registrant_locks.push_back(c->lock);
        }
        task->connections.remove_if([&](SessionClientConnection *c) {
            if (c->lock)
                return false;
            unlocked.push_back(c);
            return true;
        });
    }
    // Registrants that gave a lock: take it first (their lock comes before the task's),
    // then take their connections still in the list and notify while holding it.
    for (std::recursive_mutex *registrant : registrant_locks) {
        std::lock_guard outer(*registrant);
        std::list<SessionClientConnection *> theirs;
        {
            std::lock_guard inner(task->mutex);
            // The list is searched again because records may have been removed while this thread
            // waited for the registrant's lock; only those still present are called.
            task->connections.remove_if([&](SessionClientConnection *c) {
                if (c->lock != registrant)
                    return false;
                theirs.push_back(c);
                return true;
            });
        }
        for (SessionClientConnection *c : theirs) {
            c->active = 0;
            c->callback(task, c, c->user);
        }
    }
    for (SessionClientConnection *c : unlocked) {
        c->active = 0;
        c->callback(task, c, c->user);
    }
    // The rings are emptied only after the callbacks, so registrants hear of the stop before the
    // frames go.
    for (RecorderSession *session : task->sessions)
        rec_sess_reset_data(session);
    // Forgetting the last video time lets a source that comes back with an earlier clock start
    // afresh instead of being stopped again at once.
    task->last_video = timeval{};
    rec_sess_manager_report_pause(manager, task->profile.index);
    MEDIA_LOG("profile=%d, stopping...ok", task->profile.index);
}

int rec_sess_manager_task_add_client_connection(SessionTask *task, SessionClientConnection *connection)
{
    std::lock_guard lock(task->mutex);
    if (task->state == kSessionShutdown)
        return -1;
    task->connections.push_back(connection);
    return 0;
}

// Returns 0 for a record that is no longer listed, so a sink may call it after a stop has taken
// the record out. A registrant that holds the lock it gave may free the record afterwards, because
// a stop looks it up again under that lock.
int rec_sess_manager_task_remove_client_connection(SessionTask *task, SessionClientConnection *connection)
{
    std::lock_guard lock(task->mutex);
    auto it = std::find(task->connections.begin(), task->connections.end(), connection);
    if (it != task->connections.end())
        task->connections.erase(it);
    return 0;
}

RecorderSession *rec_sess_manager_task_session(SessionTask *task)
{
    return task->sessions.empty() ? nullptr : task->sessions.front();
}

int rec_sess_manager_task_get_read_pointer(SessionTask *task, int mask, int keep, const timeval &target,
                                           ReadPointer pointers[kRecorderTrackCount], timeval *found)
{
    RecorderSession *session = rec_sess_manager_task_session(task);
    return session ? rec_sess_get_read_pointer(session, mask, keep, target, pointers, found) : -1;
}

int rec_sess_manager_task_read2(SessionTask *task, ReadPointer pointers[kRecorderTrackCount],
                                RecorderFrameCallback callback, void *arg, const timeval *stop, timeval *last,
                                int key_stop)
{
    RecorderSession *session = rec_sess_manager_task_session(task);
    if (!session) {
        MEDIA_LOG("read media from empty session");
        return -1;
    }
    return rec_sess_read2(session, pointers, callback, arg, stop, last, key_stop);
}

void rec_sess_manager_task_put_read_pointer(SessionTask *task, ReadPointer pointers[kRecorderTrackCount])
{
    if (RecorderSession *session = rec_sess_manager_task_session(task))
        rec_sess_put_read_pointer(session, pointers);
}

void rec_sess_manager_task_get_profile(SessionTask *task, StreamProfileInfo *profile) { *profile = task->profile; }

// Since nothing is added while a Pause is outstanding, the paused list holds at most one profile.
// If 5 is paused and 1 fails, 1 is neither reported nor remembered, and its later restart reports
// no Continue.
void rec_sess_manager_report_pause(SessionTaskManager *manager, int sid)
{
    if (is_paused(manager, sid) || manager->pause_outstanding)
        return;
    manager->paused.push_back(sid);
    manager->pause_outstanding = 1;
    report(manager, sid, "Pause");
}

void rec_sess_manager_report_continue(SessionTaskManager *manager, int sid)
{
    if (is_paused(manager, sid)) {
        std::erase(manager->paused, sid);
        report(manager, sid, "Continue");
    }
    // The flag falls only when the list is empty: a restart of profile 1 while 5 is paused leaves
    // it set, and the Continue of 5 clears it.
    if (manager->paused.empty())
        manager->pause_outstanding = 0;
}

void rec_sess_manager_fill_pollset(SessionTaskManager *manager, std::vector<pollfd> &set)
{
    if (!manager)
        return;
    for (SessionTask *task : manager->tasks) {
        for (MediaSource *source : task->ms) {
            // Sources are offered whatever the state of their task, including one waiting in
            // shutdown for its connection.
            if (source)
                media_source_fill_fdset(source, set);
        }
    }
}

void rec_sess_manager_process(SessionTaskManager *manager, std::span<const pollfd> ready)
{
    if (!manager)
        return;
    for (SessionTask *task : manager->tasks) {
        if (manager->dump)
            task->dump = 1;
        // Copied only when nonzero, so that a round without a request does not cut short a
        // countdown still running in the task.
        if (manager->fps_log_count)
            task->fps_log_count = manager->fps_log_count;
        task_process(manager, task, ready);
    }
    // Cleared after the loop so that every task receives the request, not just the first.
    manager->dump = 0;
    manager->fps_log_count = 0;
}
