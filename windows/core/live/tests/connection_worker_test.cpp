// The connection worker on its own thread, with a scripted receiver and virtual time.
#include "connection_worker.h"
#include "frame_fifo.h"
#include "live_fakes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Worker {
    VirtualTime time;
    ReceiverScript script;
    CallbackTable callbacks;
    Recorder status;
    Recorder links;
    Recorder attempts; // the virtual time of each connection attempt
    Recorder stops;    // and of each stop taken
    Recorder backoffs; // the back-off as each connection attempt begins
    std::atomic<int> repaints{0};
    std::unique_ptr<CBufferPool> pool;

    static void VEXASDK_CALL StatusAndTime(int code, void *user)
    {
        auto *self = static_cast<Worker *>(user);
        // An attempt's records come before its status and a stop's after it, so a test that
        // waits for the one finds the other recorded.
        if (code == SDK_STATUS_CONNECTING) {
            self->attempts.Add(static_cast<int>(self->time.now.load()));
            self->backoffs.Add(self->pool->BackoffMs());
        }
        self->status.Add(code);
        if (code == SDK_STATUS_CONNECT_STOP)
            self->stops.Add(static_cast<int>(self->time.now.load()));
    }

    explicit Worker(int random = 0, std::uint32_t threadId = 0)
    {
        time.random = random;
        time.threadId = threadId;
        callbacks.Set(SDK_CB_STATUS, reinterpret_cast<void *>(&StatusAndTime), this);
        ConnectionPeers peers{
            .setLink = [this](int link) { links.Add(link); },
            .repaintAll = [this] { ++repaints; },
        };
        pool = std::make_unique<CBufferPool>(
            callbacks, std::move(peers),
            [this](const SDK_NetworkInfo &) { return std::make_unique<ScriptedReceiver>(script); }, time.Env());
    }
};

SDK_NetworkInfo camera()
{
    SDK_NetworkInfo record{};
    std::strcpy(record.host, "127.0.0.1");
    record.rtspPort = 554;
    std::strcpy(record.streamPath, "live1.sdp");
    return record;
}

// Start; three failed attempts; the back-off starts at ((id + random) mod 10) s and grows by
// ((id + random) mod 5) s per failure, never above 30 s.
TEST(ConnectionWorker, BackoffGrowsAfterEachFailureAndIsCapped)
{
    const struct {
        int random;
        std::uint32_t threadId;
        std::vector<int> waits; // back-off before attempts 2, 3, 4 (after 1, 2, 3 failures)
    } cases[] = {
        {7, 0, {7000, 9000, 11000}},    // first 7 s, +2 s each
        {9, 0, {9000, 13000, 17000}},   // first 9 s, +4 s each
        {24, 5, {9000, 13000, 17000}},  // the thread id counts too: 29 mod 10, 29 mod 5
        {10, 0, {0, 0, 0}},             // a first wait of 0 and no growth
    };
    // The waits themselves, measured on the virtual clock between attempts.
    for (const auto &c : cases) {
        Worker worker(c.random, c.threadId);
        worker.script.failuresBeforeConnect = 1000;
        worker.pool->Start(camera());
        ASSERT_TRUE(worker.attempts.WaitFor([](const std::vector<int> &v) { return v.size() >= 4; }));
        std::vector<int> attemptTimes = worker.attempts.Values();
        EXPECT_EQ(worker.status.Values()[0], SDK_STATUS_CONNECT_START);
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            // Between two attempts: the 100 ms pause after the failure, then the back-off.
            EXPECT_EQ(attemptTimes[i + 1] - attemptTimes[i], c.waits[i] + 100) << "random " << c.random << " wait " << i;
        }
    }
}

TEST(ConnectionWorker, BackoffNeverExceeds30Seconds)
{
    Worker worker(9, 0); // 9 s, then +4 s per failure
    worker.script.failuresBeforeConnect = 1000;
    worker.pool->Start(camera());
    ASSERT_TRUE(worker.status.WaitCount(SDK_STATUS_CONNECTING, 9));
    EXPECT_EQ(worker.pool->BackoffMs(), kBackoffCapMs);
}

