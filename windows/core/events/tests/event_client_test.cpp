// The event listener against real HTTP listeners (the Python camera CGI peer, and lighttpd
// with mod_auth Digest streaming the page from a CGI): Digest, trigger lines written to the
// peer's control port, reconnection and stop.
#include "event_client.h"
#include "event_page_peer.h"
#include "proc_rec.h"
#include "program_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> events; // code, number

    // Waits for the n-th event; false when it does not come within a minute.
    bool WaitCount(std::size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return events.size() >= n; });
    }
};

void VEXASDK_CALL on_event(int code, const void *detail, void *user)
{
    auto *seen = static_cast<Seen *>(user);
    int number = detail != nullptr ? static_cast<const SDK_EventInfo *>(detail)->number : -1;
    std::lock_guard<std::mutex> hold(seen->lock);
    seen->events.emplace_back(code, number);
    seen->changed.notify_all();
}

// The event page's servers; each prints its port and control port, then serves realm
// "camera" to admin / s3cret.
const std::string kCameraPeer = std::string(VEXA_PYTHON) + " " + VEXA_CGI_PEER + " events camera admin s3cret";
const std::string kLighttpdPeer = std::string(VEXA_PYTHON) + " " + VEXA_LIGHTTPD_EVENT_PEER + " camera admin s3cret";

// The peer, the event callback and the helpers both tests share.
class EventClientTest : public ::testing::Test {
protected:
    explicit EventClientTest(const std::string &command = kCameraPeer) : peer(command) {}
    void SetUp() override
    {
        ASSERT_TRUE(peer.Ready());
        callbacks.Set(SDK_CB_EVENT, reinterpret_cast<void *>(&on_event), &seen);
    }
    CgiRequest Target(const char *password) const
    {
        CgiRequest target;
        target.host = "127.0.0.1";
        target.port = peer.port;
        target.user = "admin";
        target.password = password;
        return target;
    }
    // Stops the client and waits (up to a minute) for it to be idle.
    static bool StopsToIdle(CEventClient &client)
    {
        client.Stop();
        for (int i = 0; i < 600 && client.StateNow() != CEventClient::kIdle; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return client.StateNow() == CEventClient::kIdle;
    }

    EventPagePeer peer;
    Seen seen;
    CallbackTable callbacks;
};

class EventClientPeers : public EventClientTest, public ::testing::WithParamInterface<std::string> {
protected:
    EventClientPeers() : EventClientTest(GetParam() == "lighttpd" ? kLighttpdPeer : kCameraPeer) {}
};

TEST_P(EventClientPeers, DigestTriggersRulesReconnectAndStop)
{
    SystemRecordHost host;
    CProcRec recorder(host, nullptr);
    std::atomic<int> recordTriggers{0};
    CEventClient client(&callbacks, [&] {
        recorder.EventRecordTrigger();
        ++recordTriggers; // counted once the tick is set
    });
    client.SetEventRecordRule(kEventMotion, 1, 1, -1);
    client.SetRetryPauseSeconds(1);
    ASSERT_TRUE(client.StartThread());
    client.Start(Target("s3cret"));
    ASSERT_TRUE(seen.WaitCount(1)) << "listening after the Digest retry";
    EXPECT_EQ(seen.events[0], std::make_pair(0, -1));

    ASSERT_TRUE(peer.Write("M1_0:/")); // not seen before: no event
    ASSERT_TRUE(peer.Write("M1_0:\\"));
    ASSERT_TRUE(peer.Write("M1_0:/"));
    ASSERT_TRUE(seen.WaitCount(2));
    EXPECT_EQ(seen.events[1], std::make_pair(2, 1));
    for (int i = 0; i < 600 && recordTriggers.load() == 0; ++i) // the rule follows the callback
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(recorder.IsEventRecordActive()) << "the rule (2, 1, -1) starts an event recording";

    ASSERT_TRUE(peer.Write("M99_0:\\"));
    ASSERT_TRUE(peer.Write("M99_0:/"));
    ASSERT_TRUE(peer.Write("I2:\\"));
    ASSERT_TRUE(peer.Write("I2:/"));
    ASSERT_TRUE(seen.WaitCount(3));
    EXPECT_EQ(seen.events[2], std::make_pair(4, 2)) << "out-of-range motion numbers are ignored";
    ASSERT_TRUE(peer.Write("M1_0:/")); // already on: nothing, and a block after the input's
    ASSERT_TRUE(peer.Write("CLOSE"));
    ASSERT_TRUE(seen.WaitCount(4));
    EXPECT_EQ(recordTriggers.load(), 1) << "no rule for inputs";

    ASSERT_TRUE(seen.WaitCount(5)) << "connection lost, then listening again";
    EXPECT_EQ(seen.events[3], std::make_pair(1, -1));
    EXPECT_EQ(seen.events[4], std::make_pair(0, -1));
    ASSERT_TRUE(peer.Write("M1_0:\\"));
    ASSERT_TRUE(peer.Write("M1_0:/"));
    ASSERT_TRUE(seen.WaitCount(6)) << "trigger states survive the reconnection";
    EXPECT_EQ(seen.events[5], std::make_pair(2, 1));

    EXPECT_TRUE(StopsToIdle(client));
}

INSTANTIATE_TEST_SUITE_P(Servers, EventClientPeers, ::testing::Values("camera", "lighttpd"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

TEST_F(EventClientTest, WrongPasswordRetriesUntilStopped)
{
    CEventClient client(&callbacks, nullptr);
    client.SetRetryPauseSeconds(30); // the full random pause: stopping must cut it short
    ASSERT_TRUE(client.StartThread());
    client.Start(Target("wrong"));
    // The challenge, then the refused answer: the client is in its pause before retrying.
    for (int i = 0; i < 600 && peer.Accepted() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GE(peer.Accepted(), 2);
    EXPECT_TRUE(StopsToIdle(client)) << "the pause ends on stop";
    std::lock_guard<std::mutex> hold(seen.lock);
    EXPECT_TRUE(seen.events.empty()) << "a refused start reports nothing";
}

} // namespace
