/*
 * Runs a loop on the worker thread in which CheckState acts on the requested worker state and,
 * when it returns 1, ProcessRecord takes one step. A step asks NeedRecord, closes the open file if
 * it must end, takes one queued frame, opens a file if none is open and writes the frame. Other
 * threads steer the worker through atomics and through settings kept under locks. The start state
 * has to be taken before running, because it creates the recorder that the later steps use.
 */
#include "proc_rec.h"

#include "sdk_log.h"
#include "worker_state.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// Cuts the text to size - 1 bytes and ends it with a NUL; size must be at least 1, or the
// subtraction wraps.
void copy_text(char *out, std::size_t size, const std::string &text)
{
    std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Null gives an empty string, and strnlen keeps the read within max bytes when no NUL comes
// earlier.
std::string cut(const char *text, std::size_t max)
{
    return text == nullptr ? std::string() : std::string(text, strnlen(text, max));
}

} // namespace

CProcRec::CProcRec(RecordHost &host, CallbackTable *callbacks, std::uint32_t joinMs)
    : host_(host), callbacks_(callbacks), joinMs_(joinMs)
{
    // In sampleDst_ the codec field holds the file's video codec and reserved holds its audio
    // codec.
    sampleDst_.codec = SDK_CODEC_NO_VIDEO;
    sampleDst_.reserved = SDK_CODEC_NO_AUDIO;
}

CProcRec::~CProcRec()
{
    workerState_.store(kExit);
    // A worker that takes the exit finishes its open file itself. This thread finishes a
    // file only once the worker has ended (or never ran): finishing it while the worker is
    // still inside a step would close the file under the worker's writing or finishing.
    // A worker not ended in time is waited for, without limit, by thread_'s destructor.
    if (thread_.Wait(joinMs_) && fileOpen_.load())
        FinishFile();
}

bool CProcRec::StartThread()
{
    return thread_.Start([this] { ThreadProcess(); });
}

void CProcRec::ThreadProcess()
{
    while (exit_.load() == 0)
        if (CheckState() == 1)
            ProcessRecord();
}

void CProcRec::ReportState()
{
    // The callback gets a pointer, so the atomic is first copied into a plain member that outlives
    // the call.
    reportedState_ = recordState_.load();
    if (callbacks_ != nullptr)
        callbacks_->Record(RECCB_REC_STATE, &reportedState_);
}

// Returns 1 when a recording step should follow. A stop ends in kIdle, from where the worker can
// be started again, while an exit sets exit_ and ends the loop.
int CProcRec::CheckState()
{
    auto status = [this](int code) {
        if (callbacks_ != nullptr)
            callbacks_->Status(code);
    };
    switch (workerState_.load()) {
    case kStart:
        status(8);
        if (!recorder_)
            recorder_ = std::make_unique<CRecorder>();
        // A stop or exit asked meanwhile (from the status callback, say) is taken next.
        return advance_state(workerState_, kStart, kRunning) ? 1 : 0;
    case kStop:
        status(17);
        if (fileOpen_.load()) {
            // The change to not recording is reported before FinishFile reports the finished file.
            recordState_.store(kNotRecording);
            ReportState();
            FinishFile();
            sdk_log(0, "CProcessBase::CheckState(): %d\n", recordState_.load());
        }
        advance_state(workerState_, kStop, kIdle);
        return 0;
    case kRunning:
        idleCleanupPending_ = 1;
        lastRunningTick_ = host_.TickCount();
        return 1;
    case kExit:
        status(20);
        if (fileOpen_.load())
            FinishFile();
        exit_.store(1);
        return 0;
    case kIdle:
        // The unsigned difference stays right when the tick counter wraps. The queue is emptied
        // once, after more than 30 seconds without a running step; the flag is set again by the
        // next running step.
        if (idleCleanupPending_ && host_.TickCount() - lastRunningTick_ > kIdleCleanupMs) {
            if (RecordFrameQueue *queue = queue_.load())
                queue->DeleteAllBuffer();
            sdk_log(0, "CProcRec: DeleteAllBuffer\n");
            idleCleanupPending_ = 0;
        }
        host_.Sleep(10);
        return 0;
    default: host_.Sleep(1000); return 0;
    }
}

