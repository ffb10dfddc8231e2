// Session task manager: one session task per stream profile that korrel records from.
// This holds the task list with each task's ring sizes and state; the live media source
// and the recorder rings bind to the tasks with the recording core, whose packet pump
// then runs from the request thread's round.
#pragma once

#include <poll.h>
#include <span>
#include <vector>

enum SessionTaskState { kSessionStopped = 0, kSessionRunning = 1, kSessionShutdown = 2 };

struct SessionTaskEntry {
    int profile;
    unsigned video_size; // 0: default
    unsigned audio_size;
    unsigned jpeg_size;
    int state;
};

struct SessionTaskManager {
    std::vector<SessionTaskEntry> tasks; // changed only on the request thread
    int dump;                            // "MEDIA: DEBUG" with "SESS"
    int fps_log_count;                   // "MEDIA: DEBUG" with "SESS_FPS"
};

SessionTaskManager *rec_sess_manager_create();
void rec_sess_manager_free(SessionTaskManager *manager);

// 1 a task of the profile exists and is not in shutdown, -1 it is in shutdown, 0 none.
int rec_sess_manager_task_state(const SessionTaskManager *manager, int profile);
// Adds a stopped task; -1 when the profile has one already.
int rec_sess_manager_add_task(SessionTaskManager *manager, int profile, unsigned video_size, unsigned audio_size,
                              unsigned jpeg_size);
// Sets the state of the profile's task; -1 when there is none.
int rec_sess_manager_set_state(SessionTaskManager *manager, int profile, int state);
const SessionTaskEntry *rec_sess_manager_find_task(const SessionTaskManager *manager, int profile);

// Adds the descriptors of the live media sources to the request thread's poll set.
void rec_sess_manager_fill_pollset(SessionTaskManager *manager, std::vector<pollfd> &set);
// The packet pump: moves what the ready sources delivered into their sessions.
void rec_sess_manager_process(SessionTaskManager *manager, std::span<const pollfd> ready);
