#include "fanout_scheduling.h"

#include "camera_log.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

bool fanout_profile_thread_first(int cores)
{
    if (cores < 2)
        return false;
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // The threads it starts (its send workers, and any other) start at normal priority.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
        VLOG(0, "profile thread keeps normal priority: real time refused (%s)\n", std::strerror(errno));
        return false;
    }
    return true;
}

void fanout_send_worker_bulk()
{
    sched_param param{};
    sched_setscheduler(0, SCHED_BATCH, &param);
}
