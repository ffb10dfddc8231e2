// The stream receiver and frame queue of the SDK behind the live view's interfaces.
#pragma once

#include "buffer_queue.h"
#include "live_interfaces.h"

// A CStreamReceiver built from its own copy of the handle's record (the receiver keeps a
// pointer to it).
std::unique_ptr<LiveReceiver> make_stream_receiver(const SDK_NetworkInfo &record);

class BufferQueueSink : public LiveFrameQueue {
public:
    BufferQueueSink();
    ~BufferQueueSink() override;
    bool NeedKeyFrame() override { return queue_.needKeyFrame != 0; }
    void SetNeedKeyFrame(bool need) override { queue_.needKeyFrame = need ? 1 : 0; }
    bool SmartPush(const SDK_FrameInfo &frame) override { return queue_.SmartPush(&frame) != 0; }
    void SetStreamCodecs(int video, int audio) override
    {
        queue_.streamVideoCodec = video;
        queue_.streamAudioCodec = audio;
    }
    bool Pop(SDK_FrameInfo &out, std::vector<std::uint8_t> &buffer) override;
    int QueuedVideo() override { return queue_.VideoCount(); }
    void Clear() override;
    void DeleteAllBuffer() override { queue_.DeleteAllBuffer(); }
    void SetKeyFramesOnly(bool on) override { queue_.keyFramesOnly = on ? 1 : 0; }

private:
    CBufferQueue queue_;
    SDK_FrameInfo taken_{}; // its buffer is grown by the queue and reused
};
