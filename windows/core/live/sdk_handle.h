// The object behind one SDK handle: the callback table, the live frame queue, the live
// worker and the connection worker, and the rules that decide when the shared stream
// connection runs: the first consumer (video, audio, recording, raw-frame callbacks) to be
// switched on starts it, the last one to go stops it.
#pragma once

#include "callback_table.h"
#include "connection_worker.h"
#include "handle_workers.h"
#include "live_view.h"

#include <functional>
#include <memory>

// What a handle is built from; the library passes the platform's, tests their fakes.
struct HandleParts {
    std::function<std::unique_ptr<LiveView>(CallbackTable &, LiveEnv)> makeLive;
    ReceiverFactory makeReceiver;
    std::function<std::unique_ptr<LiveFrameQueue>()> makeQueue;
    LiveEnv env;
    // The recording, talk-back and event workers; none when empty.
    std::function<std::unique_ptr<HandleWorkers>(CallbackTable &)> makeWorkers = nullptr;
};

class CVexaSDK_Handle {
public:
    explicit CVexaSDK_Handle(HandleParts parts);
    ~CVexaSDK_Handle();
    CVexaSDK_Handle(const CVexaSDK_Handle &) = delete;
    CVexaSDK_Handle &operator=(const CVexaSDK_Handle &) = delete;

    CallbackTable &Callbacks() { return callbacks_; }
    LiveView &Live() { return *live_; }
    CBufferPool &Connection() { return *pool_; }
    LiveFrameQueue &LiveQueue() { return *liveQueue_; }
    HandleWorkers &Workers() { return *workers_; }

    int StartVideo();
    void StopVideo();
    int StartAudio();
    void StopAudio();
    int StartRecord();
    void StopRecord();
    int StartMic();
    void StopMic();
    int StartEvent();
    void StopEvent();
    void SetNetwork(const SDK_NetworkInfo &record);

    void SetCallback(int type, void *function, void *user);
    void ResetCallback(int type);
    void ResetAllCallback();

    int Snapshot(const char *path, int mode);
    int SetRotateAngle(int degrees); // 1 accepted, 0 not a multiple of 90
    void PreExit();                  // asks the workers to end without waiting

    bool ConnectionWanted() const { return video_ || audio_ || record_ || rawFrames_; }

private:
    void StartConnection();
    void StopConnection();
    void StartLiveQueue();
    void StopLiveQueue();

    CallbackTable callbacks_;
    std::unique_ptr<LiveFrameQueue> liveQueue_;
    std::unique_ptr<LiveView> live_;
    std::unique_ptr<HandleWorkers> workers_;
    std::unique_ptr<CBufferPool> pool_; // destroyed first: it sets the workers' link state

    // Written by the exports only (one caller thread at a time per handle).
    bool video_ = false;
    bool audio_ = false;
    bool record_ = false;
    bool mic_ = false;
    bool event_ = false;
    bool rawFrames_ = false;
    bool videoCallback_ = false;
    bool audioCallback_ = false;
    SDK_NetworkInfo network_{};
    bool networkSet_ = false;
};