bool CProcRec::TriggerActive(std::uint32_t tick, int seconds)
{
    // A tick of 0 stands for no trigger, and a length of 0 seconds switches the trigger off.
    if (tick == 0 || seconds == 0)
        return false;
    // The signed 32-bit distance survives a counter wrap: a tick of 0xFFFFFF00 and a count of
    // 0x100 are 512 ms apart. It is widened before abs, since the lowest 32-bit value has no
    // positive counterpart. The absolute value also accepts a tick set just after the count was
    // read.
    std::int64_t since = std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(host_.TickCount() - tick)));
    return since <= static_cast<std::int64_t>(seconds) * 1000;
}

bool CProcRec::ScheduleCovers(const SDK_SystemTime &now)
{
    bool wanted;
    {
        // The weekly lock is released before the list lock is taken, so the two are not held
        // together here.
        std::lock_guard<vexa::RecursiveLock> hold(scheduleLock_);
        wanted = weekly_.Covers(now);
    }
    std::lock_guard<vexa::RecursiveLock> hold(listLock_);
    return oneTime_.Covers(now) || wanted;
}

bool CProcRec::NeedRecord()
{
    bool wanted = ScheduleCovers(host_.LocalTime());
    int state = wanted ? kSchedule : kNotRecording;
    // A trigger whose window has passed is cleared; a live one wants recording.
    auto trigger = [&](std::atomic<std::uint32_t> &tick, int seconds, int code) {
        std::uint32_t at = tick.load();
        if (at == 0 || seconds == 0)
            return;
        if (!TriggerActive(at, seconds)) {
            // The exchange succeeds only if the tick is still the expired one.
            tick.compare_exchange_strong(at, 0); // a trigger set meanwhile stays
            return;
        }
        wanted = true;
        state = code;
    };
    trigger(eventTick_, eventSeconds_.load(), kEvent);
    trigger(manualTick_, manualSeconds_.load(), kManual); // manual wins over event and schedule
    // Without a link nothing is recorded, whatever the schedules and triggers say; expired
    // triggers have already been cleared above.
    if (linkState_.load() != kLinkUp) {
        state = kNotRecording;
        wanted = false;
    }
    // Comparing with the stored state makes the callback and the log line follow changes, not
    // every step.
    if (state != recordState_.load()) {
        recordState_.store(state);
        ReportState();
        sdk_log(0, "CProcessBase::NeedRecord(): %d\n", state);
    }
    return wanted;
}

void CProcRec::CheckLinkLost()
{
    if (linkState_.load() != kLinkLost)
        return;
    if (fileOpen_.load())
        FinishFile();
    // Status 21 goes out once per loss: the flag is cleared below and set again when ProcessRecord
    // next tries to start a file.
    if (linkLossPending_ && callbacks_ != nullptr)
        callbacks_->Status(21);
    linkLossPending_ = 0;
}

bool CProcRec::HoldAgainstFile(const SDK_FrameInfo &frame)
{
    // true when the frame belongs to another format than the open file's.
    if (frame.isVideo) {
        if (frame.video.width != sampleDst_.video.width || frame.video.height != sampleDst_.video.height)
            return true;
        if (sampleDst_.codec != SDK_CODEC_NO_VIDEO && frame.codec != sampleDst_.codec)
            return true;
        // A codec not yet known is taken from the first frame of its kind, and later frames are
        // held against it.
        if (sampleDst_.codec == SDK_CODEC_NO_VIDEO)
            sampleDst_.codec = frame.codec;
    } else {
        if (sampleDst_.reserved != SDK_CODEC_NO_AUDIO && frame.codec != sampleDst_.reserved)
            return true;
        if (sampleDst_.reserved == SDK_CODEC_NO_AUDIO)
            sampleDst_.reserved = frame.codec;
    }
    return false;
}

