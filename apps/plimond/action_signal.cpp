/*
 * Counts arriving signals in atomics and acts on the counts later, outside the handler, where
 * printing and walking tables are permitted. Nothing is counted until action_install_signals has
 * run.
 */
#include "action_signal.h"

#include "action_timeout.h"
#include "camera_log.h"
#include "event_db.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<int> g_level_steps{0};
std::atomic<int> g_dump_requests{0};
std::atomic<int> g_alarms{0};

void on_signal(int signal_number)
{
    switch (signal_number) {
    case SIGUSR1: g_level_steps.fetch_add(1); break;
    case SIGUSR2: g_dump_requests.fetch_add(1); break;
    case SIGALRM: g_alarms.fetch_add(1); break;
    default: break;
    }
}

} // namespace

int action_next_debug_level(int level) { return level >= 5 ? 0 : level + 1; }

void action_install_signals()
{
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGUSR1, SIGUSR2, SIGALRM})
        sigaction(signal_number, &action, nullptr);
    signal(SIGHUP, SIG_IGN);
}

void action_signal_work()
{
    // The exchange reads and clears the count in one step, so a signal arriving meanwhile waits
    // for the next call. Two SIGUSR1 at level 4 give 5, then 0.
    for (int steps = g_level_steps.exchange(0); steps > 0; --steps) {
        const int level = action_next_debug_level(current_dbg_level.load());
        current_dbg_level.store(level);
        std::printf("%s - Debug Level: %d\n", app_name, level);
        std::fflush(stdout);
    }
    // Several pending requests lead to one dump.
    if (g_dump_requests.exchange(0) > 0)
        action_dump_state();
    if (g_alarms.exchange(0) > 0)
        action_handle_alarm();
}
