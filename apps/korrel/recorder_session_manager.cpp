/*
 * Keeps the recorder sessions as a list with one entry per profile, searched from the front.
 * Adding, changing and asking for a state all go through rec_sess_manager_find_task, which treats
 * a null manager as having no tasks.
 */
#include "recorder_session_manager.h"

#include "korrel_log.h"

#include <algorithm>

SessionTaskManager *rec_sess_manager_create() { return new SessionTaskManager{}; }

void rec_sess_manager_free(SessionTaskManager *manager) { delete manager; }

// The pointer leads into the manager's own list, so the caller must not free it or use it after
// the manager is gone.
const SessionTaskEntry *rec_sess_manager_find_task(const SessionTaskManager *manager, int profile)
{
    if (!manager)
        return nullptr;
    auto it = std::find_if(manager->tasks.begin(), manager->tasks.end(),
                           [&](const SessionTaskEntry &t) { return t.profile == profile; });
    return it == manager->tasks.end() ? nullptr : &*it;
}

// A task that is merely stopped also gives 1; only the shutdown state gives -1.
int rec_sess_manager_task_state(const SessionTaskManager *manager, int profile)
{
    const SessionTaskEntry *task = rec_sess_manager_find_task(manager, profile);
    if (!task)
        return 0;
    return task->state == kSessionShutdown ? -1 : 1;
}

// A second task for the same profile is refused with -1, which keeps the lookup by profile
// unambiguous.
int rec_sess_manager_add_task(SessionTaskManager *manager, int profile, unsigned video_size, unsigned audio_size,
                              unsigned jpeg_size)
{
    if (!manager || rec_sess_manager_find_task(manager, profile))
        return -1;
    manager->tasks.push_back({profile, video_size, audio_size, jpeg_size, kSessionStopped});
    VLOG(1, "session task of profile %d: video=%u audio=%u jpeg=%u\n", profile, video_size, audio_size, jpeg_size);
    return 0;
}

int rec_sess_manager_set_state(SessionTaskManager *manager, int profile, int state)
{
    // Casting const away is valid because the manager was passed as non-const.
    auto *task = const_cast<SessionTaskEntry *>(rec_sess_manager_find_task(manager, profile));
    if (!task)
        return -1;
    task->state = state;
    return 0;
}

// Adds no descriptors, which matches rec_sess_manager_process ignoring its poll results.
void rec_sess_manager_fill_pollset(SessionTaskManager *, std::vector<pollfd> &) {}

void rec_sess_manager_process(SessionTaskManager *manager, std::span<const pollfd>)
{
    if (manager) {
        manager->dump = 0;
        manager->fps_log_count = 0;
    }
}
