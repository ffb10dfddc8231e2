#include "stream_status_writer.h"

#include "camera_root.h"
#include "camera_log.h"
#include "stream_files.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char **environ;

namespace {

// How soon a counts file whose lock another process holds is tried again.
constexpr auto kLockedRetry = std::chrono::milliseconds(50);

struct Writer {
    std::mutex mutex;
    std::condition_variable work;  // something was asked
    std::condition_variable idle;  // everything asked is done
    bool countsPending = false;
    std::deque<std::string> scripts; // notifications asked for, by the script's path then
    bool busy = false;
};

// Never destroyed: the thread may still wait on it while the process exits.
Writer &writer()
{
    static Writer *instance = new Writer;
    return *instance;
}

// Runs the ONVIF service script with "media" and waits for it. It is run without a
// shell, so that the camera root cannot change what is run.
void run_onvif_script(std::string script)
{
    char *argv[] = {script.data(), const_cast<char *>("media"), nullptr};
    pid_t child = -1;
    int error = posix_spawn(&child, script.c_str(), nullptr, nullptr, argv, environ);
    if (error != 0) {
        VLOG(kLogAlways, "run %s failed.(%s)\n", script.c_str(), std::strerror(error));
        return;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void writer_loop()
{
    Writer &w = writer();
    std::unique_lock<std::mutex> lock(w.mutex);
    for (;;) {
        w.work.wait(lock, [&] { return w.countsPending || !w.scripts.empty(); });
        w.busy = true;
        bool counts = w.countsPending;
        w.countsPending = false;
        std::deque<std::string> scripts;
        scripts.swap(w.scripts);
        lock.unlock();

        bool retry = counts && Stream_WriteRtspConnectionFile() == kConnectNumLocked;
        for (std::string &script : scripts)
            run_onvif_script(std::move(script));

        lock.lock();
        w.busy = false;
        if (retry) {
            // Another process writes the file: ours follows when it has finished. A
            // newer request in the meantime is written in the same go.
            w.countsPending = true;
            w.work.wait_for(lock, kLockedRetry, [&] { return !w.scripts.empty(); });
        }
        if (!w.countsPending && w.scripts.empty())
            w.idle.notify_all();
    }
}

template <typename Mark> void ask(Mark mark)
{
    static std::once_flag started;
    std::call_once(started, [] { std::thread(writer_loop).detach(); });
    Writer &w = writer();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        mark(w);
    }
    w.work.notify_one();
}

} // namespace

void stream_status_request_counts()
{
    ask([](Writer &w) { w.countsPending = true; });
}

void stream_status_request_notify()
{
    std::string script = camera_path("/etc/init.d/onvif.sh");
    ask([&](Writer &w) { w.scripts.push_back(std::move(script)); });
}

bool stream_status_flush(std::chrono::milliseconds timeout)
{
    Writer &w = writer();
    std::unique_lock<std::mutex> lock(w.mutex);
    return w.idle.wait_for(lock, timeout, [&] { return !w.busy && !w.countsPending && w.scripts.empty(); });
}
