/*
 * Runs talk-back on one worker thread: the capture device's thread queues recorded blocks, and the
 * worker scales, encodes and sends them to the camera. Start and Reconnect just set the target and
 * the state; StateStep acts on that state, opening and closing device and connection, and lets
 * ThreadProcess send only while streaming. A failed start or send leads to kReconnect, which
 * retries with growing waits. listLock_ guards the queue the two threads share.
 */
#include "microphone.h"

#include "cgi_client.h"
#include "g711.h"
#include "sdk_log.h"
#include "system.h"
#include "talk_request.h"
#include "worker_state.h"

#include <algorithm>
#include <ctime>
#include <mutex>

// connection_ takes the resolver from env_ because the parameter has been moved from by then; env_
// therefore has to be declared before connection_.
CMicrophone::CMicrophone(Env env) : env_(std::move(env)), connection_(env_.resolve)
{
    if (!env_.sleep)
        env_.sleep = vexa::sleep_ms;
    if (!env_.queryCodec)
        env_.queryCodec = [resolve = env_.resolve](const CgiRequest &target) {
            CgiRequest request = target;
            request.uri = kTalkCodecUri;
            std::string answer;
            CCgiClient(resolve).Get(request, answer);
            return answer;
        };
    if (!env_.makeCapture)
        env_.makeCapture = [] { return std::make_unique<SineCapture>(); };
}

CMicrophone::~CMicrophone()
{
    // On kExit the worker closes device and connection itself and ends its loop; the Close below
    // comes after the wait, so the two do not overlap.
    state_.store(kExit);
    thread_.Wait(0xFFFFFFFFu); // every wait of the thread is bounded
    Close();
}

bool CMicrophone::StartThread()
{
    return thread_.Start([this] { ThreadProcess(); });
}

void CMicrophone::Start(const CgiRequest &target)
{
    // The target goes in before the state, so a worker that sees kStart reads the new one.
    target_.Set(target);
    state_.store(kStart);
}

void CMicrophone::Reconnect(const CgiRequest &target)
{
    target_.Set(target);
    state_.store(kReconnect);
}

bool CMicrophone::StopPending() const
{
    int state = state_.load();
    return state == kStop || state == kExit;
}

void CMicrophone::ThreadProcess()
{
    while (exit_.load() == 0) {
        if (!StateStep())
            continue;
        std::vector<std::uint8_t> block;
        {
            // Only taking the block out is locked; held through the send, the lock would stall the
            // device's thread in its callback.
            std::lock_guard<vexa::RecursiveLock> hold(listLock_);
            if (!captured_.empty()) {
                block = std::move(captured_.front());
                captured_.pop_front();
            }
        }
        if (block.empty()) {
            env_.sleep(10);
            continue;
        }
        if (capture_)
            capture_->Recycle();
        SendBlock(block);
    }
}

void CMicrophone::SendBlock(std::vector<std::uint8_t> &block)
{
    std::size_t samples = block.size() / 2;
    std::vector<std::int16_t> pcm(samples);
    for (std::size_t i = 0; i < samples; ++i)
        pcm[i] = static_cast<std::int16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    talk_apply_volume(pcm, volume_.load());
    for (std::size_t i = 0; i < samples; ++i) {
        auto bits = static_cast<std::uint16_t>(pcm[i]);
        block[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
        block[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    talk_encode_block(codec_.load(), block);
    if (!connection_.Send(block.data(), block.size())) {
        // The rest of the block is dropped; a stop or exit asked meanwhile stays.
        if (advance_state(state_, kStreaming, kReconnect)) {
            sdk_log(1, "CMicrophone::ThreadProcess(): Reconnect! \n");
            env_.sleep(1000);
        }
        return;
    }
    connection_.DropAnswer();
}

bool CMicrophone::StateStep()
{
    switch (state_.load()) {
    case kStart: {
        backoff_.store(kBackoffStepMs);
        bool started = ProcessStart();
        // Moves on only from kStart, so a stop asked while ProcessStart ran is kept.
        advance_state(state_, kStart, started ? kStreaming : kReconnect);
        return false;
    }
    case kStop: {
        Close();
        // An exit or a new start asked while the device closed stays for the next step.
        advance_state(state_, kStop, kIdle);
        return false;
    }
    case kReconnect: {
        Close();
        if (ProcessStart()) {
            advance_state(state_, kReconnect, kStreaming);
            backoff_.store(kBackoffStepMs);
            return false;
        }
        int waited = 0;
        // One-second steps let a stop or exit cut the wait short; otherwise the state is still
        // kReconnect and the next step tries again.
        while (waited < backoff_.load() && !StopPending()) {
            env_.sleep(1000);
            waited += 1000;
        }
        backoff_.store(std::min(backoff_.load() + kBackoffStepMs, kBackoffMaxMs));
        return false;
    }
    case kExit:
        Close();
        exit_.store(1);
        return false;
    case kStreaming: return true;
    default:
        // Idle for 100 ms, looking at the state every 10 ms so a start or exit is taken at once.
        for (int slice = 0; slice < 10 && state_.load() == kIdle; ++slice)
            env_.sleep(10);
        return false;
    }
}

bool CMicrophone::CheckCodec(const CgiRequest &target)
{
    std::string answer = env_.queryCodec(target);
    // Without an answer the start fails and codec_ keeps its earlier value.
    if (answer.empty())
        return false;
    codec_.store(talk_codec_from_answer(answer));
    return true;
}

bool CMicrophone::ProcessStart()
{
    Close();
    CgiRequest target = target_.Get();
    if (!CheckCodec(target)) {
        sdk_log(2, "CMicrophone::ProcessStart(): CheckCodec Fail! ");
        return false;
    }
    if (!connection_.Open(target, static_cast<unsigned long>(std::time(nullptr)))) {
        Close();
        sdk_log(2, "CMicrophone::ProcessStart(): SendRequest Fail! ");
        return false;
    }
    // The device opens last, so no block is queued before codec and connection are ready.
    capture_ = env_.makeCapture();
    bool started = capture_ && capture_->Open([this](const std::uint8_t *data, std::size_t size) {
        std::lock_guard<vexa::RecursiveLock> hold(listLock_);
        captured_.emplace_back(data, data + size);
    });
    if (!started) {
        Close();
        sdk_log(2, "CMicrophone::ProcessStart(): WaveInStart Fail! ");
        return false;
    }
    return true;
}

void CMicrophone::Close()
{
    // The device stops before the queue is cleared, or a late callback could leave an old block
    // for the next connection. The lock is taken only afterwards: a callback waiting for it would
    // keep the device's Close from returning.
    if (capture_) {
        capture_->Close();
        capture_.reset();
    }
    connection_.Close();
    std::lock_guard<vexa::RecursiveLock> hold(listLock_);
    captured_.clear();
}
