/*
 * Owns the recording, microphone and event workers of one handle and passes switches and settings
 * on to them and to the shared frame queue. The recorder is built first and destroyed last,
 * because the event worker's callback triggers it. Audio that must be decoded for the file comes
 * back from the recorder into DecodeAudio.
 */
#include "sdk_workers.h"

#include "decoder.h"

#include <cstring>

CgiRequest cgi_target(const SDK_NetworkInfo &record)
{
    CgiRequest target;
    // strnlen stops at the end of the field, so a text that fills it without a NUL is copied whole
    // and not read past.
    target.host.assign(record.host, strnlen(record.host, sizeof record.host));
    target.port = record.httpPort;
    target.user.assign(record.user, strnlen(record.user, sizeof record.user));
    target.password.assign(record.password, strnlen(record.password, sizeof record.password));
    target.passwordIsHA1 = record.passwordIsHA1;
    return target;
}

namespace {

std::unique_ptr<RecordHost> system_host()
{
#if defined(_WIN32)
    return std::make_unique<WindowsRecordHost>();
#else
    return std::make_unique<SystemRecordHost>();
#endif
}

} // namespace

SdkWorkers::SdkWorkers(CallbackTable &callbacks, Options options)
    : host_(options.host ? std::move(options.host) : system_host()), audioDecoder_(std::make_unique<CTransDecoder>())
{
    recorder_ = std::make_unique<CProcRec>(*host_, &callbacks);
    // Installed before StartThread, so the recording thread never runs without its decoder.
    recorder_->SetAudioDecoder([this](const SDK_FrameInfo &frame, std::vector<std::uint8_t> &pcm) {
        return DecodeAudio(frame, pcm);
    });
    recorder_->StartThread();
    microphone_ = std::make_unique<CMicrophone>(CMicrophone::Env{
        .makeCapture = std::move(options.makeCapture),
        .queryCodec = {}, // the CGI client
        .sleep = {},      // the system's
        .resolve = options.resolve,
    });
    microphone_->StartThread();
    // The callback keeps a plain pointer, so events_ must be gone before recorder_ is destroyed;
    // the destructor resets them in that order.
    CProcRec *recorder = recorder_.get();
    events_ = std::make_unique<CEventClient>(&callbacks, [recorder] { recorder->EventRecordTrigger(); },
                                             options.resolve);
    events_->StartThread();
}

SdkWorkers::~SdkWorkers()
{
    // All three workers are told to exit before the first one is destroyed.
    PreExit();
    events_.reset();
    microphone_.reset();
    recorder_.reset();
}

void SdkWorkers::PreExit()
{
    events_->Exit();
    microphone_->Exit();
    recorder_->SetWorkerState(CProcRec::kExit);
}

void SdkWorkers::RecordOn()
{
    // The queue is handed over before the start state, so the worker has something to drain once
    // it starts.
    recorder_->SetQueue(&queue_);
    recorder_->SetWorkerState(CProcRec::kStart);
}

void SdkWorkers::RecordOff()
{
    // Frames still queued are dropped before the stop is passed on.
    queue_.Clear();
    recorder_->SetWorkerState(CProcRec::kStop);
}

void SdkWorkers::SetEventRecordSec(int preSeconds, int seconds)
{
    recorder_->SetEventRecordSec(preSeconds, seconds);
    queue_.SetPreEventSeconds(preSeconds);
}

void SdkWorkers::SetEventRecordRule(int type, int a, int b, int c)
{
    // For these two types `a` alone is the switch, zero meaning off; `b` and `c` are not used.
    if (type == 22 || type == 23)
        localMotion_.store(a);
    else
        events_->SetEventRecordRule(type, a, b, c);
}

void SdkWorkers::ClearEventRecordRules()
{
    events_->ClearEventRecordRules();
    localMotion_.store(0);
}

// AAC and AMR-NB frames become 8 kHz 16-bit stereo PCM for the file.
bool SdkWorkers::DecodeAudio(const SDK_FrameInfo &frame, std::vector<std::uint8_t> &pcm)
{
    pcm.resize(kMaxAudioSize);
    // Decode takes a non-const frame, so it gets a copy of the structure; the payload is still the
    // caller's.
    SDK_FrameInfo in = frame;
    SDK_FrameInfo out{};
    out.pBuf = pcm.data();
    out.lLen = kMaxAudioSize;
    // A result other than 1 or an empty output is a failure, and `pcm` is then left empty.
    if (audioDecoder_->Decode(&in, &out) != 1 || out.lLen <= 0) {
        pcm.clear();
        return false;
    }
    pcm.resize(static_cast<std::size_t>(out.lLen));
    return true;
}
