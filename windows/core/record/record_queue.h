// The record frame queue: the connection worker pushes into it like into the live queue,
// the recording worker drains it and asks it for the stream's format and how much video
// it holds (the pre-event seconds are kept by its depth).
#pragma once

#include "buffer_queue.h"
#include "live_interfaces.h"
#include "record_host.h"

#include <atomic>

class RecordBufferQueue : public FrameQueueSink, public RecordFrameQueue {
public:
    RecordBufferQueue();
    ~RecordBufferQueue() override;
    RecordBufferQueue(const RecordBufferQueue &) = delete;
    RecordBufferQueue &operator=(const RecordBufferQueue &) = delete;

    // The connection worker's side.
    bool NeedKeyFrame() override { return queue_.needKeyFrame != 0; }
    void SetNeedKeyFrame(bool need) override { queue_.needKeyFrame = need ? 1 : 0; }
    bool SmartPush(const SDK_FrameInfo &frame) override { return queue_.SmartPush(&frame) != 0; }
    void SetStreamCodecs(int video, int audio) override;

    // The recording worker's side.
    bool TakeFrame(SDK_FrameInfo &frame, std::vector<std::uint8_t> &buffer) override;
    Format StreamFormat() override;
    std::uint32_t BufferedSpanMs() override;
    void DeleteAllBuffer() override { queue_.DeleteAllBuffer(); }

    // Empties the queue (key-frame wait set before and after each kind).
    void Clear();
    // Frames kept per kind: 2 more than the pre-event seconds; the slots are rebuilt at the
    // next frame.
    void SetPreEventSeconds(int preSeconds);
    int Depth() const { return queue_.depth; }

private:
    CBufferQueue queue_;
    SDK_FrameInfo taken_{}; // its buffer is grown by the queue and reused
    std::atomic<int> streamVideo_{SDK_CODEC_NO_VIDEO};
    std::atomic<int> streamAudio_{SDK_CODEC_NO_AUDIO};
    // Of the last frames taken (the worker's thread only).
    int lastVideo_ = SDK_CODEC_NO_VIDEO;
    int lastAudio_ = SDK_CODEC_NO_AUDIO;
    int width_ = 0;
    int height_ = 0;
};