void CProcRec::ProcessRecord()
{
    if (!NeedRecord()) {
        CheckLinkLost();
        if (fileOpen_.load())
            FinishFile();
        host_.Sleep(10);
        return;
    }
    // With the default of 300000 ms, the file ends once its video time exceeds five minutes; the
    // next one begins at a later key frame.
    if (fileOpen_.load() && recorder_->VideoTimeMs() > fileDurationMs_.load())
        FinishFile();
    RecordFrameQueue *queue = queue_.load();
    // The link can drop after NeedRecord looked at it, so an empty queue prompts another check.
    if (queue == nullptr || !queue->TakeFrame(sampleSrc_, sampleBytes_)) {
        CheckLinkLost();
        host_.Sleep(10);
        return;
    }
    // The frame that reveals a new format is not lost if it is a video key frame: it goes on to
    // open the next file.
    if (fileOpen_.load() && HoldAgainstFile(sampleSrc_))
        FinishFile();
    if (!fileOpen_.load()) {
        if (!(sampleSrc_.isVideo && sampleSrc_.isKeyFrame))
            return; // drained without sleeping, up to the next key frame
        // The trigger's window restarts at the file's start.
        if (IsManualRecordActive())
            manualTick_.store(host_.TickCount());
        else if (IsEventRecordActive())
            eventTick_.store(host_.TickCount());
        linkLossPending_ = 1;
        if (!StartFile()) {
            host_.Sleep(1000);
            return;
        }
    }
    if (!recorder_->WriteFrame(sampleSrc_)) {
        // Successful writes do not reset the count, so it covers the whole file; StartFile sets it
        // to 0. The thirtieth failure closes the file.
        ++writeFailures_;
        sdk_log(2, "ProcessRecord() Fail = %d", writeFailures_);
        if (writeFailures_ >= kMaxWriteFailures)
            FinishFile();
    }
}

bool CProcRec::StartFile()
{
    RecordFrameQueue *queue = queue_.load();
    if (queue == nullptr || !recorder_)
        return false;
    // Both the recorder and sampleDst_ are set from the queue's format, not from the frame just
    // taken. A missing picture size or video codec refuses the start.
    RecordFrameQueue::Format format = queue->StreamFormat();
    if (format.width == 0 || format.height == 0 || format.videoCodec == SDK_CODEC_NO_VIDEO)
        return false;
    sampleDst_.video.width = static_cast<std::uint16_t>(format.width);
    sampleDst_.video.height = static_cast<std::uint16_t>(format.height);
    sampleDst_.codec = format.videoCodec;
    sampleDst_.reserved = format.audioCodec;
    if (!ChangeFileName())
        return false;
    std::string path;
    {
        std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
        path = filePath_;
    }
    // The container is guessed from the path's extension, so ChangeFileName must have stored the
    // path first.
    const AVOutputFormat *container = av_guess_format(nullptr, path.c_str(), nullptr);
    if (container == nullptr) {
        sdk_log(2, "CRecorder::StartRecord: av_guess_format Fail");
        return false;
    }
    recorder_->SetOutputFormat(container);
    recorder_->SetAudioDecoder(audioDecoder_);
    if (!recorder_->StartRecord(format.videoCodec, format.audioCodec, path.c_str(), format.width, format.height,
                                recordAudio_.load()))
        return false;
    fileOpen_.store(1);
    writeFailures_ = 0;
    return true;
}

bool CProcRec::ChangeFileName()
{
    RecordFrameQueue *queue = queue_.load();
    SDK_SystemTime now = host_.LocalTime();
    std::uint32_t span = queue != nullptr ? queue->BufferedSpanMs() : 0;
    RecordNaming naming;
    {
        // Naming is copied under the lock, which is then free while the folder is created and the
        // callback runs.
        std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
        naming = naming_;
    }
    std::optional<RecordName> name = make_record_name(naming, now, span);
    if (name && !name->folder.empty()) {
        int result = host_.CreateFolder(name->folder);
        // Besides 0, the results 80 and 183 are accepted, so a folder that is already there does
        // not stop the recording.
        if (result != 0 && result != 80 && result != 183)
            name.reset();
    }
    if (!name) {
        sdk_log(2, "CProcessBase::ChangeFileName(): Fail");
        return false;
    }
    if (!name->folder.empty() && callbacks_ != nullptr)
        callbacks_->Record(RECCB_ADD_DIR, name->folder.c_str());
    fileInfo_.start = name->start;
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    filePath_ = name->path;
    return true;
}

