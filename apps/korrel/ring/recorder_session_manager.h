// Session task manager: one session task per stream profile that korrel records from.
// A task binds the profile's live media source, owns its recorder session and, through
// the packet pump that the request thread runs after each poll, moves at most one packet
// per source and round into the session. A source failure or a backwards jump of the
// video clock stops the task (sinks told, session emptied, "Pause"); when the source is
// connected again the task restarts ("Continue").
#pragma once

#include "media_source.h"
#include "recorder_session.h"

#include <list>
#include <mutex>
#include <span>
#include <sys/time.h>
#include <vector>

enum SessionTaskState { kSessionStopped = 0, kSessionRunning = 1, kSessionShutdown = 2 };

struct SessionTask;

// A registrant's record of interest in a task (every sink task embeds one). `lock`, when
// given, is the registrant's own mutex (the sink manager's): a stopping task takes it
// before its own mutex and notifies under it, so a registrant cannot free the record
// between the task letting go of it and the callback.
struct SessionClientConnection {
    int active;
    void (*callback)(SessionTask *task, SessionClientConnection *connection, void *user);
    void *user;
    std::recursive_mutex *lock;
};

struct SessionTask {
    std::recursive_mutex mutex; // the connection list and the shutdown test
    int state = kSessionStopped;
    StreamProfileInfo profile{};
    std::list<RecorderSession *> sessions;
    std::list<SessionClientConnection *> connections;
    MediaSource *ms[2] = {};
    timeval last_video{};
    int frame_count = 0;
    time_t fps_second = 0;
    int dump = 0;
    int fps_log_count = 0;
};

struct SessionTaskManager {
    std::list<SessionTask *> tasks; // changed only on the request thread
    int dump;                       // "MEDIA: DEBUG" with "SESS"
    int fps_log_count;              // "MEDIA: DEBUG" with "SESS_FPS"
    // Where the Pause and Continue texts go (the event socket unless a test replaces it).
    void (*report)(const char *text);
    // Pause bookkeeping: the paused stream profiles and whether a Pause is outstanding.
    std::vector<int> paused;
    int pause_outstanding;
    const char *source_type; // the media source type the tasks bind ("sxc")
};

SessionTaskManager *rec_sess_manager_create();
void rec_sess_manager_free(SessionTaskManager *manager);

// 1 a task of the profile exists and is not in shutdown, -1 it is in shutdown, 0 none.
int rec_sess_manager_task_state(const SessionTaskManager *manager, int profile);
// Adds a stopped task with its source and session; -1 when the profile has one already or
// the source cannot be had. Sizes of 0 are sized for `pre_event` seconds (at least 10).
int rec_sess_manager_add_task(SessionTaskManager *manager, int profile, unsigned video_size, unsigned audio_size,
                              unsigned jpeg_size, int pre_event = 0);
SessionTask *rec_sess_manager_find_task(const SessionTaskManager *manager, int profile);
// Sets the state of the profile's task; -1 when there is none.
int rec_sess_manager_set_state(SessionTaskManager *manager, int profile, int state);
void rec_sess_manager_task_set_state(SessionTaskManager *manager, SessionTask *task, int state);
void rec_sess_manager_task_stop(SessionTaskManager *manager, SessionTask *task);

int rec_sess_manager_task_add_client_connection(SessionTask *task, SessionClientConnection *connection);
int rec_sess_manager_task_remove_client_connection(SessionTask *task, SessionClientConnection *connection);
RecorderSession *rec_sess_manager_task_session(SessionTask *task);
int rec_sess_manager_task_get_read_pointer(SessionTask *task, int mask, int keep, const timeval &target,
                                           ReadPointer pointers[kRecorderTrackCount], timeval *found);
int rec_sess_manager_task_read2(SessionTask *task, ReadPointer pointers[kRecorderTrackCount],
                                RecorderFrameCallback callback, void *arg, const timeval *stop, timeval *last,
                                int key_stop);
void rec_sess_manager_task_put_read_pointer(SessionTask *task, ReadPointer pointers[kRecorderTrackCount]);
void rec_sess_manager_task_get_profile(SessionTask *task, StreamProfileInfo *profile);

void rec_sess_manager_report_pause(SessionTaskManager *manager, int sid);
void rec_sess_manager_report_continue(SessionTaskManager *manager, int sid);

// Adds the descriptors of the live media sources to the request thread's poll set.
void rec_sess_manager_fill_pollset(SessionTaskManager *manager, std::vector<pollfd> &set);
// The packet pump: moves what the ready sources delivered into their sessions.
void rec_sess_manager_process(SessionTaskManager *manager, std::span<const pollfd> ready);
