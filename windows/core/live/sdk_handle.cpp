/*
 * Ties the exports' switches to one shared connection. Video, audio, recording and raw-frame
 * callbacks are its four consumers: the first one switched on starts the connection if a network
 * record is known, and the last one switched off stops it. Video and audio also share the live
 * queue, which follows the same first and last rule between those two. Each switch sets its own
 * flag at the end, so the checks before it ask about the other consumers. Microphone and events
 * stay outside this count.
 */
#include "sdk_handle.h"

#include "system.h"
#include "view_rules.h"

#include <cstdio>
#include <cstring>

CVexaSDK_Handle::CVexaSDK_Handle(HandleParts parts)
    : liveQueue_(parts.makeQueue()), live_(parts.makeLive(callbacks_, parts.env)),
      workers_(parts.makeWorkers ? parts.makeWorkers(callbacks_) : std::make_unique<HandleWorkers>())
{
    // The callbacks below hold plain pointers, so the live view and the workers must outlive the
    // connection worker's thread.
    LiveView *live = live_.get();
    HandleWorkers *workers = workers_.get();
    ConnectionPeers peers{
        .setLink =
            [live, workers](int linkState) {
                live->Loop().SetLink(linkState);
                workers->SetLink(linkState);
            },
        .repaintAll = [live] { live->RepaintAll(); },
    };
    pool_ = std::make_unique<CBufferPool>(callbacks_, std::move(peers), std::move(parts.makeReceiver), parts.env);
    live->SetMotionSink([workers] { workers->LocalMotion(); });
}

CVexaSDK_Handle::~CVexaSDK_Handle()
{
    std::uint32_t started = vexa::tick_count_ms();
    PreExit();
    // The pool goes first: its destructor joins the thread that pushes into the queues and calls
    // setLink on the live view and the workers. The live queue goes last, after the live thread
    // that pops from it.
    pool_.reset();
    live_->SetMotionSink({}); // the live thread reports no motion to workers that are going
    workers_.reset(); // the event listener, microphone and recording workers end here
    live_.reset();
    liveQueue_.reset();
    char line[128];
    std::snprintf(line, sizeof line, "CVexaSDK_Handle::~CVexaSDK_Handle(): Cost Time = %ld ms\n",
                  static_cast<long>(vexa::tick_count_ms() - started));
    vexa::debug_output(line);
}

// Asks all three sides to end before the destructor joins the first, so they wind down side by
// side instead of one after another.
void CVexaSDK_Handle::PreExit()
{
    workers_->PreExit();
    pool_->RequestExit();
    live_->Loop().state.store(kLiveExit);
}

void CVexaSDK_Handle::StartConnection() { pool_->Start(network_); }
void CVexaSDK_Handle::StopConnection() { pool_->Stop(); }

void CVexaSDK_Handle::StartLiveQueue()
{
    pool_->Register(liveQueue_.get());
    live_->Loop().SetQueue(liveQueue_.get());
    live_->Loop().state.store(kLiveStart);
}

void CVexaSDK_Handle::StopLiveQueue()
{
    // Unregistered before it is emptied, since a queue still registered could be filled again
    // after Clear.
    pool_->Unregister(liveQueue_.get());
    liveQueue_->Clear();
    live_->Loop().state.store(kLiveStop);
}

int CVexaSDK_Handle::StartVideo()
{
    if (video_)
        return 0;
    callbacks_.Status(SDK_STATUS_VIDEO_ON);
    // Armed before video is switched on, so the live thread cannot decode a frame that depends on
    // one it never saw.
    live_->Loop().waitKeyFrame.store(1);
    live_->Loop().videoOn.store(1);
    // With audio already on, the queue and the connection are in use, and switching video on only
    // changes the two words above.
    if (!audio_) {
        StartLiveQueue();
        if (!record_ && !rawFrames_ && networkSet_)
            StartConnection();
    }
    video_ = true;
    return 0;
}

void CVexaSDK_Handle::StopVideo()
{
    if (!video_)
        return;
    if (!audio_ && !record_ && !rawFrames_)
        StopConnection();
    callbacks_.Status(SDK_STATUS_VIDEO_OFF);
    live_->Loop().videoOn.store(0);
    // Audio still playing keeps the queue, and the live thread then discards the video frames it
    // takes out.
    if (!audio_)
        StopLiveQueue();
    video_ = false;
}

int CVexaSDK_Handle::StartAudio()
{
    if (audio_)
        return 0;
    live_->AudioOn();
    if (!video_) {
        StartLiveQueue();
        if (!record_ && !rawFrames_ && networkSet_)
            StartConnection();
    }
    audio_ = true;
    return 0;
}

void CVexaSDK_Handle::StopAudio()
{
    if (!audio_)
        return;
    if (!video_ && !record_ && !rawFrames_)
        StopConnection();
    callbacks_.Status(SDK_STATUS_AUDIO_OFF);
    live_->StopSound();
    live_->Loop().audioOn.store(0);
    if (!video_)
        StopLiveQueue();
    audio_ = false;
}