void CProcRec::FinishFile()
{
    // The file's video time, its last frame's tick included (the recorder forgets it when
    // it stops).
    const std::int64_t videoMs = (recorder_->VideoTicks() + std::int64_t{1}) * 1000 / VideoClock::kTicksPerSecond;
    recorder_->StopRecord();
    // Cleared before the finish callback, so a call to IsRecordingFile from there no longer counts
    // this file as open.
    fileOpen_.store(0);
    std::string path;
    {
        std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
        path = filePath_;
        copy_text(fileInfo_.ID, sizeof fileInfo_.ID, naming_.first);
    }
    // For example, an end at 12:00:10 with 15000 ms of video moves a start of 12:00:00 back to
    // 11:59:55.
    fileInfo_.end = host_.LocalTime();
    // The start was dated back by the queued video only. A client behind the camera had
    // more of it still in its connection, and catching up wrote it faster than the clock
    // ran: the file's first frame is then older, as far back as its video reaches.
    if (record_ms_between(fileInfo_.start, fileInfo_.end) < videoMs)
        fileInfo_.start = record_time_before(fileInfo_.end, videoMs);
    copy_text(fileInfo_.File, sizeof fileInfo_.File, path);
    // The length is read from the file itself, so this has to come after StopRecord.
    fileInfo_.Len = host_.FileLengthSeconds(path);
    if (callbacks_ != nullptr)
        callbacks_->Record(RECCB_REC_FINISH, &fileInfo_);
}

void CProcRec::SetRecordSchedule(int slotMinutes, const int *const *table)
{
    std::lock_guard<vexa::RecursiveLock> hold(scheduleLock_);
    if (!weekly_.Set(table, slotMinutes))
        sdk_log(2, "CProcRec::SetRecordSchedule: slot length %d refused", slotMinutes);
}

void CProcRec::AddOneTimeSchedule(const char *from, const char *to)
{
    std::lock_guard<vexa::RecursiveLock> hold(listLock_);
    oneTime_.Add(from, to);
}

void CProcRec::DelOneTimeSchedule(const char *from, const char *to)
{
    std::lock_guard<vexa::RecursiveLock> hold(listLock_);
    oneTime_.Remove(from, to);
}

void CProcRec::DelAllOneTimeSchedule()
{
    std::lock_guard<vexa::RecursiveLock> hold(listLock_);
    oneTime_.Clear();
}

// A repeated trigger replaces the tick and so restarts the window.
void CProcRec::EventRecordTrigger() { eventTick_.store(host_.TickCount()); }

int CProcRec::ManualRecordTrigger(int seconds)
{
    // The length is stored ahead of the tick, so a new tick is not published before its length.
    manualSeconds_.store(static_cast<std::int16_t>(seconds));
    manualTick_.store(host_.TickCount());
    return 0;
}

void CProcRec::SetEventRecordSec(int preSeconds, int seconds)
{
    preEventSeconds_.store(std::clamp(preSeconds, 0, 60));
    eventSeconds_.store(static_cast<std::int16_t>(seconds));
}

void CProcRec::SetFileDurationMinutes(int minutes)
{
    // Limits the length to 5 to 60 minutes: 3 becomes 5, stored as 300000 ms.
    fileDurationMs_.store(std::clamp(minutes, 5, 60) * 60000);
}

void CProcRec::SetNaming(int folderMode, int withMilliseconds, const char *prefix)
{
    // A file already open keeps its path; the new values are used when the next one is named.
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    naming_.folderMode = folderMode;
    naming_.withMilliseconds = withMilliseconds;
    naming_.prefix = cut(prefix, 255);
}

void CProcRec::SetRecordFolder(const char *folder)
{
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    naming_.folder = cut(folder, 4095);
}

void CProcRec::SetRecordNames(const char *first, const char *second)
{
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    // This text also becomes the ID in the finish record, read when the file is closed.
    naming_.first = cut(first, 255);
    naming_.second = cut(second, 255);
}

void CProcRec::SetFilePath(const char *path)
{
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    filePath_ = cut(path, 4095);
}

bool CProcRec::IsInRecordSchedule() { return ScheduleCovers(host_.LocalTime()); }
bool CProcRec::IsEventRecordActive() { return TriggerActive(eventTick_.load(), eventSeconds_.load()); }
bool CProcRec::IsManualRecordActive() { return TriggerActive(manualTick_.load(), manualSeconds_.load()); }

bool CProcRec::IsRecordingFile(const char *path)
{
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    return fileOpen_.load() && path != nullptr && filePath_ == path;
}

bool CProcRec::IsRecordingInFolder(const char *text)
{
    std::lock_guard<vexa::RecursiveLock> hold(settingsLock_);
    // Matches the text anywhere in the path, so an empty text matches whenever a file is open.
    return fileOpen_.load() && text != nullptr && filePath_.find(text) != std::string::npos;
}
