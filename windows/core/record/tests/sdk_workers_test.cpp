// The handle's workers together: local motion from the live worker starts an event
// recording only while the local motion trigger (rule type 22 or 23) is on.
#include "callback_table.h"
#include "sdk_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// Time stands still (the trigger cannot run out while the test looks); sleeps are real
// and short, so the workers' threads idle without spinning.
class StillHost : public SystemRecordHost {
public:
    std::uint32_t TickCount() override { return 100000; }
    void Sleep(std::uint32_t) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

struct Case {
    const char *name;
    int ruleType;   // 0: no rule set
    int ruleOn;     // the rule's first value: the trigger on (non-zero) or off
    bool recording; // an event recording after local motion
};

TEST(SdkWorkers, LocalMotionStartsAnEventRecordingWhileTheTriggerIsOn)
{
    const Case cases[] = {
        {"no rule", 0, 0, false},
        {"type 22 on", 22, 1, true},
        {"type 23 on", 23, 1, true},
        {"type 22 off", 22, 0, false},
        {"another rule type", 5, 1, false},
    };
    for (const Case &c : cases) {
        CallbackTable callbacks;
        SdkWorkers workers(callbacks, {.host = std::make_unique<StillHost>()});
        workers.SetEventRecordSec(0, 10);
        if (c.ruleType != 0)
            workers.SetEventRecordRule(c.ruleType, c.ruleOn, 0, 0);
        EXPECT_FALSE(workers.Recorder().IsEventRecordActive()) << c.name;
        workers.LocalMotion();
        EXPECT_EQ(workers.Recorder().IsEventRecordActive(), c.recording) << c.name;
    }
}

TEST(SdkWorkers, ClearedRulesSwitchTheTriggerOff)
{
    CallbackTable callbacks;
    SdkWorkers workers(callbacks, {.host = std::make_unique<StillHost>()});
    workers.SetEventRecordSec(0, 10);
    workers.SetEventRecordRule(22, 1, 0, 0);
    workers.ClearEventRecordRules();
    workers.LocalMotion();
    EXPECT_FALSE(workers.Recorder().IsEventRecordActive());
}

} // namespace
