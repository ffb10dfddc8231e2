// The camera event listener of one SDK handle: keeps one GET for the camera's trigger page
// open (answering a Digest challenge), reports each motion window or alarm input that turns
// on through the event callback, and starts or extends an event recording when a rule
// matches. A lost connection is reported and re-established after a random pause. Every
// wait is bounded (connect and sends 3 s, reads in 1 s slices, pauses in 1 s slices that
// end at once on stop or exit), so the destructor's join always ends.
#pragma once

#include "callback_table.h"
#include "camera_socket.h"
#include "event_triggers.h"
#include "recursive_lock.h"
#include "thread.h"
#include "worker_target.h"

#include <atomic>
#include <functional>
#include <string>

class CEventClient {
public:
    enum State { kStart = 0, kStop = 1, kReconnect = 2, kExit = 3, kIdle = 4, kListening = 5 };
    static constexpr int kWaitMs = 3000;
    static constexpr int kReceiveLimitMs = 10000;

    // `recordTrigger` sets the handle's recording worker's event tick.
    CEventClient(CallbackTable *callbacks, std::function<void()> recordTrigger,
                 CameraSocket::Resolver resolve = vexa::net::ResolveHost);
    ~CEventClient();
    CEventClient(const CEventClient &) = delete;
    CEventClient &operator=(const CEventClient &) = delete;

    bool StartThread();
    // Copies the network record in and asks for a start.
    void Start(const CgiRequest &target);
    void Stop() { state_.store(kStop); }
    void Exit() { state_.store(kExit); }
    // A changed network record while running: reconnect with it.
    void Reconnect(const CgiRequest &target);
    int StateNow() const { return state_.load(); }

    void SetEventRecordRule(int type, int enable, int number, int subNumber);
    void ClearEventRecordRules();
    // The random pause after a failed start is 0 to this many seconds less one (30).
    void SetRetryPauseSeconds(int seconds) { retryPauseSeconds_.store(seconds < 1 ? 1 : seconds); }

private:
    void ThreadProcess();
    bool StateStep();
    bool SendRequest();
    int Receive();
    void Report(const std::string &block);
    bool StopPending() const;
    void PauseSeconds(int seconds);

    CallbackTable *callbacks_;
    std::function<void()> recordTrigger_;
    CameraSocket::Resolver resolve_;
    std::atomic<int> exit_{0};
    std::atomic<int> state_{kIdle};
    std::atomic<int> retryPauseSeconds_{30};
    WorkerTarget target_;
    CameraSocket socket_;
    std::string answer_; // the last bytes received (at most 1023)
    vexa::RecursiveLock ruleLock_;
    EventRules rules_;
    TriggerStates states_; // survive reconnections, stops and starts
    vexa::WorkerThread thread_;
};