int CVexaSDK_Handle::StartRecord()
{
    if (record_)
        return 0;
    // Registered before the connection starts, so the recording misses none of its first frames.
    // Without a recording worker there is no queue, yet recording still counts as a consumer.
    if (FrameQueueSink *queue = workers_->RecordQueue())
        pool_->Register(queue);
    workers_->RecordOn();
    if (!video_ && !audio_ && !rawFrames_ && networkSet_)
        StartConnection();
    record_ = true;
    return 0;
}

void CVexaSDK_Handle::StopRecord()
{
    if (!record_)
        return;
    if (!video_ && !audio_ && !rawFrames_)
        StopConnection();
    if (FrameQueueSink *queue = workers_->RecordQueue())
        pool_->Unregister(queue);
    workers_->RecordOff();
    record_ = false;
}

// Talk-back and event listening have connections of their own: a start before the network
// record is known only marks them, and SetNetwork starts them with it.
int CVexaSDK_Handle::StartMic()
{
    if (mic_)
        return 0;
    if (networkSet_)
        workers_->StartMic(network_);
    mic_ = true;
    return 0;
}

void CVexaSDK_Handle::StopMic()
{
    if (!mic_)
        return;
    workers_->StopMic();
    mic_ = false;
}

int CVexaSDK_Handle::StartEvent()
{
    if (event_)
        return 0;
    if (networkSet_)
        workers_->StartEvent(network_);
    event_ = true;
    return 0;
}

void CVexaSDK_Handle::StopEvent()
{
    if (!event_)
        return;
    workers_->StopEvent();
    event_ = false;
}

void CVexaSDK_Handle::SetNetwork(const SDK_NetworkInfo &record)
{
    // The comparison covers the raw bytes, so a difference in unused bytes also counts as a
    // change. Reconnect serves as the first start too, for a consumer switched on before a record
    // was known.
    if (std::memcmp(&record, &network_, sizeof record) != 0 && ConnectionWanted()) {
        pool_->Reconnect(record);
        const char *consumer = video_ ? "m_bEnableVideo" : audio_ ? "m_bEnableAudio" : record_ ? "m_bEnableRecord"
                                                                                             : "m_bEnableCallback";
        char line[128];
        std::snprintf(line, sizeof line, "CVexaSDK_Handle::SetNetwork(): m_pReceivver->SetReconnect: %s\n", consumer);
        vexa::debug_output(line);
    }
    if (std::memcmp(&record, &network_, sizeof record) != 0) {
        if (mic_)
            workers_->ReconnectMic(record);
        if (event_)
            workers_->ReconnectEvent(record);
    }
    // Stored last, because both comparisons above need the previous record.
    network_ = record;
    networkSet_ = true;
}

void CVexaSDK_Handle::SetCallback(int type, void *function, void *user)
{
    callbacks_.Set(type, function, user);
    if (type == SDK_CB_VIDEO_FRAME)
        videoCallback_ = true;
    if (type == SDK_CB_AUDIO_FRAME)
        audioCallback_ = true;
    // The two frame callbacks count as one consumer: with video set, adding audio ends here. Other
    // callback types do not open a connection by themselves.
    if ((!videoCallback_ && !audioCallback_) || rawFrames_)
        return;
    if (!video_ && !audio_ && !record_ && networkSet_)
        StartConnection();
    rawFrames_ = true;
}

void CVexaSDK_Handle::ResetCallback(int type)
{
    callbacks_.Reset(type);
    if (type == SDK_CB_VIDEO_FRAME)
        videoCallback_ = false;
    if (type == SDK_CB_AUDIO_FRAME)
        audioCallback_ = false;
    // Removing one frame callback while the other is set leaves the connection alone.
    if (videoCallback_ || audioCallback_ || !rawFrames_)
        return;
    if (!video_ && !audio_ && !record_)
        StopConnection();
    rawFrames_ = false;
}

void CVexaSDK_Handle::ResetAllCallback()
{
    callbacks_.ResetAll();
    videoCallback_ = audioCallback_ = false;
    if (!rawFrames_)
        return;
    if (!video_ && !audio_ && !record_)
        StopConnection();
    rawFrames_ = false;
}

// A result of 0 does not mean that a picture was written: the request waits for the live thread's
// next decoded picture.
int CVexaSDK_Handle::Snapshot(const char *path, int mode)
{
    if (mode == 1)
        return SDK_ERR_UNSUPPORTED;
    // A path that does not fit the 4096-byte field writes nothing.
    if (path != nullptr && strnlen(path, 4096) < 4096)
        live_->RequestSnapshot(path);
    return 0;
}

// Returns 1 when the angle was taken and 0 when it was refused, unlike the start calls, where 0 is
// the normal result.
int CVexaSDK_Handle::SetRotateAngle(int degrees)
{
    int quarterTurns = rotation_quarter_turns(degrees);
    if (quarterTurns < 0)
        return 0;
    live_->SetRotation(quarterTurns);
    return 1;
}
