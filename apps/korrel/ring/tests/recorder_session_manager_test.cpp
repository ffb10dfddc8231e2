// The session tasks' Pause and Continue reports, and a task's stop, which hands each
// registrant's record back through its callback. A sink thread may free its record while
// the stop runs; a registrant that gave its lock with the record is notified under that
// lock, so a record freed meanwhile is never called.
#include "recorder_session_manager.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing_support::wait_until;

namespace {

struct Registrant {
    std::recursive_mutex lock; // the sink manager's mutex
    std::atomic<int> calls{0};
    std::atomic<bool> lock_held_in_callback{false};
};

void on_stop(SessionTask *, SessionClientConnection *, void *user)
{
    auto *r = static_cast<Registrant *>(user);
    ++r->calls;
    // Another thread cannot take the registrant's lock while the callback runs under it.
    r->lock_held_in_callback = !std::async(std::launch::async, [r] {
                                    bool got = r->lock.try_lock();
                                    if (got)
                                        r->lock.unlock();
                                    return got;
                                }).get();
}

void no_report(const char *) {}

TEST(SessionTaskStop, RegistrantsAreNotifiedUnderTheirLockAndNeverAfterFreeingTheirRecord)
{
    struct Case {
        const char *what;
        bool gives_lock, frees_record_meanwhile;
        int calls;
        bool under_lock;
    } cases[] = {
        {"lock given, record freed while the stop waits for the lock", true, true, 0, false},
        {"lock given, record kept", true, false, 1, true},
        {"no lock given", false, false, 1, false},
    };
    for (const Case &c : cases) {
        SessionTaskManager *manager = rec_sess_manager_create();
        manager->report = no_report;
        SessionTask task;
        task.profile.index = 1;
        task.state = kSessionRunning;
        Registrant registrant;
        auto *record = new SessionClientConnection{1, on_stop, &registrant, c.gives_lock ? &registrant.lock : nullptr};
        ASSERT_EQ(rec_sess_manager_task_add_client_connection(&task, record), 0) << c.what;

        std::unique_lock sink_thread(registrant.lock, std::defer_lock);
        if (c.gives_lock)
            sink_thread.lock(); // the sink thread is busy with its tasks
        std::thread stopper([&] { rec_sess_manager_task_stop(manager, &task); });
        // The stop has marked the task and let go of its mutex with the record still listed.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(task.mutex);
            return task.state == kSessionShutdown;
        })) << c.what;
        if (c.frees_record_meanwhile) {
            rec_sess_manager_task_remove_client_connection(&task, record);
            delete record;
            record = nullptr;
        }
        if (c.gives_lock)
            sink_thread.unlock();
        stopper.join();
        EXPECT_EQ(registrant.calls, c.calls) << c.what;
        EXPECT_EQ(registrant.lock_held_in_callback, c.under_lock) << c.what;
        EXPECT_TRUE(task.connections.empty()) << c.what;
        delete record;
        rec_sess_manager_free(manager);
    }
}

std::vector<std::string> g_reports;
void collect(const char *text) { g_reports.emplace_back(text); }

// Pause/Continue are kept for every stream profile index, with one Pause outstanding at a
// time: a second profile failing meanwhile is not reported, and Continue only follows a
// reported Pause.
TEST(SessionReports, OnePauseOutstandingForAnyProfileIndex)
{
    struct Step {
        bool pause;
        int sid;
        const char *report; // nullptr: nothing reported
    } steps[] = {
        {true, 5, "MEDIA: RECORDING_RET,Sid=5,Return=Pause"},
        {true, 5, nullptr},
        {true, 1, nullptr},
        {false, 1, nullptr},
        {false, 5, "MEDIA: RECORDING_RET,Sid=5,Return=Continue"},
        {false, 5, nullptr},
        {true, 1, "MEDIA: RECORDING_RET,Sid=1,Return=Pause"},
        {false, 1, "MEDIA: RECORDING_RET,Sid=1,Return=Continue"},
    };
    SessionTaskManager *manager = rec_sess_manager_create();
    manager->report = collect;
    int n = 0;
    for (const Step &step : steps) {
        g_reports.clear();
        if (step.pause)
            rec_sess_manager_report_pause(manager, step.sid);
        else
            rec_sess_manager_report_continue(manager, step.sid);
        EXPECT_EQ(g_reports, step.report ? std::vector<std::string>{step.report} : std::vector<std::string>{})
            << "step " << n++;
    }
    rec_sess_manager_free(manager);
}

} // namespace
