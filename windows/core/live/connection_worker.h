// The connection worker of one SDK handle: one thread that owns the stream receiver,
// connects it, receives frame after frame and fans each frame out to the registered frame
// queues and the raw-frame callbacks. The handle drives it through a small command queue;
// failed attempts are retried after a randomised, growing back-off, broken streams are
// reconnected. Every wait is bounded: back-off sleeps in 100 ms steps and obeys a stop or
// exit within that, and the destructor interrupts a receiver that is connecting.
#pragma once

#include "callback_table.h"
#include "connection_commands.h"
#include "live_env.h"
#include "live_interfaces.h"
#include "thread.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// What the worker tells the live and recording workers.
struct ConnectionPeers {
    std::function<void(int linkState)> setLink; // LinkState of both workers (and a placeholder repaint due)
    std::function<void()> repaintAll;           // repaint every window of the live worker
};

class CBufferPool {
public:
    static constexpr int kConfigTextBytes = 1024;
    static constexpr std::uint32_t kWaitStepMs = 100;

    CBufferPool(CallbackTable &callbacks, ConnectionPeers peers, ReceiverFactory makeReceiver, LiveEnv env);
    ~CBufferPool(); // exit command, interrupt a blocked receiver, join
    CBufferPool(const CBufferPool &) = delete;
    CBufferPool &operator=(const CBufferPool &) = delete;

    // The handle's controls. The record is copied under the command lock and taken by the
    // worker together with its command, so it never reads a half-written record.
    void Start(const SDK_NetworkInfo &record);
    void Stop();
    void Reconnect(const SDK_NetworkInfo &record);
    void RequestExit(); // without waiting (PreExit); a connecting receiver is interrupted
    void Post(int command);

    void Register(FrameQueueSink *queue);
    void Unregister(FrameQueueSink *queue);

    int State() const { return state_.load(); }
    int BackoffMs() const { return backoff_.load(); }

private:
    void Run();
    int Step();
    void PushQueue();
    bool ConnectStep();
    void NewReceiver();
    void DropReceiver();
    void ResetBackoff();
    bool StopOrExitPending();
    bool CommandPending();

    CallbackTable &callbacks_;
    ConnectionPeers peers_;
    ReceiverFactory makeReceiver_;
    LiveEnv env_;

    SDK_NetworkInfo network_{};  // the worker's own copy
    SDK_NetworkInfo pending_{};  // given with the last start or reconnect, under commandLock_
    std::mutex receiverLock_;    // guards the pointer against Interrupt from other threads
    std::unique_ptr<LiveReceiver> receiver_;
    std::atomic<bool> exit_{false};
    std::atomic<bool> interrupted_{false}; // exit asked: receivers built from now on are interrupted at once
    std::atomic<int> state_{kConnIdle};
    std::atomic<int> backoff_{kBackoffAfterSuccessMs};

    std::mutex consumerLock_;
    std::vector<FrameQueueSink *> consumers_;
    std::mutex commandLock_;
    std::deque<int> commands_;

    std::uint32_t lastFourcc_ = 0;
    int lastFormatTag_ = 0;
    int lastWidth_ = 0;
    int lastHeight_ = 0;

    vexa::WorkerThread thread_; // last: started after everything above exists
};
