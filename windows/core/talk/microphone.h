// The talk-back worker of one SDK handle: asks the camera which codec its loudspeaker
// takes, opens the endless POST to "/cgi-bin/transmit.cgi" and streams the captured
// microphone blocks into it, gain applied and encoded. A failed start or a broken send is
// retried after a pause growing by 5 s up to 30 s. Every wait is bounded (connect and
// answers 3 s, each send 3 s, pauses in 1 s slices that end at once on stop or exit), so
// the destructor's join always ends.
#pragma once

#include "capture.h"
#include "cgi_http.h"
#include "recursive_lock.h"
#include "talk_connection.h"
#include "thread.h"
#include "VexaSDK.h"
#include "worker_target.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class CMicrophone {
public:
    enum State { kStart = 0, kStop = 1, kReconnect = 2, kExit = 3, kIdle = 4, kStreaming = 5 };
    static constexpr int kBackoffStepMs = 5000;
    static constexpr int kBackoffMaxMs = 30000;

    struct Env {
        CaptureFactory makeCapture;
        // The codec query's answer ("" on failure); the CGI client by default.
        std::function<std::string(const CgiRequest &)> queryCodec;
        std::function<void(std::uint32_t)> sleep; // the system's by default
        CameraSocket::Resolver resolve = vexa::net::ResolveHost;
    };

    explicit CMicrophone(Env env);
    ~CMicrophone();
    CMicrophone(const CMicrophone &) = delete;
    CMicrophone &operator=(const CMicrophone &) = delete;

    bool StartThread();
    void Start(const CgiRequest &target);
    void Stop() { state_.store(kStop); }
    void Reconnect(const CgiRequest &target);
    void Exit() { state_.store(kExit); }
    void SetCodec(int codec) { codec_.store(codec); }
    void SetVolume(int volume) { volume_.store(volume); }

    int StateNow() const { return state_.load(); }
    int Codec() const { return codec_.load(); }
    int BackoffMs() const { return backoff_.load(); }

private:
    void ThreadProcess();
    bool StateStep();
    bool ProcessStart();
    bool CheckCodec(const CgiRequest &target);
    void SendBlock(std::vector<std::uint8_t> &block);
    void Close();
    bool StopPending() const;

    Env env_;
    std::atomic<int> exit_{0};
    std::atomic<int> state_{kIdle};
    std::atomic<int> backoff_{kBackoffStepMs};
    std::atomic<int> codec_{SDK_CODEC_G711U};
    std::atomic<int> volume_{100};

    WorkerTarget target_;
    TalkConnection connection_;
    std::unique_ptr<CaptureSource> capture_;

    vexa::RecursiveLock listLock_; // the captured blocks, filled on the device's thread
    std::deque<std::vector<std::uint8_t>> captured_;

    vexa::WorkerThread thread_;
};
