/*
 * Runs the live thread as one loop: a step on the state word first, then at most one frame from
 * the queue. Audio goes straight to the platform's steps, while video first sleeps the wait
 * computed after the previous video frame, then passes the key-frame check, and the next wait is
 * computed behind it. Other threads steer the loop through atomics; the pacing, fill sums and
 * frame buffer are used by the live thread without a lock.
 */
#include "live_loop.h"

#include "sdk_log.h"
#include "system.h"
#include "worker_state.h"

CProcessLoop::CProcessLoop(CallbackTable &callbacks, LiveEnv env, LiveSteps &steps)
    : callbacks_(callbacks), env_(std::move(env)), steps_(steps), pacing_(env_.now), lastRunning_(env_.now())
{
}

CProcessLoop::~CProcessLoop() { Join(); }

void CProcessLoop::Start()
{
    thread_.Start([this] {
        steps_.ThreadStarted();
        Run();
        steps_.ThreadEnding();
    });
}

void CProcessLoop::Join()
{
    if (joined_)
        return;
    joined_ = true;
    state.store(kLiveExit);
    thread_.Wait(0xFFFFFFFFu); // every step of the thread is bounded: nothing is terminated
}

// Returns 1 when Run may take a frame, 0 when it must look at the state word again.
int CProcessLoop::StateStep()
{
    switch (state.load()) {
    // The moves below leave a state asked meanwhile (an exit, say) for the next step.
    case kLiveStart: return advance_state(state, kLiveStart, kLiveRunning) ? 1 : 0;
    case kLiveStop:
        advance_state(state, kLiveStop, kLiveStopped);
        return 0;
    case kLiveRunning:
        ranSinceStop_ = true;
        lastRunning_ = env_.now();
        return 1;
    case kLiveExit:
        callbacks_.Status(SDK_STATUS_LIVE_EXIT);
        callbacks_.Status(SDK_STATUS_LIVE_EXIT2);
        steps_.ReleaseSound();
        exit_ = true;
        return 0;
    case kLiveStopped:
        // The unsigned difference survives the clock's wrap: from 0xFFFFFF00 to 0x7500 it is 30208
        // ms, just past the limit.
        if (ranSinceStop_ && static_cast<std::uint32_t>(env_.now() - lastRunning_) > kReleaseAfterStopMs) {
            if (LiveFrameQueue *queue = queue_.load())
                queue->DeleteAllBuffer();
            vexa::debug_output("CProcLive: DeleteAllBuffer\n");
            ranSinceStop_ = false;
        }
        steps_.IdleStep();
        env_.sleep(10);
        return 0;
    default:
        env_.sleep(1000);
        return 0;
    }
}

void CProcessLoop::Run()
{
    int wait = 0;
    SDK_FrameInfo frame{};
    while (!exit_.load()) {
        if (StateStep() == 0)
            continue;
        LiveFrameQueue *queue = queue_.load();
        if (queue == nullptr || !queue->Pop(frame, source_)) {
            pacing_.Restart();
            steps_.IdleStep();
            env_.sleep(10);
            wait = 0;
            continue;
        }
        if (!frame.isVideo) {
            steps_.AudioStep(frame);
            continue;
        }
        // Video is still taken out and dropped here, so audio queued behind it can move up.
        if (videoOn.load() == 0)
            continue;
        if (wait > 0) {
            env_.sleep(static_cast<std::uint32_t>(wait));
            // Moves the draw time past the sleep; otherwise the next wait would count the sleep as
            // time already spent and come out too short.
            pacing_.MarkDrawn();
        }
        VideoFrame(frame);
        const int queued = queue->QueuedVideo();
        if (fill_.Add(queued, env_.now()))
            sdk_log(2, "CProcessLoop: %llu video frames, %llu queued behind them",
                    static_cast<unsigned long long>(fill_.frames), static_cast<unsigned long long>(fill_.queued));
        wait = pacing_.Next(frame.timeStamp, frame.isKeyFrame != 0, queued, bufferTime.load() != 0);
    }
}

void CProcessLoop::VideoFrame(const SDK_FrameInfo &frame)
{
    if (waitKeyFrame.load() != 0) {
        if (!frame.isKeyFrame)
            return;
        waitKeyFrame.store(0);
    }
    // A picture that arrives before "Connecting" was painted needs no placeholder.
    if (link.load() == 1 && drawnLink.load() == 3)
        link.store(3);
    steps_.VideoStep(frame);
}
