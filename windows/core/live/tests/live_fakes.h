// Test doubles of the live view: a virtual clock whose sleeps advance it, a scripted
// stream receiver, a status recorder that tests wait on, and a live view that draws nothing.
#pragma once

#include "live_env.h"
#include "live_interfaces.h"
#include "live_view.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Time passes only by sleeping: each sleep adds its milliseconds at once (and yields).
// A test can hold the clock still (Hold ... Release): sleeps started meanwhile wait, so
// what the test posts while it holds the clock happens at a known virtual time however
// long the test thread itself is descheduled.
struct VirtualTime {
    std::atomic<std::uint32_t> now{1000};
    std::atomic<int> random{0};
    std::atomic<std::uint32_t> threadId{0};

    void Hold()
    {
        std::lock_guard<std::mutex> guard(gate_);
        held_ = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> guard(gate_);
            held_ = false;
        }
        released_.notify_all();
    }

    LiveEnv Env()
    {
        LiveEnv env;
        env.now = [this] { return now.load(); };
        env.sleep = [this](std::uint32_t ms) {
            {
                std::unique_lock<std::mutex> guard(gate_);
                released_.wait(guard, [this] { return !held_; });
                now.fetch_add(ms);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        };
        env.random = [this] { return random.load(); };
        env.thread_id = [this] { return threadId.load(); };
        return env;
    }

private:
    std::mutex gate_;
    std::condition_variable released_;
    bool held_ = false;
};

// Everything of interest that a thread reports, with a wait for a condition on it.
class Recorder {
public:
    void Add(int value)
    {
        std::lock_guard<std::mutex> hold(lock_);
        values_.push_back(value);
        changed_.notify_all();
    }
    std::vector<int> Values()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return values_;
    }
    // Waits (generously) until `done` holds for the values; false if it never does.
    bool WaitFor(const std::function<bool(const std::vector<int> &)> &done)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return done(values_); });
    }
    bool WaitCount(int value, std::size_t count)
    {
        return WaitFor([&](const std::vector<int> &values) {
            return static_cast<std::size_t>(std::count(values.begin(), values.end(), value)) >= count;
        });
    }
    static void VEXASDK_CALL Status(int code, void *user) { static_cast<Recorder *>(user)->Add(code); }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<int> values_;
};

// The receiver's script, shared by every receiver a factory builds.
struct ReceiverScript {
    std::atomic<int> failuresBeforeConnect{0}; // Connect fails this many times, then succeeds
    std::atomic<int> built{0};
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<bool> mediaReady{true};
    std::mutex lock;
    std::deque<SDK_FrameInfo> frames; // delivered in order; then 0 ("no frame yet")
    bool breakAfterFrames = false;    // then < 0 once
    std::string config = "Z0LAHtkA";
    std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(64, 0x5A);
};

class ScriptedReceiver : public LiveReceiver {
public:
    explicit ScriptedReceiver(ReceiverScript &script) : script_(script) { ++script_.built; }
    int Connect() override
    {
        ++script_.connects;
        if (script_.failuresBeforeConnect.load() > 0) {
            --script_.failuresBeforeConnect;
            return 0;
        }
        return 1;
    }
    void Close() override { ++script_.closes; }
    int GetFrame(SDK_FrameInfo *out) override
    {
        std::lock_guard<std::mutex> hold(script_.lock);
        if (script_.frames.empty()) {
            if (script_.breakAfterFrames) {
                script_.breakAfterFrames = false;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            return 0;
        }
        *out = script_.frames.front();
        out->pBuf = script_.payload.data();
        out->lLen = static_cast<std::int32_t>(script_.payload.size());
        script_.frames.pop_front();
        return 1;
    }
    int IsMediaInfoReady() override { return script_.mediaReady.load() ? 1 : 0; }
    int GetConfigText(char *text, std::size_t size) override
    {
        std::lock_guard<std::mutex> hold(script_.lock);
        std::snprintf(text, size, "%s", script_.config.c_str());
        return 1;
    }
    void GetCodecs(int *video, int *audio) override
    {
        *video = SDK_CODEC_H264;
        *audio = SDK_CODEC_NO_AUDIO;
    }

private:
    ReceiverScript &script_;
};

inline SDK_FrameInfo video_frame(bool key, std::uint32_t timeStamp, int width = 640, int height = 360)
{
    SDK_FrameInfo frame{};
    frame.isVideo = 1;
    frame.codec = SDK_CODEC_H264;
    frame.isKeyFrame = key ? 1 : 0;
    frame.timeStamp = timeStamp;
    frame.video.width = static_cast<std::uint16_t>(width);
    frame.video.height = static_cast<std::uint16_t>(height);
    frame.video.fourcc = 0x34363248; // "H264"
    return frame;
}

// A live view that draws nothing and counts what its thread does.
class CountingLiveView : public LiveView {
public:
    CountingLiveView(CallbackTable &callbacks, LiveEnv env) : LiveView(callbacks, std::move(env)) { Loop().Start(); }
    ~CountingLiveView() override { Loop().Join(); }

    void VideoStep(const SDK_FrameInfo &frame) override
    {
        drawingThread = std::this_thread::get_id();
        drawn.Add(static_cast<int>(frame.timeStamp));
        std::string path;
        if (TakeSnapshot(path))
            snapshots.Add(static_cast<int>(path.size()));
    }
    void AudioStep(const SDK_FrameInfo &) override { ++audioFrames; }
    void IdleStep() override { ++idleSteps; }
    void ReleaseSound() override { ++soundReleases; }
    void ThreadEnding() override
    {
        endingThread = std::this_thread::get_id();
        ++endings;
    }

    Recorder drawn;
    Recorder snapshots;
    std::atomic<int> audioFrames{0};
    std::atomic<int> idleSteps{0};
    std::atomic<int> soundReleases{0};
    std::atomic<int> endings{0};
    std::thread::id drawingThread, endingThread; // written on the live thread, read after the join
};
