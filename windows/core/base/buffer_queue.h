// A frame queue between the connection worker (pushes) and one consumer (pops): a fixed
// pool of key-frame, delta-frame and audio slots sized from the codec and a depth, and an
// index list that keeps the frames in arrival order. A full group drops its oldest frames
// (for video the oldest run from a key frame to the next), so the consumer always resumes
// at a key frame. Slot buffers grow to the largest frame seen, with headroom, and are
// reused; nothing is allocated in the steady state.
//
// Lock order: push lock, pop lock, order lock, a slot's lock.
#pragma once

#include "recursive_lock.h"
#include "VexaSDK.h"

#include <cstdint>
#include <memory>
#include <vector>

struct FrameSlot {
    vexa::RecursiveLock lock;
    int inUse = 0;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::int32_t length = 0;
    std::int32_t isVideo = 0;
    std::int32_t codec = 0;
    std::int32_t isKeyFrame = 0;
    std::uint32_t timeStamp = 0;
    SDK_VideoInfo video{};
    SDK_AudioInfo audio{};
};

class CBufferQueue {
public:
    CBufferQueue();
    virtual ~CBufferQueue();
    CBufferQueue(const CBufferQueue &) = delete;
    CBufferQueue &operator=(const CBufferQueue &) = delete;

    // 1 stored (or skipped as a delta frame while only key frames are wanted), 0 refused.
    int SmartPush(const SDK_FrameInfo *frame);
    // 1 when the oldest frame was taken out into `out`, whose buffer (pBuf) this grows:
    // the consumer frees it with FreeDestBuffer. 0 when the queue is empty.
    int CheckDestBuffer(SDK_FrameInfo *out);
    static void FreeDestBuffer(SDK_FrameInfo *out);

    // Queued video frames.
    int VideoCount();
    // Milliseconds between the oldest and the newest queued video frame (90 kHz stamps).
    int BufferedSpan();
    // Drops every queued frame, freeing the slots of one kind.
    void Clear(bool video);
    // Drops every frame and slot; the next frame builds the slots again.
    void DeleteAllBuffer();

    // Slot counts and sizes, for callers that report them and for tests.
    int KeySlots() const { return keySlots_; }
    int DeltaSlots() const { return deltaSlots_; }
    int AudioSlots() const { return audioSlots_; }
    int KeySlotSize() const { return keySlotSize_; }
    int DeltaSlotSize() const { return deltaSlotSize_; }
    int AudioSlotSize() const { return audioSlotSize_; }

    int depth = 3;
    int dropAllowed = 1;
    int keyFramesOnly = 0;
    int rebuild = 0;
    int streamVideoCodec = SDK_CODEC_NO_VIDEO;
    int streamAudioCodec = SDK_CODEC_NO_AUDIO;
    void *handle = nullptr;
    int needKeyFrame = 1; // kept by the connection worker

private:
    enum Group { kKey, kDelta, kAudio };
    void InitBuffer(int codec);
    void FreeSlots(); // under the pop lock
    void ResizeFrame(Group group, int size);
    int FindFreeSlot(Group group);
    void DropOldest(bool video); // under the order lock
    void Unlink(int index);      // under the order lock
    void Append(int index);      // under the order lock
    void FreeSlot(int index);
    int GroupStart(Group group) const;
    int GroupCount(Group group) const;

    vexa::RecursiveLock orderLock_, popLock_, pushLock_;
    std::unique_ptr<FrameSlot[]> slots_;
    std::vector<int> next_, prev_;
    int head_ = -1, tail_ = -1;
    int slotCodec_ = SDK_CODEC_NO_VIDEO;
    int audioCodec_ = SDK_CODEC_NO_AUDIO;
    int width_ = 0, height_ = 0;
    int keySlotSize_ = 0, deltaSlotSize_ = 0, audioSlotSize_ = 0;
    int keySlots_ = 0, deltaSlots_ = 0, audioSlots_ = 0;
    int popBufferSize_ = 0;
};
