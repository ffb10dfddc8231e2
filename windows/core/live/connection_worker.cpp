/*
 * Runs one camera connection on a worker thread and hands its frames to the registered queues and
 * callbacks. Public calls post commands; Step takes at most one per round and acts on the current
 * state, and PushQueue fetches a frame when Step returns 1. The state stays until another command
 * is taken, which is how connecting and receiving repeat. commandLock_ guards the commands and the
 * pending record, receiverLock_ the receiver pointer, and consumerLock_ the list of queues.
 */
#include "connection_worker.h"

#include "sdk_log.h"

#include <algorithm>

CBufferPool::CBufferPool(CallbackTable &callbacks, ConnectionPeers peers, ReceiverFactory makeReceiver, LiveEnv env)
    : callbacks_(callbacks), peers_(std::move(peers)), makeReceiver_(std::move(makeReceiver)), env_(std::move(env))
{
    // Started in the constructor's body, when the members that Run uses have been initialised.
    thread_.Start([this] { Run(); });
}

CBufferPool::~CBufferPool()
{
    RequestExit();
    thread_.Wait(0xFFFFFFFFu); // every wait of the worker is bounded: nothing is terminated
}

void CBufferPool::Start(const SDK_NetworkInfo &record)
{
    {
        std::lock_guard<std::mutex> hold(commandLock_);
        // Stored before the command is posted, so the worker finds the record when it takes the
        // start. A second call before that overwrites it, and the newest record is used.
        pending_ = record;
    }
    Post(kConnStart);
}

void CBufferPool::Stop()
{
    Post(kConnStop);
    peers_.setLink(0);
}

void CBufferPool::Reconnect(const SDK_NetworkInfo &record)
{
    {
        std::lock_guard<std::mutex> hold(commandLock_);
        pending_ = record;
    }
    Post(kConnReconnect);
}

void CBufferPool::RequestExit()
{
    // Posted before the interrupt, so that a connect attempt that is broken off finds the exit
    // pending and skips its back-off.
    Post(kConnExit);
    std::lock_guard<std::mutex> hold(receiverLock_);
    interrupted_ = true;
    if (receiver_)
        receiver_->Interrupt();
}

void CBufferPool::Post(int command)
{
    // Step changes the state under the same lock, so the posting rule sees a queue and a state
    // that belong together.
    std::lock_guard<std::mutex> hold(commandLock_);
    post_connection_command(commands_, command, state_.load());
}

void CBufferPool::Register(FrameQueueSink *queue)
{
    // The codecs come from the worker's receiver; another thread only reads them here
    // under the receiver lock, which the worker holds while it replaces the receiver.
    int video = SDK_CODEC_NO_VIDEO, audio = SDK_CODEC_NO_AUDIO;
    {
        std::lock_guard<std::mutex> hold(receiverLock_);
        if (receiver_ && state_.load() == kConnReceive)
            receiver_->GetCodecs(&video, &audio);
    }
    std::lock_guard<std::mutex> hold(consumerLock_);
    queue->SetStreamCodecs(video, audio);
    // Registering a queue again refreshes its codecs but adds no second entry, which would deliver
    // each frame twice.
    if (std::find(consumers_.begin(), consumers_.end(), queue) == consumers_.end())
        consumers_.push_back(queue);
}

void CBufferPool::Unregister(FrameQueueSink *queue)
{
    // PushQueue holds this lock while it feeds the queues, so once Unregister returns the worker
    // no longer uses this one.
    std::lock_guard<std::mutex> hold(consumerLock_);
    consumers_.erase(std::remove(consumers_.begin(), consumers_.end(), queue), consumers_.end());
}

void CBufferPool::Run()
{
    while (!exit_.load()) {
        if (Step() == 1)
            PushQueue();
    }
}

