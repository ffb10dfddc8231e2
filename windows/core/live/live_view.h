// The live worker as the handle sees it: the portable thread loop and the settings words
// the exports write, with the platform's drawing and sound behind LiveSteps. The volume,
// mute and snapshot requests are taken by the live thread with an atomic exchange, so a
// request made while the thread applies the previous one is never lost.
#pragma once

#include "live_loop.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class LiveView : public LiveSteps {
public:
    LiveView(CallbackTable &callbacks, LiveEnv env) : callbacks_(callbacks), loop_(callbacks, std::move(env), *this) {}
    ~LiveView() override = default; // a derived class calls loop_.Join() in its own destructor

    CProcessLoop &Loop() { return loop_; }

    // Audio playback on: status 7 on the caller's thread under the status slot's lock.
    virtual void AudioOn()
    {
        callbacks_.Status(SDK_STATUS_AUDIO_ON);
        loop_.audioOn.store(1);
    }
    virtual void StopSound() {}
    virtual void SetRotation(int quarterTurns) { rotation_.store(quarterTurns); }
    virtual void RepaintAll() {}
    virtual void SetClientMode(int mode) { clientMode_.store(mode); }

    void SetVolume(int volume)
    {
        if (volume != volume_.exchange(volume))
            volumeChanged_.store(1);
    }
    void SetMute(int mute)
    {
        if (mute != mute_.exchange(mute))
            muteChanged_.store(1);
    }

    // The path is kept for the live thread's next decoded picture.
    void RequestSnapshot(const char *path)
    {
        {
            std::lock_guard<std::mutex> hold(snapshotLock_);
            snapshotPath_ = path;
        }
        snapshotWanted_.store(1);
    }

    // Where the motion analysis reports motion (the handle's workers); set once by the handle.
    void SetMotionSink(std::function<void()> sink)
    {
        std::lock_guard<std::mutex> hold(motionSinkLock_);
        motionSink_ = std::move(sink);
    }
    // Called by the live thread after it raised the local motion event.
    void LocalMotionSeen()
    {
        std::lock_guard<std::mutex> hold(motionSinkLock_);
        if (motionSink_)
            motionSink_();
    }

    int Rotation() const { return rotation_.load(); }
    int ClientMode() const { return clientMode_.load(); }

protected:
    // The live thread's side: true once per request, with the path to write.
    bool TakeSnapshot(std::string &path)
    {
        if (snapshotWanted_.exchange(0) == 0)
            return false;
        std::lock_guard<std::mutex> hold(snapshotLock_);
        path = snapshotPath_;
        return true;
    }

    CallbackTable &callbacks_;
    std::atomic<int> volume_{100};
    std::atomic<int> mute_{0};
    std::atomic<int> volumeChanged_{0};
    std::atomic<int> muteChanged_{0};
    std::atomic<int> rotation_{0};
    std::atomic<int> clientMode_{0};

private:
    std::mutex snapshotLock_;
    std::string snapshotPath_;
    std::atomic<int> snapshotWanted_{0};
    std::mutex motionSinkLock_;
    std::function<void()> motionSink_;
    CProcessLoop loop_; // last: its thread sees everything above built
};
