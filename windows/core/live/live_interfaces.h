// What the live-view workers drive: the stream receiver the connection worker owns, and
// the frame queues between the connection worker and the live and recording workers.
#pragma once

#include "VexaSDK.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>
#include <cstdint>

// One camera stream. Used by the connection worker's thread only, except Interrupt.
class LiveReceiver {
public:
    virtual ~LiveReceiver() = default;
    virtual int Connect() = 0; // non-zero when connected and playing
    virtual void Close() = 0;
    // < 0 the stream failed; 0 no complete frame yet; > 0 `out` holds a frame whose data
    // stays valid until the next call.
    virtual int GetFrame(SDK_FrameInfo *out) = 0;
    virtual int IsMediaInfoReady() = 0;
    // The stream's configuration text, NUL-terminated within `size` bytes; non-zero on success.
    virtual int GetConfigText(char *text, std::size_t size) = 0;
    virtual void GetCodecs(int *video, int *audio) = 0;
    // From another thread: makes a Connect or GetFrame in progress return soon (the
    // receiver's socket is closed under it). Close still follows on the worker's thread.
    virtual void Interrupt() {}
};

using ReceiverFactory = std::function<std::unique_ptr<LiveReceiver>(const SDK_NetworkInfo &)>;

// The connection worker's side of a frame queue.
class FrameQueueSink {
public:
    virtual ~FrameQueueSink() = default;
    virtual bool NeedKeyFrame() = 0;
    virtual void SetNeedKeyFrame(bool need) = 0;
    virtual bool SmartPush(const SDK_FrameInfo &frame) = 0; // false: the queue cannot take it
    virtual void SetStreamCodecs(int video, int audio) = 0;
};

// The live worker's side of its frame queue.
class LiveFrameQueue : public FrameQueueSink {
public:
    // The oldest frame into `out` (its buffer grows as needed); false when empty.
    virtual bool Pop(SDK_FrameInfo &out, std::vector<std::uint8_t> &buffer) = 0; // out.pBuf points into buffer
    virtual int QueuedVideo() = 0;
    // Empties the queue, key-frame wait set before and after.
    virtual void Clear() = 0;
    // Releases the queue's memory; it is rebuilt at the next frame.
    virtual void DeleteAllBuffer() = 0;
    virtual void SetKeyFramesOnly(bool) {}
};