// A stop posted during the back-off is obeyed within one second of the worker's time.
TEST(ConnectionWorker, StopDuringBackoffWithinOneSecond)
{
    Worker worker(9, 0);
    worker.script.failuresBeforeConnect = 1000;
    worker.pool->Start(camera());
    ASSERT_TRUE(worker.links.WaitCount(2, 1)); // the first attempt failed: the wait begins
    // The clock stands still while the stop is posted, so stopAt is the worker's time of it.
    worker.time.Hold();
    std::uint32_t stopAt = worker.time.now.load();
    worker.pool->Stop();
    worker.time.Release();
    ASSERT_TRUE(worker.stops.WaitFor([](const std::vector<int> &v) { return v.size() == 1; }));
    EXPECT_LE(static_cast<std::uint32_t>(worker.stops.Values()[0]) - stopAt, 1000u) << "not the whole 9 s back-off";
    ASSERT_TRUE(worker.links.WaitFor([](const std::vector<int> &v) { return v.back() == 0; }));
    EXPECT_EQ(worker.status.Values().back(), SDK_STATUS_CONNECT_STOP) << ::testing::PrintToString(worker.status.Values());
    // Idle now: no further attempt however long the worker runs.
    int connects = worker.script.connects.load();
    std::uint32_t idleFrom = worker.time.now.load();
    while (worker.time.now.load() - idleFrom < 60000)
        std::this_thread::yield();
    EXPECT_EQ(worker.script.connects.load(), connects);
}

// Success, a broken stream, reconnect: status 1, 4, then 3 and 4 again; the back-off after
// a successful connection is 5 s whatever it was before.
TEST(ConnectionWorker, LossAfterSuccessReconnectsFromFiveSeconds)
{
    Worker worker(9, 0);
    worker.script.failuresBeforeConnect = 2;
    {
        std::lock_guard<std::mutex> hold(worker.script.lock);
        worker.script.frames = {video_frame(true, 0), video_frame(false, 3600)};
        worker.script.breakAfterFrames = true;
    }
    FrameFifo queue;
    worker.pool->Register(&queue);
    worker.pool->Start(camera());
    ASSERT_TRUE(worker.status.WaitCount(SDK_STATUS_RECEIVE_FAILED, 1));
    worker.script.failuresBeforeConnect = 1000;
    ASSERT_TRUE(worker.status.WaitCount(SDK_STATUS_CONNECTING, 4));
    std::vector<int> status = worker.status.Values();
    std::vector<int> head(status.begin(), status.begin() + 5);
    EXPECT_EQ(head, (std::vector<int>{1, 4, 4, 4, 3}));
    EXPECT_EQ(queue.QueuedVideo(), 2);
    // Read on the worker's thread as the first attempt after the loss begins: read here,
    // after the wait, it could already have grown past further failed attempts.
    EXPECT_EQ(worker.backoffs.Values()[3], kBackoffAfterSuccessMs) << ::testing::PrintToString(worker.backoffs.Values());
    std::vector<int> links = worker.links.Values();
    EXPECT_NE(std::find(links.begin(), links.end(), 3), links.end());
}

// Fan-out: a queue that waits for a key frame drops delta frames; a full queue waits for
// the next key frame; the media callback gets the whole configuration text once per
// change; the frame callbacks see every frame.
struct Fanout {
    Recorder media;
    Recorder frames;
    std::string lastConfig;
    std::mutex lock;
    static void VEXASDK_CALL Media(SDK_VideoInfo video, SDK_AudioInfo, const char *config, void *user)
    {
        auto *self = static_cast<Fanout *>(user);
        {
            std::lock_guard<std::mutex> hold(self->lock);
            self->lastConfig = config;
        }
        self->media.Add(video.width);
    }
    static void VEXASDK_CALL Frame(const SDK_FrameInfo *frame, void *user)
    {
        static_cast<Fanout *>(user)->frames.Add(static_cast<int>(frame->timeStamp));
    }
};

