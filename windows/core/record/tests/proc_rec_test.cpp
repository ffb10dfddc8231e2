// The recording worker stepped by hand against a clock the test moves, a queue the test
// fills and real files in a temporary folder.
#include "avi_length.h"
#include "proc_rec.h"
#include "scratch_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ManualHost : public RecordHost {
public:
    SDK_SystemTime LocalTime() override
    {
        SDK_SystemTime t = base;
        std::uint32_t s = (tick - startTick) / 1000 + base.wHour * 3600u + base.wMinute * 60u + base.wSecond;
        t.wHour = static_cast<std::uint16_t>(s / 3600 % 24);
        t.wMinute = static_cast<std::uint16_t>(s / 60 % 60);
        t.wSecond = static_cast<std::uint16_t>(s % 60);
        t.wMilliseconds = static_cast<std::uint16_t>((tick - startTick) % 1000);
        return t;
    }
    std::uint32_t TickCount() override { return tick; }
    void Sleep(std::uint32_t ms) override { tick += ms; }
    int CreateFolder(const std::string &path) override { return system.CreateFolder(path); }
    int FileLengthSeconds(const std::string &path) override { return avi_file_length_seconds(path); }

    SDK_SystemTime base{2014, 4, 3, 23, 10, 0, 7, 0};
    std::uint32_t startTick = 5000;
    std::uint32_t tick = 5000;
#if defined(_WIN32)
    WindowsRecordHost system; // the shell's folders and the AVIFile lengths
#else
    SystemRecordHost system;
#endif
};

class ListQueue : public RecordFrameQueue {
public:
    struct Item {
        SDK_FrameInfo info;
        std::vector<std::uint8_t> bytes;
    };
    bool TakeFrame(SDK_FrameInfo &frame, std::vector<std::uint8_t> &buffer) override
    {
        if (items.empty())
            return false;
        buffer = items.front().bytes;
        frame = items.front().info;
        frame.pBuf = buffer.data();
        if (frame.isVideo) {
            format.width = frame.video.width;
            format.height = frame.video.height;
        }
        items.pop_front();
        return true;
    }
    Format StreamFormat() override { return format; }
    std::uint32_t BufferedSpanMs() override { return span; }
    void DeleteAllBuffer() override { ++deleted; }

    void Video(bool key, int width = 640, int height = 480, int bytes = 100)
    {
        Item item;
        item.info.isVideo = 1;
        item.info.codec = SDK_CODEC_H264;
        item.info.isKeyFrame = key;
        item.info.timeStamp = stamp += 3600;
        item.info.video.width = static_cast<std::uint16_t>(width);
        item.info.video.height = static_cast<std::uint16_t>(height);
        // An Annex B slice NAL unit; the muxer looks for the start code.
        item.bytes.assign(static_cast<std::size_t>(bytes), 0x80);
        if (bytes >= 5) {
            std::uint8_t head[] = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
            std::copy(std::begin(head), std::end(head), item.bytes.begin());
        }
        item.info.lLen = bytes;
        items.push_back(item);
    }

    std::deque<Item> items;
    Format format{SDK_CODEC_H264, SDK_CODEC_NO_AUDIO, 0, 0};
    std::uint32_t span = 0;
    std::uint32_t stamp = 1000;
    int deleted = 0;
};

struct Reports {
    std::vector<int> statuses;
    std::vector<int> states; // RECCB_REC_STATE values in order
    std::vector<std::string> folders;
    std::vector<SDK_RecordFileInfo> finished;
};

void VEXASDK_CALL on_status(int code, void *user) { static_cast<Reports *>(user)->statuses.push_back(code); }
void VEXASDK_CALL on_record(int kind, const void *data, void *user)
{
    auto *reports = static_cast<Reports *>(user);
    if (kind == RECCB_REC_STATE)
        reports->states.push_back(*static_cast<const int *>(data));
    else if (kind == RECCB_ADD_DIR)
        reports->folders.emplace_back(static_cast<const char *>(data));
    else if (kind == RECCB_REC_FINISH)
        reports->finished.push_back(*static_cast<const SDK_RecordFileInfo *>(data));
}

class RecordWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch_path(std::string("vexa_rec_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        callbacks.Set(SDK_CB_STATUS, reinterpret_cast<void *>(&on_status), &reports);
        callbacks.Set(SDK_CB_RECORD, reinterpret_cast<void *>(&on_record), &reports);
        worker.SetRecordFolder(dir.string().c_str());
        worker.SetNaming(0, 1, "");
        worker.SetQueue(&queue);
        worker.SetLinkState(CProcRec::kLinkUp);
        worker.SetWorkerState(CProcRec::kStart);
        ASSERT_EQ(worker.CheckState(), 1);
    }
    void TearDown() override
    {
        // Finish an open file first: Windows does not remove a file still open.
        worker.SetWorkerState(CProcRec::kExit);
        worker.CheckState();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // One loop pass as the thread runs it.
    void Step()
    {
        if (worker.CheckState() == 1)
            worker.ProcessRecord();
    }
    // Feeds `seconds` of 25 frames a second (a key frame each second), stepping each in.
    void Feed(int seconds, int width = 640, int height = 480)
    {
        for (int i = 0; i < seconds * 25; ++i) {
            queue.Video(i % 25 == 0, width, height);
            host.tick += 40;
            Step();
        }
    }
    bool FileOpen() { return worker.IsRecordingInFolder(dir.string().c_str()); }

    fs::path dir;
    ManualHost host;
    ListQueue queue;
    Reports reports;
    CallbackTable callbacks;
    CProcRec worker{host, &callbacks};
};

TEST_F(RecordWorker, ManualTriggerWinsAndEndsAtZeroSeconds)
{
    std::vector<int> all(288, 1);
    const int *table[7];
    for (auto &row : table)
        row = all.data();
    worker.SetRecordSchedule(5, table);
    Feed(1);
    EXPECT_EQ(worker.RecordState(), CProcRec::kSchedule);
    EXPECT_TRUE(FileOpen());

    worker.ManualRecordTrigger(20);
    Feed(1);
    EXPECT_EQ(worker.RecordState(), CProcRec::kManual) << "manual wins inside a schedule";
    worker.ManualRecordTrigger(0);
    Step();
    EXPECT_EQ(worker.RecordState(), CProcRec::kSchedule) << "0 seconds ends manual recording at the next step";
    EXPECT_EQ(reports.states, (std::vector<int>{2, 0, 2}));
    EXPECT_TRUE(reports.finished.empty()) << "the schedule keeps the same file";
}

TEST_F(RecordWorker, ManualWindowRunsFromTheFileStart)
{
    Feed(1);
    EXPECT_FALSE(FileOpen()) << "nothing wants recording";
    worker.ManualRecordTrigger(20);
    host.tick += 500; // the key frame that opens the file comes later
    Feed(20);
    EXPECT_TRUE(FileOpen()) << "20 s from the file's start, not from the call";
    EXPECT_EQ(worker.RecordState(), CProcRec::kManual);
    Feed(1);
    EXPECT_FALSE(FileOpen());
    EXPECT_EQ(worker.RecordState(), CProcRec::kNotRecording);
    ASSERT_EQ(reports.finished.size(), 1u);
    EXPECT_GE(reports.finished[0].Len, 19);
    EXPECT_LE(reports.finished[0].Len, 21);
}

TEST_F(RecordWorker, EventsEveryThreeSecondsKeepOneFile)
{
    worker.SetEventRecordSec(0, 6);
    for (int i = 0; i < 4; ++i) {
        worker.EventRecordTrigger();
        Feed(3);
        EXPECT_TRUE(FileOpen()) << "trigger " << i;
        EXPECT_EQ(worker.RecordState(), CProcRec::kEvent);
    }
    Feed(2);
    EXPECT_TRUE(FileOpen()) << "5 s after the last trigger";
    Feed(2);
    EXPECT_FALSE(FileOpen()) << "7 s after the last trigger";
    EXPECT_EQ(worker.RecordState(), CProcRec::kNotRecording);
    EXPECT_EQ(reports.finished.size(), 1u);
    EXPECT_EQ(reports.states, (std::vector<int>{1, 3}));
    EXPECT_FALSE(worker.IsEventRecordActive());
}

// A client that was behind the camera when the event file started (frames still in its
// connection, not in the queue) catches up: 8 s of video arrive within 1 s. The finished
// file's start and end must still span the video it holds.
TEST_F(RecordWorker, AFileThatCaughtUpABacklogStartsAtItsFirstFrame)
{
    auto ms_of_day = [](const SDK_SystemTime &t) {
        return ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds;
    };
    worker.SetEventRecordSec(0, 6);
    worker.EventRecordTrigger();
    Feed(1);
    ASSERT_TRUE(FileOpen());
    for (int i = 0; i < 8 * 25; ++i) { // the backlog, key frame each second
        queue.Video(i % 25 == 0);
        host.tick += 5;
        Step();
    }
    Feed(6);
    ASSERT_FALSE(FileOpen());
    ASSERT_EQ(reports.finished.size(), 1u);
    const SDK_RecordFileInfo &file = reports.finished[0];
    int spanMs = ms_of_day(file.end) - ms_of_day(file.start);
    ASSERT_GE(file.Len, 13) << "the file holds the backlog";
    EXPECT_GE(spanMs, file.Len * 1000) << "the times span less video than the file holds";
    EXPECT_LE(spanMs, (file.Len + 1) * 1000) << "the start moved back beyond the file's first frame";
    // The name keeps the start dated at the file's opening.
    EXPECT_EQ(fs::path(file.File).filename().string(), "2014-04-23-10-00-07-0040.avi");
}

// Without a backlog the start stays where the queued video put it.
TEST_F(RecordWorker, AFileInStepWithTheCameraKeepsItsQueuedStart)
{
    worker.SetEventRecordSec(0, 6);
    queue.span = 2000; // the queue held 2 s of video at the file's start
    worker.EventRecordTrigger();
    Feed(8);
    ASSERT_FALSE(FileOpen());
    ASSERT_EQ(reports.finished.size(), 1u);
    const SDK_RecordFileInfo &file = reports.finished[0];
    EXPECT_EQ(file.start.wSecond, 5);
    EXPECT_EQ(file.start.wMilliseconds, 40) << "the first frame's time less the queued 2 s";
}

TEST_F(RecordWorker, CutsAtSizeChangeDurationAndWriteFailures)
{
    worker.ManualRecordTrigger(3000);
    Feed(2, 640, 480);
    EXPECT_EQ(reports.finished.size(), 0u);
    queue.Video(false, 1280, 720);
    Step();
    EXPECT_EQ(reports.finished.size(), 1u) << "the first frame of the new size ends the file";
    EXPECT_FALSE(FileOpen()) << "and waits for a key frame";
    Feed(1, 1280, 720);
    EXPECT_TRUE(FileOpen());

    worker.SetFileDurationMinutes(3); // 5 minutes
    EXPECT_EQ(worker.FileDurationMs(), 300000);
    Feed(301, 1280, 720);
    EXPECT_EQ(reports.finished.size(), 2u) << "a file past 5 minutes is cut";
    EXPECT_GE(reports.finished[1].Len, 299);
    EXPECT_TRUE(FileOpen()) << "the next key frame starts the next file";

    for (int i = 0; i < 30; ++i) {
        queue.Video(false, 1280, 720, 0); // nothing to write: a failed write
        Step();
        EXPECT_EQ(reports.finished.size(), i < 29 ? 2u : 3u) << "failure " << i + 1;
    }
}

TEST_F(RecordWorker, LinkLossEndsTheFileAndReportsOnce)
{
    worker.ManualRecordTrigger(100);
    Feed(2);
    ASSERT_TRUE(FileOpen());
    worker.SetLinkState(CProcRec::kLinkLost);
    for (int i = 0; i < 5; ++i)
        Step();
    EXPECT_FALSE(FileOpen());
    EXPECT_EQ(worker.RecordState(), CProcRec::kNotRecording);
    EXPECT_EQ(std::count(reports.statuses.begin(), reports.statuses.end(), 21), 1);
    EXPECT_EQ(reports.finished.size(), 1u);

    worker.SetLinkState(CProcRec::kLinkUp);
    Feed(1);
    EXPECT_TRUE(FileOpen()) << "after reconnection the next key frame starts a file";
    worker.SetLinkState(CProcRec::kLinkLost);
    Step();
    EXPECT_EQ(std::count(reports.statuses.begin(), reports.statuses.end(), 21), 2) << "again after a new file";
}

TEST_F(RecordWorker, FolderModeNamesAndAnnouncesEveryFile)
{
    worker.SetNaming(1, 1, "");
    worker.SetRecordNames("Cam1", "Main");
    queue.span = 3000;
    worker.ManualRecordTrigger(1);
    Feed(2);
    queue.items.clear(); // frames that came while nothing was wanted
    worker.ManualRecordTrigger(1);
    Feed(2);
    ASSERT_EQ(reports.finished.size(), 2u);
    ASSERT_EQ(reports.folders.size(), 2u) << "every file start in folder mode";
    std::string folder = (dir / "RecordFolder_Cam1_Main" / "2014-04" / "23").string() + kRecordPathSeparator;
    EXPECT_EQ(reports.folders[0], folder);
    EXPECT_EQ(reports.folders[1], folder);
    EXPECT_TRUE(fs::is_regular_file(reports.finished[0].File));
    EXPECT_EQ(std::string(reports.finished[0].File).rfind(folder + "2014-04-23-10-00-04.avi", 0), 0u)
        << reports.finished[0].File;
    EXPECT_STREQ(reports.finished[0].ID, "Cam1");
    EXPECT_EQ(reports.finished[0].start.wSecond, 4);

    // A folder that cannot be made starts no file; key frames try again.
    worker.SetRecordFolder((dir / "blocked").string().c_str());
    { std::FILE *f = std::fopen((dir / "blocked").string().c_str(), "w"); std::fclose(f); }
    worker.ManualRecordTrigger(5);
    Feed(1);
    EXPECT_FALSE(FileOpen());
}

TEST_F(RecordWorker, StopExitAndIdleCleanUp)
{
    worker.ManualRecordTrigger(100);
    Feed(1);
    ASSERT_TRUE(FileOpen());
    worker.SetWorkerState(CProcRec::kStop);
    EXPECT_EQ(worker.CheckState(), 0);
    EXPECT_FALSE(FileOpen());
    EXPECT_EQ(reports.states.back(), CProcRec::kNotRecording);
    EXPECT_EQ(reports.finished.size(), 1u);
    EXPECT_EQ(worker.WorkerStateNow(), CProcRec::kIdle);

    EXPECT_EQ(worker.CheckState(), 0);
    EXPECT_EQ(queue.deleted, 0);
    host.tick += 30001;
    worker.CheckState();
    EXPECT_EQ(queue.deleted, 1) << "the queue's memory goes 30 s after the stop";
    worker.CheckState();
    EXPECT_EQ(queue.deleted, 1);

    worker.SetWorkerState(CProcRec::kExit);
    EXPECT_EQ(worker.CheckState(), 0);
    EXPECT_EQ(reports.statuses, (std::vector<int>{8, 17, 20}));
}

// The program's close (an exit from another thread) can arrive while the worker takes a
// start or a stop; the worker must not overwrite it, or its loop never ends and the close
// waits for it in vain. Here the exit comes from the status and record callbacks the step
// itself makes.
struct ExitOnReport {
    CProcRec *worker = nullptr;
    int status = -1; // the status code during which the exit is asked
    bool recordState = false; // or during the record-state report
};

void VEXASDK_CALL exit_on_status(int code, void *user)
{
    auto *when = static_cast<ExitOnReport *>(user);
    if (code == when->status)
        when->worker->SetWorkerState(CProcRec::kExit);
}

void VEXASDK_CALL exit_on_record(int kind, const void *, void *user)
{
    auto *when = static_cast<ExitOnReport *>(user);
    if (kind == RECCB_REC_STATE && when->recordState)
        when->worker->SetWorkerState(CProcRec::kExit);
}

TEST_F(RecordWorker, AnExitAskedWhileAStartOrStopIsTakenIsKept)
{
    struct Case {
        const char *what;
        int asked;
        ExitOnReport when;
    } cases[] = {
        {"start", CProcRec::kStart, {&worker, 8, false}},
        {"stop of a running worker", CProcRec::kStop, {&worker, 17, false}},
        {"stop that finishes a file", CProcRec::kStop, {&worker, -1, true}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        worker.SetWorkerState(CProcRec::kStart);
        worker.CheckState();
        worker.ManualRecordTrigger(100);
        Feed(1);
        ASSERT_TRUE(FileOpen());
        callbacks.Set(SDK_CB_STATUS, reinterpret_cast<void *>(&exit_on_status), &c.when);
        callbacks.Set(SDK_CB_RECORD, reinterpret_cast<void *>(&exit_on_record), &c.when);
        worker.SetWorkerState(c.asked);
        EXPECT_EQ(worker.CheckState(), 0);
        EXPECT_EQ(worker.WorkerStateNow(), CProcRec::kExit);
        callbacks.Set(SDK_CB_STATUS, reinterpret_cast<void *>(&on_status), &reports);
        callbacks.Set(SDK_CB_RECORD, reinterpret_cast<void *>(&on_record), &reports);
    }
}

TEST(RecordWorkerThread, TriggersFromOtherThreadsWhileRunning)
{
    SystemRecordHost host;
    ListQueue queue; // stays empty: the worker only decides and sleeps
    CProcRec worker(host, nullptr);
    worker.SetQueue(&queue);
    worker.SetLinkState(CProcRec::kLinkUp);
    worker.SetEventRecordSec(0, 6);
    ASSERT_TRUE(worker.StartThread());
    worker.SetWorkerState(CProcRec::kStart);
    std::thread trigger([&] {
        for (int i = 0; i < 200; ++i) {
            worker.EventRecordTrigger();
            worker.ManualRecordTrigger(i % 2);
            worker.AddOneTimeSchedule("2000/01/01 00:00", "2000/01/01 00:01");
            worker.DelAllOneTimeSchedule();
        }
    });
    trigger.join();
    while (worker.RecordState() != CProcRec::kEvent)
        std::this_thread::yield();
    worker.SetWorkerState(CProcRec::kExit);
}

// Frames for a worker on its own thread: after `frames` have been taken, the next take
// waits until the test releases it, holding the worker inside a step with its file open.
class GatedQueue : public RecordFrameQueue {
public:
    bool TakeFrame(SDK_FrameInfo &frame, std::vector<std::uint8_t> &buffer) override
    {
        std::unique_lock<std::mutex> hold(lock);
        if (--untilGate == 0) {
            held = true;
            changed.notify_all();
            changed.wait(hold, [&] { return released; });
        }
        return list.TakeFrame(frame, buffer);
    }
    Format StreamFormat() override
    {
        std::lock_guard<std::mutex> hold(lock);
        return list.StreamFormat();
    }
    std::uint32_t BufferedSpanMs() override { return 0; }
    void DeleteAllBuffer() override {}

    bool WaitHeld()
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return held; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }

    std::mutex lock;
    std::condition_variable changed;
    ListQueue list;
    int untilGate = 31;
    bool held = false;
    bool released = false;
};

// Records which threads finish files (a finish asks the host for the file's length).
class FinishWatchHost : public SystemRecordHost {
public:
    int FileLengthSeconds(const std::string &path) override
    {
        std::lock_guard<std::mutex> hold(lock);
        finishers.push_back(std::this_thread::get_id());
        finished.notify_all();
        return avi_file_length_seconds(path);
    }
    // true when a finish came within `limit`.
    bool WaitFinish(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return finished.wait_for(hold, limit, [&] { return !finishers.empty(); });
    }

    std::mutex lock;
    std::condition_variable finished;
    std::vector<std::thread::id> finishers;
};

// Deleting the handle while its worker is held inside a step with a file open (a slow
// disk, a queue held by the receiver) must leave that file to the worker: finishing it on
// the deleting thread would close it under the worker's next write.
TEST(RecordWorkerThread, DeletingLeavesTheOpenFileToAWorkerStillInAStep)
{
    fs::path dir = scratch_path("vexa_rec_delete");
    fs::remove_all(dir);
    fs::create_directories(dir);
    FinishWatchHost host;
    GatedQueue queue;
    for (int i = 0; i < 50; ++i)
        queue.list.Video(i % 25 == 0);
    auto worker = std::make_unique<CProcRec>(host, nullptr, 50); // a short join, soon over
    worker->SetRecordFolder(dir.string().c_str());
    worker->SetNaming(0, 1, "");
    worker->SetQueue(&queue);
    worker->SetLinkState(CProcRec::kLinkUp);
    worker->ManualRecordTrigger(100);
    ASSERT_TRUE(worker->StartThread());
    worker->SetWorkerState(CProcRec::kStart);
    ASSERT_TRUE(queue.WaitHeld());
    ASSERT_TRUE(worker->IsRecordingInFolder(dir.string().c_str()));

    std::thread::id deleterId;
    std::thread deleter([&] {
        deleterId = std::this_thread::get_id();
        worker.reset();
    });
    // A finish on the deleting thread comes soon after the short join; none is to come.
    bool finishedEarly = host.WaitFinish(std::chrono::seconds(3));
    queue.Release();
    deleter.join();
    EXPECT_FALSE(finishedEarly) << "the file was finished while the worker was still in its step";
    ASSERT_EQ(host.finishers.size(), 1u) << "one finish of the one file";
    EXPECT_NE(host.finishers[0], deleterId) << "finished by the worker, as it took the exit";
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
