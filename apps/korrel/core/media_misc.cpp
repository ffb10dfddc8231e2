/*
 * Holds the run flag and steps the debug level, both changeable from signal handlers, and starts
 * outside programs. A handler stores its change and writes a byte to the wake-up pipe; the thread
 * inside media_misc_wait then wakes, empties the pipe and does the logging, which a handler must
 * not do. Signals should be installed before the first wait, since that also creates the pipe.
 */
#include "media_misc.h"

#include "korrel_log.h"

#include "camera_root.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLevels = 5;

std::atomic<int> g_run{0};
std::atomic<int> g_terminated{0}; // SIGTERM came: nothing sets the run flag again
std::atomic<int> g_logged_level{-1};
int g_wake_pipe[2] = {-1, -1};

// The pipe does not block, so a full one drops the byte; the bytes already in it wake the waiter
// anyway.
void wake()
{
    if (g_wake_pipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = write(g_wake_pipe[1], &byte, 1);
    }
}

void on_terminate(int)
{
    // The write in wake can change errno, which the interrupted code may be about to read.
    int saved = errno;
    g_terminated = 1;
    media_misc_stop();
    errno = saved;
}

void on_mode_switch(int)
{
    int saved = errno;
    media_misc_mode_switch();
    errno = saved;
}

void log_level_change()
{
    int level = current_dbg_level.load();
    // The exchange lets one caller log a given change. Five quick switches that end at the
    // starting level log nothing.
    if (g_logged_level.exchange(level) == level)
        return;
    if (level != 0)
        MEDIA_LOG("Turn On debug mode(Level %d)", level);
    else
        MEDIA_LOG("Turn Off debug mode");
}

} // namespace

void media_misc_install_signals()
{
    if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        MEDIA_LOG("can not create the wake-up pipe");
    // Records the starting level so that the first wait does not report it as a change.
    g_logged_level = current_dbg_level.load();
    struct sigaction action{};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_terminate;
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = on_mode_switch;
    sigaction(SIGUSR1, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool media_misc_running() { return g_run.load() != 0; }

void media_misc_set_running() { g_run = g_terminated ? 0 : 1; }

void media_misc_stop()
{
    g_run = 0;
    wake();
}

void media_misc_mode_switch()
{
    current_dbg_level = (current_dbg_level.load() + 1) % kLevels;
    wake();
}

void media_misc_wait(int ms)
{
    log_level_change();
    pollfd p{g_wake_pipe[0], POLLIN, 0};
    // Without a pipe poll watches nothing and simply sleeps for ms.
    if (poll(&p, g_wake_pipe[0] >= 0 ? 1 : 0, ms) > 0) {
        char drain[64];
        // Reads until the pipe is empty, so several signals cost one wake-up. This relies on
        // O_NONBLOCK; otherwise the last read would hang.
        while (read(g_wake_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    log_level_change();
}

int media_misc_run(const char *program, std::initializer_list<const char *> args)
{
    std::string path = camera_path(program);
    // The array is built before the fork so that the child has nothing to allocate. Its pointers
    // borrow from path and args, which outlive the call to execv.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        execv(path.c_str(), argv.data());
        // _exit skips the exit handlers and the flushing of buffers that the child shares with its
        // parent's state. The caller sees 127 when the program could not be started.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void media_misc_watchdog_script(std::initializer_list<const char *> args)
{
    if (media_misc_run("/j/bin/wtd_update.sh", args) != 0)
        MEDIA_LOG("can not run %s", camera_path("/j/bin/wtd_update.sh").c_str());
}

void media_misc_reboot()
{
    if (!camera_root().empty() && access(camera_path("/sbin/reboot").c_str(), X_OK) != 0) {
        MEDIA_LOG("reboot skipped");
        return;
    }
    MEDIA_LOG("reboot");
    media_misc_run("/sbin/reboot", {});
}
