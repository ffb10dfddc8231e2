// The time-outs of Waiting actions on a clock of the test's own: the 30 s keep-alive grid,
// the event server time-out, several actions side by side, and results that end a wait.
#include "action_clock.h"
#include "action_dispatch.h"
#include "action_result.h"
#include "action_timeout.h"
#include "event_db.h"
#include "plimond.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Drives the action time-outs with a fake one-shot alarm, so minutes of waiting pass at once and
// each result lands on an exact second. The fixture writes a config, loads the event database and
// installs the clock and the collector. A test then starts actions by request text, moves time on
// with run_until, which calls the alarm handler at each due moment, and compares what was
// collected. The collector is a plain function, so it reaches the results and the running clock
// through two globals that SetUp must set before an action starts.
constexpr int64_t kSecond = 1'000'000;

// The defaulted comparison lets a test compare whole vectors, so a missing, extra or reordered
// result fails as surely as a wrong text.
struct Result {
    int64_t at_s; // whole seconds of the fake clock
    int e, a;
    std::string text;
    bool operator==(const Result &) const = default;
};

std::vector<Result> g_results;
// Points into the running fixture's clock, so it may be followed only while that fixture exists.
int64_t *g_now = nullptr;

// The division drops fractions of a second: a result at 30'000'000 µs is stored as 30.
void collect(int e, int a, int, const char *text) { g_results.push_back({*g_now / kSecond, e, a, text}); }

std::ostream &operator<<(std::ostream &out, const Result &r)
{
    return out << "{" << r.at_s << "s E" << r.e << "A" << r.a << " " << r.text << "}";
}

// The process alarm as the real one behaves: one pending alarm, whole seconds or µs.
class FakeClock final : public ActionClock {
public:
    int64_t now = 0;
    int64_t due = -1; // when the pending alarm fires; -1: none
    // Grows with each arming and is not shortened by cancel(), so back() is the latest request
    // even when no alarm is pending.
    std::vector<std::string> arms;

    int64_t now_us() override { return now; }
    void cancel() override { due = -1; }
    // Overwrites the due time, so a new arming replaces the pending one, as it does with a single
    // process alarm.
    void arm_us(int64_t us) override
    {
        due = now + us;
        arms.push_back("ualarm(" + std::to_string(us) + ")");
    }
    void arm_seconds(int64_t seconds) override
    {
        due = now + seconds * kSecond;
        arms.push_back("alarm(" + std::to_string(seconds) + ")");
    }
    // Lets time pass to `until`, firing every alarm that falls due on the way.
    void run_until(int64_t until)
    {
        // The handler may arm the next alarm, so the condition is tested afresh after each firing.
        // The end is inclusive: run_until at 30 s still fires an alarm due at 30 s.
        while (due >= 0 && due <= until) {
            now = due;
            // Cleared before the handler runs, because clearing it afterwards would wipe out an
            // alarm the handler has just armed.
            due = -1;
            action_handle_alarm();
        }
        now = until;
    }
};

// MaxCnt=16 gives event rows 0 to 15, so event 12 is valid and 16 is not. Medium 1 differs by its
// post-event time of 120, and with no event servers configured the FTP action's server 3 cannot be
// found.
const char *kConfig = "Event.MaxCnt=16\nEvent.Prifix=E\n"
                      "Media.M0.StreamProfile=0\nMedia.M1.PostEventTime=120\n"
                      "Event.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=Media\nEvent.E0.Actions.A0.Media=0\n"
                      "Event.E0.Actions.A1.Protocol=Media\nEvent.E0.Actions.A1.Media=1\n"
                      "Event.E0.Actions.A2.Protocol=FTP\nEvent.E0.Actions.A2.Server=3\n"
                      "Event.E1.Enabled=yes\nEvent.E1.Actions.A0.Protocol=Media\nEvent.E1.Actions.A0.Media=0\n"
                      "Event.E12.Enabled=yes\nEvent.E12.Actions.A3.Protocol=Media\nEvent.E12.Actions.A3.Media=0\n"
                      "EventServers.MaxCnt=0\n";

