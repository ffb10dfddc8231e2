/*
 * Turns process signals into work done later on an ordinary thread. The handler touches only
 * lock-free atomics and write(), and videod_run_signal_requests takes each pending request with an
 * exchange and acts on it. SIGTERM bypasses that path and sets the stop flag directly.
 */
#include "videod_signal.h"

#include "stream/stream.h"
#include "video_context.h"
#include "videod_encoder.h"
#include "camera_log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// A count, so each SIGUSR1 advances the level; the flags below merge repeats into one run.
std::atomic<int> pending_level_steps{0};
std::atomic<bool> pending_dump{false};
std::atomic<bool> pending_reload{false};
std::atomic<bool> pending_resend{false};
// The stop flag of the video side the handlers serve: a handler has no other way to it.
std::atomic<int32_t> *stop_flag = nullptr;

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free, "signal handlers need lock-free atomics");

} // namespace

extern "C" void Videod_Signal_Handler(int signal_number)
{
    switch (signal_number) {
    case SIGUSR1:
        pending_level_steps.fetch_add(1);
        break;
    case SIGUSR2:
        pending_dump = true;
        break;
    case SIGTERM: {
        static const char text[] = "Received SIGTERM/SIGKILL\n";
        ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
        (void)ignored;
        // Null until videod_install_signal_handlers has run.
        if (stop_flag != nullptr)
            *stop_flag = 1;
        break;
    }
    case SIGTTOU:
        pending_reload = true;
        break;
    case SIGABRT:
        pending_resend = true;
        break;
    default: // SIGCONT: nothing
        break;
    }
}

void videod_ignore_signals()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
}

void videod_install_signal_handlers(VideoContext &video)
{
    // Set before any handler is installed, so the first SIGTERM finds it; `video` must outlive the
    // handlers.
    stop_flag = &video.stop;
    struct sigaction action {};
    // sa_flags stays 0, without SA_RESTART, so a signal can make a blocking call fail with EINTR.
    action.sa_handler = Videod_Signal_Handler;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGCONT, SIGTTOU, SIGABRT})
        sigaction(sig, &action, nullptr);
    videod_ignore_signals();
}

void videod_run_signal_requests(const VideoContext &video)
{
    for (int steps = pending_level_steps.exchange(0); steps > 0; --steps) {
        int level = current_dbg_level.load();
        // Cycles through 0 to 5: three steps from level 4 give 5, 0, 1.
        level = level > 4 ? 0 : level + 1;
        current_dbg_level.store(level);
        std::printf("%s - Debug level: %d [%d]\n", app_name, level, 5);
        std::fflush(stdout);
    }
    // Cleared before the work, so a signal arriving during the dump causes another on the next
    // call.
    if (pending_dump.exchange(false))
        Videod_Encoder_Dump_All(video);
    if (pending_reload.exchange(false)) {
        Stream_Reload();
        VLOG(0, "got SIGTTOU - Stream_Reload!!\n");
    }
    if (pending_resend.exchange(false))
        Stream_Resend_Events();
}
