/*
 * Brings the process up, runs it and closes it in one function, media_server_open. Start-up
 * registers sources and sinks, recovers the journal, starts the storages and creates the two
 * managers before the server listens. A sink thread and a request thread then share those managers
 * through the server object, while the calling thread supervises them until the run flag clears.
 * The close goes in reverse: requests end first, running tasks are stopped while the sink thread
 * still turns, and the managers are freed once both threads are joined.
 */
#include "mediad.h"

#include "korrel_log.h"
#include "media_misc.h"
#include "media_server.h"
#include "media_server_handlers.h"
#include "media_server_sources.h"
#include "media_sink.h"
#include "media_sink_manager.h"
#include "media_storage_manager.h"
#include "media_source.h"
#include "recorder_session_manager.h"
#include "recording_journal.h"
#include "request_limits.h"
#include "service_message.h"

#include "camera_root.h"
#include "cfg.h"
#include "socket_file.h"
#include "swwdt.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kWatchdogTimeout = 600;
constexpr int kSuperviseMs = 5000;
constexpr int kStopAllMs = 5000;
constexpr auto kSinkPeriod = std::chrono::milliseconds(50);

// Kept apart from the process run flag because the sink loop has to outlive it:
// media_sink_manager_stop_all runs during the close while this loop still makes its passes.
std::atomic<bool> g_sink_loop_run{false};

// The sleep follows each pass, so passes begin at least 50 ms apart, at most about 20 a second. A
// pass that blocks also holds back the next sign of life to the watchdog.
void media_sink_loop(SinkTaskManager *manager)
{
    int id = swwdt_register("media_sink_loop", kWatchdogTimeout);
    while (g_sink_loop_run) {
        swwdt_alive(id);
        media_sink_manager_run(manager);
        std::this_thread::sleep_for(kSinkPeriod);
    }
    swwdt_unregister(id);
}

// Tests the run flag once per round, so a clear takes effect when the current media_server_service
// call returns. The server is borrowed and must live until this thread is joined.
void media_server_main_loop(MediaServer *server)
{
    const char *name = "media_main_loop";
    int id = swwdt_register(name, kWatchdogTimeout);
    while (media_misc_running()) {
        swwdt_alive(id);
        media_server_service(*server, media_server_handle_req);
    }
    MEDIA_LOG("thread '%s' left", name);
    swwdt_unregister(id);
}

// The std::thread constructor reports a failed start by throwing std::system_error; it becomes
// false here so that the caller can log it and end the process.
bool start_thread(std::thread &thread, auto body, auto arg)
{
    try {
        thread = std::thread(body, arg);
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace

// A line that does not parse or names an unknown profile is skipped and reading goes on, so an
// empty or wholly unusable file still gives 0.
int media_server_db_load_default_conf(MediaServer &server, const std::string &path)
{
    std::ifstream file(path);
    if (!file) {
        MEDIA_LOG("can not open %s", path.c_str());
        return -1;
    }
    for (std::string line; std::getline(file, line);) {
        // Text past 511 characters is dropped before parsing, so a field beyond that point is not
        // seen.
        line.resize(std::min<std::size_t>(line.size(), 511));
        SessionLine session{};
        if (!session_line_parse(line.c_str(), session)) {
            MEDIA_LOG("error: skip config for korrel (must have StreamProfile): %s", line.c_str());
            continue;
        }
        if (!stream_profile_known(session.stream_profile))
            continue;
        if (rec_sess_manager_task_state(server.session_manager, session.stream_profile) != 0)
            continue; // a task exists already, running or shut down
        // A new task starts as stopped and is set running at once. When two lines name the same
        // profile the first wins, since the second then finds a task state other than 0.
        if (rec_sess_manager_add_task(server.session_manager, session.stream_profile, session.video_size,
                                      session.audio_size, session.jpeg_size) == 0)
            rec_sess_manager_set_state(server.session_manager, session.stream_profile, kSessionRunning);
    }
    return 0;
}

// Runs on the main thread and not on a watched worker, so a stuck worker cannot hold the check
// back.
int media_server_supervise()
{
    int late = swwdt_watching();
    if (late != 0) {
        MEDIA_LOG("%d objects are timeout", late);
        swwdt_dump();
        media_misc_reboot();
    }
    return late;
}

int media_server_open(const std::string &own_file)
{
    param_reload();
    media_server_load_device_info();

    MediaServer server;
    media_source_svc_register();
    media_sink_ffmpeg_register();
    media_sink_jpeg_snap_register();
    // Before the storages are looked at: their start moves the temporary folders aside.
    recording_journal_recover(media_server_send_string);
    media_storage_manager_start();
    server.session_manager = rec_sess_manager_create();
    server.sink_manager = media_sink_manager_create();

    if (media_server_listen(server) != 0) {
        MEDIA_LOG("[Media] Fail To Init ns evt server");
    } else {
        media_server_db_load_default_conf(server, own_file);
        for (int mid = 0; mid < kMediumCount; ++mid)
            media_server_db_update(server, mid);
    }

    std::thread sink_thread, main_thread;
    // When the server is not needed no thread is started. The close below still works, because a
    // std::thread that was never started is not joinable.
    if (!media_server_is_needed(server)) {
        media_misc_watchdog_script({"del", "/j/bin/korrel"});
    } else {
        media_misc_set_running();
        // Must be set before the thread exists: the loop tests the flag first and would leave at
        // once if it were still false.
        g_sink_loop_run = true;
        if (!start_thread(sink_thread, media_sink_loop, server.sink_manager) ||
            !start_thread(main_thread, media_server_main_loop, &server)) {
            MEDIA_LOG("can not create the worker threads");
            std::exit(1);
        }
        MEDIA_LOG("MEDIA: Korrel is ready");
        while (media_misc_running()) {
            media_server_supervise();
            media_misc_wait(kSuperviseMs);
        }
    }

    // The request thread leaves after its round; the listening socket closes after it.
    if (main_thread.joinable())
        main_thread.join();
    // Running tasks end as stopped by the user: their files are finished, committed and
    // reported, not left without an index.
    media_sink_manager_stop_all(server.sink_manager, kStopAllMs);
    // Cleared only after media_sink_manager_stop_all has returned, so the sink loop is there to
    // carry the stopping tasks along.
    g_sink_loop_run = false;
    if (sink_thread.joinable())
        sink_thread.join();
    media_storage_manager_stop();
    if (server.listener.valid()) {
        server.listener.reset();
        socket_file_remove_stale(camera_socket_path("/tmp/korrel.sck"), SOCK_STREAM); // unless another serves it now
        MEDIA_LOG("[Media] Close event_server");
    }
    MEDIA_LOG("Korrel is stopped\n!!");
    // Both workers are joined by now. The sink loop holds this raw pointer and the request loop
    // reaches both managers through the server, so freeing them earlier would leave dangling
    // pointers.
    media_sink_manager_destroy(server.sink_manager);
    rec_sess_manager_free(server.session_manager);
    return 0;
}