void CBufferPool::NewReceiver()
{
    std::unique_ptr<LiveReceiver> old;
    {
        std::lock_guard<std::mutex> hold(receiverLock_);
        // Taken out under the lock but closed outside it, so Register and RequestExit need not
        // wait for Close.
        old = std::move(receiver_);
    }
    if (old)
        old->Close();
    // The old receiver is destroyed before the factory makes the next one, so the two do not
    // overlap.
    old.reset();
    std::unique_ptr<LiveReceiver> fresh = makeReceiver_(network_);
    std::lock_guard<std::mutex> hold(receiverLock_);
    receiver_ = std::move(fresh);
    // RequestExit may have run while there was no receiver to interrupt. Its flag is set under
    // this lock, so the new receiver is interrupted either here or there.
    if (receiver_ && interrupted_.load())
        receiver_->Interrupt();
}

void CBufferPool::DropReceiver()
{
    std::unique_ptr<LiveReceiver> old;
    {
        std::lock_guard<std::mutex> hold(receiverLock_);
        old = std::move(receiver_);
    }
    if (old)
        old->Close();
}

// Gives 0 to 9 seconds: thread id 1234 and random number 7 add up to 1241, whose last digit makes
// 1000 ms.
void CBufferPool::ResetBackoff() { backoff_ = first_backoff_ms(env_.thread_id(), env_.random()); }

bool CBufferPool::CommandPending()
{
    std::lock_guard<std::mutex> hold(commandLock_);
    return !commands_.empty();
}

bool CBufferPool::StopOrExitPending()
{
    std::lock_guard<std::mutex> hold(commandLock_);
    return std::any_of(commands_.begin(), commands_.end(),
                       [](int command) { return command == kConnStop || command == kConnExit; });
}

int CBufferPool::Step()
{
    {
        std::lock_guard<std::mutex> hold(commandLock_);
        if (!commands_.empty()) {
            int command = commands_.front();
            commands_.pop_front();
            state_ = command;
            // The record changes only with these two commands, so repeated connects keep using the
            // one their receiver was made from.
            if (command == kConnStart || command == kConnReconnect)
                network_ = pending_;
        }
    }
    switch (state_.load()) {
    case kConnStart:
        callbacks_.Status(SDK_STATUS_CONNECT_START);
        peers_.setLink(1);
        peers_.repaintAll();
        ResetBackoff();
        NewReceiver();
        // Dropped if a stop, exit or other control command is already waiting; that command then
        // comes next.
        Post(kConnConnect);
        return 0;
    case kConnStop:
        callbacks_.Status(SDK_STATUS_CONNECT_STOP);
        peers_.setLink(0);
        ResetBackoff();
        DropReceiver();
        // If a start is already waiting it runs first, and its connect queues behind this idle.
        // The idle state sees that connect pending and gives way without sleeping.
        Post(kConnIdle);
        return 0;
    case kConnExit:
        callbacks_.Status(SDK_STATUS_CONNECT_EXIT);
        DropReceiver();
        // Ends Run's loop after this round; returning 0 keeps PushQueue from running without a
        // receiver.
        exit_ = true;
        return 0;
    case kConnConnect:
        return ConnectStep() ? 1 : 0;
    case kConnReconnect:
        callbacks_.Status(SDK_STATUS_CONNECTING);
        DropReceiver();
        peers_.setLink(1);
        peers_.repaintAll();
        NewReceiver();
        ResetBackoff();
        env_.sleep(100);
        Post(kConnConnect);
        return 0;
    case kConnIdle:
        // 100 ms in short steps, so a command (exit above all) is taken at once.
        for (int step = 0; step < 10 && !CommandPending(); ++step)
            env_.sleep(10);
        return 0;
    // This is the receiving state: every round asks for one more frame.
    default:
        return 1;
    }
}