TEST(ConnectionWorker, FanOutToQueuesAndCallbacks)
{
    Worker worker;
    Fanout fanout;
    worker.callbacks.Set(SDK_CB_MEDIA_INFO, reinterpret_cast<void *>(&Fanout::Media), &fanout);
    worker.callbacks.Set(SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(&Fanout::Frame), &fanout);
    worker.script.config = std::string(1023, 'c');
    FrameFifo waiting(100);         // waits for a key frame from the start
    FrameFifo small(2);             // takes two frames, then is full
    small.SetNeedKeyFrame(false);
    worker.pool->Register(&waiting);
    worker.pool->Register(&small);
    {
        std::lock_guard<std::mutex> hold(worker.script.lock);
        worker.script.frames = {video_frame(false, 1),       video_frame(true, 2),         video_frame(false, 3),
                                video_frame(false, 4),       video_frame(false, 5),        video_frame(true, 6),
                                video_frame(true, 7, 1280, 720), video_frame(false, 8, 1280, 720)};
    }
    worker.pool->Start(camera());
    ASSERT_TRUE(worker.status.WaitCount(SDK_STATUS_CONNECTING, 1));
    ASSERT_TRUE(fanout.frames.WaitFor([](const std::vector<int> &v) { return v.size() == 8; }));
    EXPECT_EQ(fanout.frames.Values(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(waiting.QueuedVideo(), 7) << "only the delta frame before the first key frame is dropped";
    EXPECT_EQ(small.QueuedVideo(), 2) << "full after two; then it waits for a key frame it cannot take either";
    EXPECT_TRUE(small.NeedKeyFrame());
    EXPECT_EQ(fanout.media.Values(), (std::vector<int>{640, 1280})) << "one media callback per size";
    std::lock_guard<std::mutex> hold(fanout.lock);
    EXPECT_EQ(fanout.lastConfig.size(), 1023u) << "the whole configuration text";
}

TEST(ConnectionWorker, NoMediaCallbackBeforeTheStreamIsReady)
{
    Worker worker;
    Fanout fanout;
    worker.callbacks.Set(SDK_CB_MEDIA_INFO, reinterpret_cast<void *>(&Fanout::Media), &fanout);
    worker.callbacks.Set(SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(&Fanout::Frame), &fanout);
    worker.script.mediaReady = false;
    {
        std::lock_guard<std::mutex> hold(worker.script.lock);
        worker.script.frames = {video_frame(true, 1), video_frame(true, 2, 1280, 720)};
    }
    worker.pool->Start(camera());
    ASSERT_TRUE(fanout.frames.WaitFor([](const std::vector<int> &v) { return v.size() == 2; }));
    EXPECT_TRUE(fanout.media.Values().empty());
}

// Exit while a connection attempt blocks: the receiver is interrupted and the worker ends.
class BlockingReceiver : public ScriptedReceiver {
public:
    explicit BlockingReceiver(ReceiverScript &script) : ScriptedReceiver(script) {}
    int Connect() override
    {
        std::unique_lock<std::mutex> hold(lock_);
        entered_ = true;
        entered.notify_all();
        wake_.wait(hold, [&] { return interrupted_; });
        return 0;
    }
    void Interrupt() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        interrupted_ = true;
        wake_.notify_all();
    }
    static std::mutex lock_;
    static std::condition_variable entered;
    static bool entered_;

private:
    std::condition_variable wake_;
    bool interrupted_ = false;
};
std::mutex BlockingReceiver::lock_;
std::condition_variable BlockingReceiver::entered;
bool BlockingReceiver::entered_ = false;

TEST(ConnectionWorker, ExitInterruptsAConnectingReceiver)
{
    VirtualTime time;
    ReceiverScript script;
    CallbackTable callbacks;
    Recorder status;
    callbacks.Set(SDK_CB_STATUS, reinterpret_cast<void *>(&Recorder::Status), &status);
    auto pool = std::make_unique<CBufferPool>(
        callbacks, ConnectionPeers{.setLink = [](int) {}, .repaintAll = [] {}},
        [&](const SDK_NetworkInfo &) { return std::make_unique<BlockingReceiver>(script); }, time.Env());
    pool->Start(camera());
    {
        std::unique_lock<std::mutex> hold(BlockingReceiver::lock_);
        ASSERT_TRUE(BlockingReceiver::entered.wait_for(hold, std::chrono::seconds(60),
                                                       [] { return BlockingReceiver::entered_; }));
    }
    pool.reset(); // returns only because the connect was interrupted
    EXPECT_EQ(status.Values().back(), SDK_STATUS_CONNECT_EXIT);
}

} // namespace
