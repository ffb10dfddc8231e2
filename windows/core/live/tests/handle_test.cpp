// The handle's consumer rules with its real workers: a live view that draws nothing, a
// scripted receiver and virtual time. Built with TSan too (the workers' interplay).
#include "frame_fifo.h"
#include "live_fakes.h"
#include "sdk_handle.h"
#include "system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void Sink(const char *text, void *user)
    {
        auto *self = static_cast<Lines *>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.emplace_back(text);
    }
    // The debugger lines are seen natively only (Windows sends them to the debugger).
    static constexpr bool kSeen =
#if defined(_WIN32)
        false;
#else
        true;
#endif
    std::size_t Count(const std::string &part)
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string &line) { return line.find(part) != std::string::npos; }));
    }
};

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if !defined(_WIN32)
        vexa::set_debug_output_sink(&Lines::Sink, &debugLines);
#endif
        HandleParts parts{
            .makeLive = [this](CallbackTable &callbacks, LiveEnv env) {
                auto live = std::make_unique<CountingLiveView>(callbacks, std::move(env));
                view = live.get();
                return live;
            },
            .makeReceiver = [this](const SDK_NetworkInfo &) { return std::make_unique<ScriptedReceiver>(script); },
            .makeQueue = [] { return std::make_unique<FrameFifo>(); },
            .env = time.Env(),
        };
        handle = std::make_unique<CVexaSDK_Handle>(std::move(parts));
        handle->SetCallback(SDK_CB_STATUS, reinterpret_cast<void *>(&Recorder::Status), &status);
    }
    void TearDown() override
    {
        handle.reset();
#if !defined(_WIN32)
        vexa::set_debug_output_sink(nullptr, nullptr);
#endif
    }

    static SDK_NetworkInfo Camera(const char *host = "127.0.0.1")
    {
        SDK_NetworkInfo record{};
        std::strcpy(record.host, host);
        record.rtspPort = 554;
        std::strcpy(record.streamPath, "live1.sdp");
        return record;
    }
    void Feed(std::initializer_list<SDK_FrameInfo> frames)
    {
        std::lock_guard<std::mutex> hold(script.lock);
        script.frames.insert(script.frames.end(), frames.begin(), frames.end());
    }

    Lines debugLines;
    VirtualTime time;
    ReceiverScript script;
    Recorder status;
    CountingLiveView *view = nullptr;
    std::unique_ptr<CVexaSDK_Handle> handle;
};

TEST_F(HandleTest, VideoThenAudioShareOneConnection)
{
    handle->SetNetwork(Camera());
    EXPECT_EQ(handle->StartVideo(), 0);
    // 6 comes before StartVideo returns and before anything of the connection, whose worker
    // may already have reported its start (1) by then.
    std::vector<int> early = status.Values();
    ASSERT_FALSE(early.empty()) << "6 before StartVideo returns";
    EXPECT_EQ(early.front(), SDK_STATUS_VIDEO_ON);
    EXPECT_EQ(handle->StartVideo(), 0);
    EXPECT_EQ(handle->StartAudio(), 0);
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 1));
    EXPECT_EQ(script.built.load(), 1) << "one receiver for both consumers";
    std::vector<int> seen = status.Values();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SDK_STATUS_VIDEO_ON), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SDK_STATUS_CONNECT_START), 1);

    handle->StopVideo();
    EXPECT_EQ(status.Values().back(), SDK_STATUS_VIDEO_OFF);
    Feed({video_frame(true, 0)});
    SDK_FrameInfo audio{};
    audio.isKeyFrame = 1;
    audio.codec = SDK_CODEC_G711U;
    Feed({audio});
    while (view->audioFrames.load() == 0)
        std::this_thread::yield();
    seen = status.Values();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SDK_STATUS_CONNECT_STOP), 0) << "audio keeps the connection";

    handle->StopAudio();
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECT_STOP, 1));
    EXPECT_EQ(script.built.load(), 1);
}