bool CBufferPool::ConnectStep()
{
    callbacks_.Status(SDK_STATUS_CONNECTING);
    peers_.setLink(1);
    peers_.repaintAll();
    LiveReceiver *receiver = nullptr;
    {
        std::lock_guard<std::mutex> hold(receiverLock_);
        receiver = receiver_.get(); // replaced only by this thread
    }
    // Pending stops are checked first, so no new connection is begun when it would be dropped at
    // once.
    if (receiver != nullptr && !StopOrExitPending() && receiver->Connect() != 0) {
        peers_.setLink(3);
        Post(kConnReceive);
        // After a later loss, the first failed attempt waits 5 s instead of the random start
        // value.
        backoff_ = kBackoffAfterSuccessMs;
        int video = SDK_CODEC_NO_VIDEO, audio = SDK_CODEC_NO_AUDIO;
        // The queues learn the codecs before PushQueue delivers the first frame of this
        // connection.
        receiver->GetCodecs(&video, &audio);
        std::lock_guard<std::mutex> hold(consumerLock_);
        for (FrameQueueSink *queue : consumers_)
            queue->SetStreamCodecs(video, audio);
        return true;
    }
    env_.sleep(100);
    peers_.setLink(2);
    peers_.repaintAll();
    // The back-off in short steps, so a stop or exit is obeyed at once.
    for (int waited = 0; waited < backoff_.load(); waited += static_cast<int>(kWaitStepMs)) {
        if (StopOrExitPending())
            return false;
        env_.sleep(kWaitStepMs);
    }
    if (StopOrExitPending())
        return false;
    // Each failure adds 0 to 4 s up to the cap: 28000 plus 4000 becomes 30000. The state is still
    // connect, so the next round tries again.
    backoff_ = grown_backoff_ms(backoff_.load(), env_.thread_id(), env_.random());
    return false;
}

void CBufferPool::PushQueue()
{
    LiveReceiver *receiver = receiver_.get(); // this thread is the only one that replaces it
    if (receiver == nullptr)
        return;
    SDK_FrameInfo frame{};
    int got = receiver->GetFrame(&frame);
    // The receiver is closed but kept, and the posted connect uses the same object again. Zero,
    // below, means no frame this time and leaves the connection as it is.
    if (got < 0) {
        peers_.setLink(2);
        receiver->Close();
        Post(kConnConnect);
        callbacks_.Status(SDK_STATUS_RECEIVE_FAILED);
        return;
    }
    if (got == 0)
        return;
    {
        std::lock_guard<std::mutex> hold(consumerLock_);
        for (FrameQueueSink *queue : consumers_) {
            // A queue that missed a video frame takes no more video until a key frame, because the
            // frames between build on the lost one. Audio does not depend on it and goes through.
            if (!queue->NeedKeyFrame() || !frame.isVideo) {
                if (!queue->SmartPush(frame) && frame.isVideo)
                    queue->SetNeedKeyFrame(true);
            } else if (frame.isKeyFrame) {
                // Cleared before the push and set again if the push fails, so the queue then waits
                // for the next key frame.
                queue->SetNeedKeyFrame(false);
                if (!queue->SmartPush(frame))
                    queue->SetNeedKeyFrame(true);
            } else {
                sdk_log(0, "CBufferPool::PushQueue: Drop Frame and Need I Frame, bKeyframe=%d, dwTimeStamp=%ld",
                        frame.isKeyFrame, static_cast<long>(frame.timeStamp));
            }
        }
    }
    // Reports the media format at the first ready frame and after each change of codec or size.
    // The last values are updated only once the text could be read, so a failed read is tried
    // again with the next frame.
    if (receiver->IsMediaInfoReady() &&
        (frame.video.fourcc != lastFourcc_ || frame.audio.formatTag != lastFormatTag_ ||
         frame.video.height != lastHeight_ || frame.video.width != lastWidth_)) {
        // The whole text the receiver holds (up to 1023 characters), not a cut copy.
        char config[kConfigTextBytes] = {};
        if (receiver->GetConfigText(config, sizeof config) != 0) {
            config[sizeof config - 1] = '\0';
            lastFourcc_ = frame.video.fourcc;
            lastFormatTag_ = frame.audio.formatTag;
            lastHeight_ = frame.video.height;
            lastWidth_ = frame.video.width;
            callbacks_.MediaInfo(frame.video, frame.audio, config);
        }
    }
    // Called after consumerLock_ is released, so the callback does not hold up Register or
    // Unregister. The pointer refers to a local variable that ends with this call.
    if (frame.isVideo)
        callbacks_.Invoke<SDK_VideoFrameCallback>(SDK_CB_VIDEO_FRAME, static_cast<const SDK_FrameInfo *>(&frame));
    else
        callbacks_.Invoke<SDK_AudioFrameCallback>(SDK_CB_AUDIO_FRAME, static_cast<const SDK_FrameInfo *>(&frame));
}
