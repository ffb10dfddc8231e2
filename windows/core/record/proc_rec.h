// The recording worker of one SDK handle: decides step by step whether recording is wanted
// (manual trigger, event trigger, weekly and one-time schedules, only while the stream is
// up), starts AVI files at video key frames, names them, cuts them by duration, format
// change, link loss and write failures, and reports through status codes and the record
// callback. Its log lines name the shared worker base CProcessBase.
#pragma once

#include "callback_table.h"
#include "record_host.h"
#include "record_naming.h"
#include "record_schedule.h"
#include "recorder.h"
#include "recursive_lock.h"
#include "thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CProcRec {
public:
    enum WorkerState { kStart = 0, kStop = 1, kRunning = 2, kExit = 3, kIdle = 4 };
    enum RecordStateCode { kManual = 0, kEvent = 1, kSchedule = 2, kNotRecording = 3 };
    enum LinkStateCode { kLinkLost = 2, kLinkUp = 3 };

    static constexpr int kDefaultFileMs = 300000;
    static constexpr int kMaxWriteFailures = 30;
    static constexpr std::uint32_t kIdleCleanupMs = 30000;
    static constexpr std::uint32_t kJoinMs = 10000;

    // `host` (clocks, sleep, folders, lengths) and `callbacks` outlive the worker. `joinMs`
    // bounds how long deleting waits for the worker before it stops finishing files itself.
    CProcRec(RecordHost &host, CallbackTable *callbacks, std::uint32_t joinMs = kJoinMs);
    ~CProcRec();
    CProcRec(const CProcRec &) = delete;
    CProcRec &operator=(const CProcRec &) = delete;

    // Runs ThreadProcess on the worker's own thread (false when it cannot start).
    bool StartThread();
    void ThreadProcess();
    int CheckState();
    void ProcessRecord();
    bool NeedRecord();

    // Written by the handle, the connection worker and the event listener.
    void SetQueue(RecordFrameQueue *queue) { queue_.store(queue); }
    void SetWorkerState(int state) { workerState_.store(state); }
    int WorkerStateNow() const { return workerState_.load(); }
    void SetLinkState(int state) { linkState_.store(state); }

    // Settings (the exports).
    void SetRecordSchedule(int slotMinutes, const int *const *table);
    void AddOneTimeSchedule(const char *from, const char *to);
    void DelOneTimeSchedule(const char *from, const char *to);
    void DelAllOneTimeSchedule();
    void EventRecordTrigger();
    int ManualRecordTrigger(int seconds);
    void SetEventRecordSec(int preSeconds, int seconds);
    void SetFileDurationMinutes(int minutes);
    void SetRecordAudio(int on) { recordAudio_.store(on); }
    void SetNaming(int folderMode, int withMilliseconds, const char *prefix);
    void SetRecordFolder(const char *folder);
    void SetRecordNames(const char *first, const char *second);
    void SetFilePath(const char *path);
    void SetAudioDecoder(CRecorder::AudioDecoder decoder) { audioDecoder_ = std::move(decoder); }

    // Queries.
    bool IsInRecordSchedule();
    bool IsEventRecordActive();
    bool IsManualRecordActive();
    int RecordState() const { return recordState_.load(); }
    bool IsRecordingFile(const char *path);
    bool IsRecordingInFolder(const char *text);
    int FileDurationMs() const { return fileDurationMs_.load(); }

private:
    bool TriggerActive(std::uint32_t tick, int seconds);
    bool ScheduleCovers(const SDK_SystemTime &now);
    bool HoldAgainstFile(const SDK_FrameInfo &frame);
    bool StartFile();
    bool ChangeFileName();
    void FinishFile();
    void CheckLinkLost();
    void ReportState();

    RecordHost &host_;
    CallbackTable *callbacks_;
    const std::uint32_t joinMs_;
    std::atomic<int> exit_{0};
    std::atomic<int> workerState_{kIdle};
    std::atomic<int> linkState_{0};
    std::atomic<RecordFrameQueue *> queue_{nullptr};

    SDK_FrameInfo sampleSrc_{};
    std::vector<std::uint8_t> sampleBytes_;
    SDK_FrameInfo sampleDst_{}; // the open file's codecs and picture size
    std::unique_ptr<CRecorder> recorder_;
    CRecorder::AudioDecoder audioDecoder_;
    std::atomic<int> fileOpen_{0};
    std::atomic<int> fileDurationMs_{kDefaultFileMs};

    vexa::RecursiveLock settingsLock_; // naming texts and the file path
    RecordNaming naming_;
    std::string filePath_;

    vexa::RecursiveLock listLock_;
    OneTimeSchedules oneTime_;
    vexa::RecursiveLock scheduleLock_;
    WeeklySchedule weekly_;

    std::atomic<int> preEventSeconds_{0};
    std::atomic<int> eventSeconds_{6};
    std::atomic<int> manualSeconds_{0};
    std::atomic<std::uint32_t> manualTick_{0};
    std::atomic<std::uint32_t> eventTick_{0};
    SDK_RecordFileInfo fileInfo_{};
    std::atomic<int> recordState_{kNotRecording};
    int reportedState_ = kNotRecording; // the value handed out with RECCB_REC_STATE
    std::atomic<int> recordAudio_{1};
    int linkLossPending_ = 1;
    int writeFailures_ = 0;
    int idleCleanupPending_ = 0;
    std::uint32_t lastRunningTick_ = 0;

    vexa::WorkerThread thread_;
};