TEST_F(HandleTest, FrameCallbackAloneStartsTheConnectionAndResetAllStopsIt)
{
    handle->SetNetwork(Camera());
    handle->SetCallback(SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(+[](const SDK_FrameInfo *, void *) {}), nullptr);
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 1));
    EXPECT_TRUE(handle->ConnectionWanted());
    handle->ResetAllCallback();
    EXPECT_FALSE(handle->ConnectionWanted());
    // The status slot was cleared too: watch the worker's state instead.
    while (handle->Connection().State() != kConnIdle)
        std::this_thread::yield();
    int built = script.built.load();
    handle->SetCallback(SDK_CB_STATUS, reinterpret_cast<void *>(&Recorder::Status), &status);
    EXPECT_FALSE(handle->ConnectionWanted()) << "a status callback is no consumer";
    EXPECT_EQ(script.built.load(), built);
}

TEST_F(HandleTest, SetNetworkUnchangedDoesNothingChangedReconnects)
{
    handle->SetNetwork(Camera());
    handle->StartVideo();
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 1));
    handle->SetNetwork(Camera());
    if (Lines::kSeen)
        EXPECT_EQ(debugLines.Count("SetReconnect"), 0u);
    handle->SetNetwork(Camera("127.0.0.2"));
    if (Lines::kSeen)
        EXPECT_EQ(debugLines.Count("CVexaSDK_Handle::SetNetwork(): m_pReceivver->SetReconnect: m_bEnableVideo\n"), 1u);
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 2));
    while (script.built.load() < 2) // the receiver is rebuilt from the new record
        std::this_thread::yield();
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 3)) << "and connected";
}

TEST_F(HandleTest, StartBeforeSetNetworkOnlyMarksTheConsumer)
{
    handle->StartVideo();
    EXPECT_EQ(script.built.load(), 0);
    handle->SetNetwork(Camera());
    ASSERT_TRUE(status.WaitCount(SDK_STATUS_CONNECTING, 1));
    if (Lines::kSeen)
        EXPECT_EQ(debugLines.Count("m_bEnableVideo"), 1u);
}

// The live worker: delta frames before the first key frame are not drawn; a snapshot
// request is taken once; exit reports 18 then 19 exactly once.
TEST_F(HandleTest, LiveWorkerDrawsFromTheFirstKeyFrameAndEndsWith18And19)
{
    handle->SetNetwork(Camera());
    handle->StartVideo();
    Feed({video_frame(false, 100), video_frame(true, 200), video_frame(false, 300)});
    ASSERT_TRUE(view->drawn.WaitFor([](const std::vector<int> &v) { return v.size() == 2; }));
    EXPECT_EQ(view->drawn.Values(), (std::vector<int>{200, 300}));
    EXPECT_EQ(handle->Snapshot("x.bmp", 1), SDK_ERR_UNSUPPORTED);
    EXPECT_EQ(handle->Snapshot("x.bmp", 0), 0);
    Feed({video_frame(false, 400)});
    ASSERT_TRUE(view->snapshots.WaitFor([](const std::vector<int> &v) { return v.size() == 1; }));
    std::string tooLong(4096, 'p');
    EXPECT_EQ(handle->Snapshot(tooLong.c_str(), 0), 0);
    Feed({video_frame(false, 500)});
    ASSERT_TRUE(view->drawn.WaitFor([](const std::vector<int> &v) { return v.size() == 4; }));
    EXPECT_EQ(view->snapshots.Values().size(), 1u) << "a path of 4096 bytes is refused";

    handle.reset();
    std::vector<int> seen = status.Values();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SDK_STATUS_LIVE_EXIT), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SDK_STATUS_LIVE_EXIT2), 1);
    // 18, then 19; the other workers end on their own threads meanwhile, so their codes
    // (the connection worker's 5) may come between the two.
    auto at18 = std::find(seen.begin(), seen.end(), SDK_STATUS_LIVE_EXIT);
    auto at19 = std::find(seen.begin(), seen.end(), SDK_STATUS_LIVE_EXIT2);
    EXPECT_LT(at18 - seen.begin(), at19 - seen.begin());
}

