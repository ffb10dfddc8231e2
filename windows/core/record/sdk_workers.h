// The recording, talk-back and event workers of one SDK handle, with the record frame
// queue between the connection worker and the recording worker. The event listener's
// matching rules start event recordings; decoded AAC and AMR-NB audio goes into the
// recordings as PCM.
#pragma once

#include "capture.h"
#include "event_client.h"
#include "handle_workers.h"
#include "microphone.h"
#include "proc_rec.h"
#include "record_queue.h"

#include <memory>

class CTransDecoder;

// The fields of the handle's network record the CGI connections use.
CgiRequest cgi_target(const SDK_NetworkInfo &record);

class SdkWorkers : public HandleWorkers {
public:
    struct Options {
        std::unique_ptr<RecordHost> host;       // the system's when null
        CaptureFactory makeCapture;             // the microphone; a sine tone when empty
        CameraSocket::Resolver resolve = vexa::net::ResolveHost;
    };

    SdkWorkers(CallbackTable &callbacks, Options options);
    ~SdkWorkers() override; // the event listener, then the microphone, then the recording worker

    CProcRec &Recorder() { return *recorder_; }
    CMicrophone &Microphone() { return *microphone_; }
    CEventClient &Events() { return *events_; }
    RecordBufferQueue &Queue() { return queue_; }

    // Pre-event seconds into the worker and the queue's depth.
    void SetEventRecordSec(int preSeconds, int seconds);
    // Types 22 and 23 switch the local motion trigger, others are listener rules.
    void SetEventRecordRule(int type, int a, int b, int c);
    void ClearEventRecordRules();
    bool LocalMotionTrigger() const { return localMotion_.load() != 0; }
    // Local motion starts an event recording while the local motion trigger is on.
    void LocalMotion() override
    {
        if (LocalMotionTrigger())
            recorder_->EventRecordTrigger();
    }

    FrameQueueSink *RecordQueue() override { return &queue_; }
    void RecordOn() override;
    void RecordOff() override;
    void SetLink(int linkState) override { recorder_->SetLinkState(linkState); }
    void StartMic(const SDK_NetworkInfo &record) override { microphone_->Start(cgi_target(record)); }
    void StopMic() override { microphone_->Stop(); }
    void ReconnectMic(const SDK_NetworkInfo &record) override { microphone_->Reconnect(cgi_target(record)); }
    void StartEvent(const SDK_NetworkInfo &record) override { events_->Start(cgi_target(record)); }
    void StopEvent() override { events_->Stop(); }
    void ReconnectEvent(const SDK_NetworkInfo &record) override { events_->Reconnect(cgi_target(record)); }
    void PreExit() override;

private:
    bool DecodeAudio(const SDK_FrameInfo &frame, std::vector<std::uint8_t> &pcm);

    std::unique_ptr<RecordHost> host_;
    RecordBufferQueue queue_;
    std::unique_ptr<CTransDecoder> audioDecoder_; // used on the recording thread only
    std::unique_ptr<CProcRec> recorder_;
    std::unique_ptr<CMicrophone> microphone_;
    std::unique_ptr<CEventClient> events_;
    std::atomic<int> localMotion_{0};
};