class Timeouts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root and the config file have to be in place before evt_db_init reads them.
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        write_file(root.file("/etc/device.conf"), kConfig);
        g_now = &clock.now;
        g_results.clear();
        action_set_clock(&clock);
        action_set_result_sink(collect);
        g_action_settings.event_server_timeout = 600;
        ASSERT_EQ(evt_db_init(), 0);
        // Takes the event count from the loaded tables, so it has to follow evt_db_init.
        action_timeout_reset(g_tables.event_count);
    }
    void TearDown() override
    {
        // The clock is a member of the fixture, so the global pointer to it must be dropped before
        // the fixture goes.
        action_set_clock(nullptr);
        action_set_result_sink(nullptr);
        evt_db_reset();
        unsetenv("CAMERA_ROOT");
    }
    void start(int e, int a)
    {
        const std::string text = "ACTION: ACTION_OP Socket=/tmp/event.sck,Eid=" + std::to_string(e) +
                                 ",Mid=0,Aid=" + std::to_string(a) + ",Type=X,Action=Start";
        action_handle_req(text.c_str(), -1);
    }
    // Feeds in a success report naming a clip, through the same entry point that start() uses.
    void korrel_answers(int e, int a)
    {
        const std::string text = "MEDIA: ACTION_RET Eid=" + std::to_string(e) + ",Mid=0,Aid=" + std::to_string(a) +
                                 ",Return=Success,Desc=/mnt/sd0/clip.mp4";
        action_handle_req(text.c_str(), -1);
    }
    int state(int e, int a) { return evt_db_find_event(e)->states[a]; }
    std::vector<Result> results_of(int e, int a)
    {
        std::vector<Result> out;
        for (const Result &r : g_results)
            if (r.e == e && r.a == a)
                out.push_back(r);
        return out;
    }

    TempDir root;
    FakeClock clock;
};

// Both ends are included: 30 to 570 in steps of 30 gives 19 entries.
std::vector<Result> keep_alives(int e, int a, int from_s, int to_s)
{
    std::vector<Result> out;
    for (int t = from_s; t <= to_s; t += 30)
        out.push_back({t, e, a, "Return=Alive"});
    return out;
}

const std::string kTimeout = "Return=Fail,Desc=Fail;00010;service timeout";

// With a time-out of 600 s there are 20 expiries of 30 s. The first 19 report Alive, and the one
// at 600 reports the failure instead. Running on to 700 shows that nothing follows it.
TEST_F(Timeouts, AliveEvery30sThenTheServiceTimeout)
{
    start(0, 0);
    EXPECT_EQ(state(0, 0), kActionWaiting);
    clock.run_until(700 * kSecond);
    std::vector<Result> expected = keep_alives(0, 0, 30, 570);
    expected.push_back({600, 0, 0, kTimeout});
    EXPECT_EQ(g_results, expected);
    EXPECT_EQ(state(0, 0), kActionIdle);
    EXPECT_EQ(clock.due, -1) << "nothing left to time";
}

TEST_F(Timeouts, TimeoutOf30FailsAtTheFirstExpiryWithoutAlive)
{
    g_action_settings.event_server_timeout = 30;
    start(0, 0);
    clock.run_until(100 * kSecond);
    EXPECT_EQ(g_results, (std::vector<Result>{{30, 0, 0, kTimeout}}));
}

// Each action counts from its own start: the one started at 17 s reports at 47 and 77, then fails
// at 107, which is 17 + 90. One alarm has to serve all three grids.
TEST_F(Timeouts, StaggeredActionsKeepTheirOwnGrid)
{
    g_action_settings.event_server_timeout = 90;
    start(0, 0);
    clock.run_until(10 * kSecond);
    start(1, 0);
    clock.run_until(17 * kSecond);
    start(12, 3); // an event number beyond ten rows, below the event count
    clock.run_until(200 * kSecond);
    EXPECT_EQ(results_of(0, 0), (std::vector<Result>{{30, 0, 0, "Return=Alive"}, {60, 0, 0, "Return=Alive"},
                                                     {90, 0, 0, kTimeout}}));
    EXPECT_EQ(results_of(1, 0), (std::vector<Result>{{40, 1, 0, "Return=Alive"}, {70, 1, 0, "Return=Alive"},
                                                     {100, 1, 0, kTimeout}}));
    EXPECT_EQ(results_of(12, 3), (std::vector<Result>{{47, 12, 3, "Return=Alive"}, {77, 12, 3, "Return=Alive"},
                                                      {107, 12, 3, kTimeout}}));
}

// The whole result list is compared, so event 0 must also report before event 1.
TEST_F(Timeouts, ActionsStartedTogetherExpireAtOneAlarm)
{
    start(0, 0);
    start(1, 0);
    clock.run_until(30 * kSecond);
    EXPECT_EQ(g_results, (std::vector<Result>{{30, 0, 0, "Return=Alive"}, {30, 1, 0, "Return=Alive"}}));
}