// What the live thread set up for drawing is released on that thread as its last step,
// once, before the join that ends the view returns (the renderers are released there).
TEST_F(HandleTest, LiveThreadReleasesWhatItDrewWithBeforeItsJoinReturns)
{
    handle->SetNetwork(Camera());
    handle->StartVideo();
    Feed({video_frame(true, 100)});
    ASSERT_TRUE(view->drawn.WaitFor([](const std::vector<int> &v) { return v.size() == 1; }));
    EXPECT_EQ(view->endings.load(), 0);
    handle->StopVideo();
    view->Loop().Join();
    EXPECT_EQ(view->endings.load(), 1);
    EXPECT_EQ(view->endingThread, view->drawingThread);
    EXPECT_NE(view->endingThread, std::this_thread::get_id());
    handle.reset();
}

TEST_F(HandleTest, StoppedLiveWorkerReleasesTheQueueAfter30Seconds)
{
    if (!Lines::kSeen)
        GTEST_SKIP() << "the release is seen through the debugger line";
    handle->StartVideo();
    while (view->Loop().state.load() != kLiveRunning)
        std::this_thread::yield();
    int idle = view->idleSteps.load(); // then a whole step while running
    while (view->idleSteps.load() < idle + 2)
        std::this_thread::yield();
    // The clock stands still while the stop is made, so `from` is the workers' time of it
    // however long this thread is descheduled after the stop.
    time.Hold();
    handle->StopVideo();
    std::uint32_t from = time.now.load();
    time.Release();
    while (debugLines.Count("CProcLive: DeleteAllBuffer\n") == 0)
        std::this_thread::yield();
    // More than 30 s after the loop last ran, which may be its step 10 ms before the stop.
    EXPECT_GE(time.now.load() - from, 30000u);
    EXPECT_EQ(debugLines.Count("CProcLive: DeleteAllBuffer\n"), 1u);
}

TEST_F(HandleTest, RotationAndVolume)
{
    EXPECT_EQ(handle->SetRotateAngle(-450), 1);
    EXPECT_EQ(handle->Live().Rotation(), 3);
    EXPECT_EQ(handle->SetRotateAngle(45), 0);
    EXPECT_EQ(handle->Live().Rotation(), 3) << "a refused angle changes nothing";
}

} // namespace

// The live worker's motion analysis reaches the handle's workers, which start an event
// recording when the local motion trigger is on.
TEST(HandleMotion, LiveMotionReachesTheWorkers)
{
    struct MotionWorkers : HandleWorkers {
        explicit MotionWorkers(std::atomic<int> &seen) : seen_(seen) {}
        void LocalMotion() override { ++seen_; }
        std::atomic<int> &seen_;
    };
    std::atomic<int> seen{0};
    VirtualTime time;
    ReceiverScript script;
    CountingLiveView *view = nullptr;
    HandleParts parts{
        .makeLive = [&view](CallbackTable &callbacks, LiveEnv env) {
            auto live = std::make_unique<CountingLiveView>(callbacks, std::move(env));
            view = live.get();
            return live;
        },
        .makeReceiver = [&script](const SDK_NetworkInfo &) { return std::make_unique<ScriptedReceiver>(script); },
        .makeQueue = [] { return std::make_unique<FrameFifo>(); },
        .env = time.Env(),
        .makeWorkers = [&seen](CallbackTable &) { return std::make_unique<MotionWorkers>(seen); },
    };
    auto handle = std::make_unique<CVexaSDK_Handle>(std::move(parts));
    view->LocalMotionSeen(); // as the live thread does after its motion event
    view->LocalMotionSeen();
    EXPECT_EQ(seen.load(), 2);
    handle.reset();
}
