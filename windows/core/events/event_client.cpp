/*
 * Keeps a connection to a camera's event stream on its own thread and reports the events that
 * arrive. Other threads only store a target and a state; the thread acts on them in StateStep,
 * which connects, closes, waits or lets ThreadProcess receive. Received text goes to Report, which
 * calls the callback table and, when a rule matches, the record trigger. A lost connection passes
 * through kReconnect back to kStart.
 */
#include "event_client.h"

#include "cgi_client.h"
#include "event_request.h"
#include "sdk_log.h"
#include "system.h"
#include "worker_state.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

using namespace vexa::net;

CEventClient::CEventClient(CallbackTable *callbacks, std::function<void()> recordTrigger,
                           CameraSocket::Resolver resolve)
    : callbacks_(callbacks), recordTrigger_(std::move(recordTrigger)), resolve_(std::move(resolve))
{
}

CEventClient::~CEventClient()
{
    // The thread works on this object, so it has to finish before the members are destroyed.
    state_.store(kExit);
    thread_.Wait(0xFFFFFFFFu); // every wait of the thread is bounded
}

bool CEventClient::StartThread()
{
    return thread_.Start([this] { ThreadProcess(); });
}

void CEventClient::Start(const CgiRequest &target)
{
    // The target is stored before the state, so the thread finds the new target once it sees
    // kStart.
    target_.Set(target);
    state_.store(kStart);
}

void CEventClient::Reconnect(const CgiRequest &target)
{
    target_.Set(target);
    state_.store(kReconnect);
}

void CEventClient::SetEventRecordRule(int type, int enable, int number, int subNumber)
{
    std::lock_guard<vexa::RecursiveLock> hold(ruleLock_);
    rules_.Set(type, enable, number, subNumber);
}

void CEventClient::ClearEventRecordRules()
{
    std::lock_guard<vexa::RecursiveLock> hold(ruleLock_);
    rules_.Clear();
}

// Only a stop or an exit cuts a wait short; a start or reconnect request does not.
bool CEventClient::StopPending() const
{
    int state = state_.load();
    return state == kStop || state == kExit;
}

// Sleeps in steps of one second, so a stop is noticed within about a second.
void CEventClient::PauseSeconds(int seconds)
{
    for (int i = 0; i < seconds && !StopPending(); ++i)
        vexa::sleep_ms(1000);
}

void CEventClient::ThreadProcess()
{
    while (exit_.load() == 0) {
        // False means the state needed handling and must be looked at again; only kListening goes
        // on to receive.
        if (!StateStep())
            continue;
        int got = Receive();
        if (got < 0) {
            // Only the listening state turns into a reconnect; a stop or exit stays.
            advance_state(state_, kListening, kReconnect);
        } else if (got > 0) {
            Report(answer_);
        }
    }
}

bool CEventClient::StateStep()
{
    switch (state_.load()) {
    case kStart: {
        socket_.Close();
        if (SendRequest()) {
            // The callback runs only if this thread made the change, so a stop requested during
            // the connection is neither overwritten nor reported as a start.
            if (advance_state(state_, kStart, kListening) && callbacks_ != nullptr)
                callbacks_->Event(0, nullptr);
            return false;
        }
        socket_.Close();
        std::minstd_rand random(static_cast<unsigned>(std::time(nullptr)));
        std::size_t threadId = std::hash<std::thread::id>()(std::this_thread::get_id());
        // The thread id and the time spread the retries of several clients. With a setting of 30
        // the pause is 0 to 29 seconds; the setting must not be zero, as it is a divisor.
        PauseSeconds(static_cast<int>((threadId + random()) % static_cast<unsigned>(retryPauseSeconds_.load())));
        return false;
    }
    case kStop: {
        socket_.Close();
        advance_state(state_, kStop, kIdle); // an exit or start asked meanwhile stays
        return false;
    }
    case kReconnect: {
        socket_.Close();
        if (advance_state(state_, kReconnect, kStart) && callbacks_ != nullptr)
            callbacks_->Event(1, nullptr);
        return false;
    }
    case kExit:
        socket_.Close();
        exit_.store(1);
        return false;
    case kIdle:
        // Idle for 100 ms, looking at the state every 10 ms so a start or exit is taken at once.
        for (int slice = 0; slice < 10 && state_.load() == kIdle; ++slice)
            vexa::sleep_ms(10);
        return false;
    case kListening: return true;
    default: vexa::sleep_ms(100); return false;
    }
}

// Asks without credentials first. A challenge is answered on a new connection with a digest built
// from answer_, before the next Receive replaces it. A second without data counts as failure here.
bool CEventClient::SendRequest()
{
    CgiRequest target = target_.Get();
    std::string head = event_get_head(target.host);
    if (!socket_.Connect(resolve_, target, kWaitMs) || !socket_.SendAll(head.data(), head.size(), kWaitMs) ||
        Receive() <= 0)
        return false;
    if (event_answer_kind(answer_) == EventAnswer::Challenge) {
        std::string withDigest = event_get_head_with_digest(target.host, target, answer_, kCgiClientNonce);
        if (withDigest.empty() || !socket_.Connect(resolve_, target, kWaitMs) ||
            !socket_.SendAll(withDigest.data(), withDigest.size(), kWaitMs) || Receive() <= 0)
            return false;
    }
    // Trigger lines that came with the answer are not read: their states are not known yet.
    return event_answer_kind(answer_) == EventAnswer::Listening;
}

// Returns 1 with new text in answer_, 0 when nothing came within a second, and -1 on an error, a
// stop or the time limit. Each read replaces the previous text.
int CEventClient::Receive()
{
    std::uint32_t start = vexa::tick_count_ms();
    while (vexa::tick_count_ms() - start < static_cast<std::uint32_t>(kReceiveLimitMs) && !StopPending()) {
        int ready = WaitSocket(socket_.get(), true, false, 1000);
        if (ready == 0)
            return 0;
        if (ready < 0)
            return -1;
        char buffer[1024];
        long n = ReceiveSome(socket_.get(), buffer, sizeof buffer - 1);
        if (n > 0) {
            answer_.assign(buffer, static_cast<std::size_t>(n));
            return 1;
        }
        if (n != kWouldBlock && n != 0)
            return -1;
        vexa::sleep_ms(n == 0 ? 100 : 1); // closed: keep trying until the limit, in small steps
    }
    return -1;
}

void CEventClient::Report(const std::string &block)
{
    for (const SDK_EventInfo &event : parse_event_block(block, states_)) {
        if (callbacks_ != nullptr)
            callbacks_->Event(event.type, &event);
        bool record;
        {
            // The lock covers only the rule lookup, so the record trigger runs without holding it
            // and other threads can change rules meanwhile.
            std::lock_guard<vexa::RecursiveLock> hold(ruleLock_);
            record = rules_.Matches(event);
        }
        if (record && recordTrigger_)
            recordTrigger_();
    }
}