// Only the first wait is stretched to 120 s. The next Alive comes at 150, back on the 30 s step.
TEST_F(Timeouts, PostEventTimeAbove30SetsTheFirstWait)
{
    start(0, 1); // medium 1: post-event time 120 s
    clock.run_until(150 * kSecond);
    EXPECT_EQ(results_of(0, 1), (std::vector<Result>{{120, 0, 1, "Return=Alive"}, {150, 0, 1, "Return=Alive"}}));
}

TEST_F(Timeouts, AResultEndsOnlyItsOwnWait)
{
    start(0, 0);
    clock.run_until(5 * kSecond);
    start(1, 0);
    clock.run_until(10 * kSecond);
    korrel_answers(1, 0); // arrives while event 0's slot holds the alarm
    clock.run_until(61 * kSecond);
    EXPECT_EQ(results_of(1, 0), (std::vector<Result>{{10, 1, 0, "Return=Success,Desc=/mnt/sd0/clip.mp4"}}));
    EXPECT_EQ(results_of(0, 0), (std::vector<Result>{{30, 0, 0, "Return=Alive"}, {60, 0, 0, "Return=Alive"}}));
    EXPECT_EQ(state(1, 0), kActionWaiting) << "a recording keeps waiting for further reports";
    // Zero means the row exists but is no longer timed, although the action's state is still
    // waiting; a row that does not exist gives -1.
    EXPECT_EQ(action_timeout_remaining(1, 0), 0);
}

// Event 0 is removed while its expiry at 30 s is still pending. Event 1, started at 5 s, must keep
// its own times of 35 and 65.
TEST_F(Timeouts, AGoneActionsSlotDoesNotHoldUpTheOthers)
{
    start(0, 0);
    clock.run_until(5 * kSecond);
    start(1, 0);
    ASSERT_EQ(evt_db_event_param_remove(0), 0);
    clock.run_until(70 * kSecond);
    EXPECT_EQ(results_of(1, 0), (std::vector<Result>{{35, 1, 0, "Return=Alive"}, {65, 1, 0, "Return=Alive"}}));
    EXPECT_EQ(action_timeout_remaining(0, 0), 0);
}

TEST_F(Timeouts, ARestartWhileWaitingKeepsTheCount)
{
    g_action_settings.event_server_timeout = 90;
    start(0, 0);
    clock.run_until(40 * kSecond);
    // The restart moves the next expiry from 60 to 70. With one Alive already counted, the expiry
    // at 100 is the third, and 3 × 30 reaches the 90 s limit, so it fails only 60 s after the
    // restart.
    start(0, 0); // again: 30 s from now, the count of one Alive kept
    clock.run_until(200 * kSecond);
    EXPECT_EQ(g_results, (std::vector<Result>{{30, 0, 0, "Return=Alive"}, {70, 0, 0, "Return=Alive"},
                                              {100, 0, 0, kTimeout}}));
}

// One second is the border: 400'000 µs goes to the microsecond alarm, while 1'000'000 goes to the
// whole-second one.
TEST_F(Timeouts, SubSecondTimesUseTheMicrosecondAlarm)
{
    action_handle_set_timeout(400'000, 0, 2);
    EXPECT_EQ(clock.arms.back(), "ualarm(400000)");
    action_handle_set_timeout(1'000'000, 0, 2);
    EXPECT_EQ(clock.arms.back(), "alarm(1)");
    // A time of 0 ends the timing of this action, so the final check for no pending alarm is not
    // met by a leftover.
    action_handle_set_timeout(0, 0, 2);
    action_handle_set_timeout(5 * kSecond, 16, 0); // no such row: not timed, nothing armed
    EXPECT_EQ(action_timeout_remaining(16, 0), -1);
    EXPECT_EQ(clock.due, -1);
}

// The failure is stamped 0 s because it is reported inside start(), before the clock moves.
TEST_F(Timeouts, AnExecutorThatFailedAtOnceDoesNotWait)
{
    start(0, 2); // FTP with a server that does not exist
    clock.run_until(100 * kSecond);
    EXPECT_EQ(g_results, (std::vector<Result>{{0, 0, 2, "Return=Fail,Desc=Fail;00005;can not find server;3"}}));
    EXPECT_EQ(state(0, 2), kActionIdle);
}

} // namespace
