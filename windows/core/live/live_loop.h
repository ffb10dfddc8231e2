// The live worker's thread: its state word, the step that takes one frame out of the live
// frame queue, the key-frame wait and the pacing of video frames. What a frame does on
// screen or in the speaker (decode, draw, snapshot, play) is the platform's LiveSteps.
#pragma once

#include "callback_table.h"
#include "live_env.h"
#include "live_interfaces.h"
#include "pacing.h"
#include "thread.h"

#include <atomic>
#include <cstdint>
#include <vector>

// The work the live thread hands to the platform, all on the live thread.
class LiveSteps {
public:
    virtual ~LiveSteps() = default;
    virtual void ThreadStarted() {}
    virtual void VideoStep(const SDK_FrameInfo &frame) = 0; // after the key-frame wait
    virtual void AudioStep(const SDK_FrameInfo &frame) = 0;
    virtual void IdleStep() = 0;                            // placeholders while no frame comes
    virtual void ReleaseSound() = 0;
    // The thread's last step, after exit was asked: what the steps set up on this thread
    // (the renderers and the objects they made for it) is released here, not after the
    // thread has gone.
    virtual void ThreadEnding() {}
};

// The state word: the handle writes start, stop and exit; the thread answers running and stopped.
enum LiveState : int { kLiveStart = 0, kLiveStop = 1, kLiveRunning = 2, kLiveExit = 3, kLiveStopped = 4 };

class CProcessLoop {
public:
    static constexpr std::uint32_t kReleaseAfterStopMs = 30000;

    CProcessLoop(CallbackTable &callbacks, LiveEnv env, LiveSteps &steps);
    ~CProcessLoop(); // asks the thread to exit and waits for it
    CProcessLoop(const CProcessLoop &) = delete;
    CProcessLoop &operator=(const CProcessLoop &) = delete;

    void Start();      // the thread; call once the LiveSteps object is whole
    void Join();       // state exit, then waits for the thread (idempotent)

    void SetQueue(LiveFrameQueue *queue) { queue_.store(queue); }

    std::atomic<int> state{kLiveStopped};
    std::atomic<int> link{0};       // written by the connection worker
    std::atomic<int> drawnLink{3};  // the link state whose placeholder was drawn; 3 forces a redraw
    std::atomic<int> videoOn{0};
    std::atomic<int> audioOn{0};
    std::atomic<int> waitKeyFrame{1};
    std::atomic<int> bufferTime{1000};

    // The connection worker's link update: a placeholder repaint becomes due.
    void SetLink(int linkState)
    {
        link.store(linkState);
        drawnLink.store(3);
    }

private:
    void Run();
    int StateStep();
    void VideoFrame(const SDK_FrameInfo &frame);

    CallbackTable &callbacks_;
    LiveEnv env_;
    LiveSteps &steps_;
    PacingRule pacing_;
    QueueFillSums fill_;
    std::atomic<LiveFrameQueue *> queue_{nullptr};
    std::atomic<bool> exit_{false};
    bool ranSinceStop_ = false;
    std::uint32_t lastRunning_ = 0;
    std::vector<std::uint8_t> source_; // the frame just taken, grows only
    vexa::WorkerThread thread_;
    bool joined_ = false;
};
