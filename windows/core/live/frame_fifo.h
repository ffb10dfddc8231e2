// A plain bounded frame queue: copies of frames, oldest first. The live view uses it where
// no slot-pool queue is given (tests, and the library until the stream's own queue is
// wired in); a full queue refuses the frame, so the pusher waits for a key frame.
#pragma once

#include "live_interfaces.h"

#include <deque>
#include <mutex>
#include <vector>

// Keeps each frame as its record plus an owned copy of its bytes, because the receiver's data is
// valid only until its next call. One mutex covers the deque, the key-frame flag and the codec
// numbers, so the connection worker can push while the live thread pops. The flag is only stored
// here, for the pusher to act on: it starts set, and Clear sets it again because the frames that
// follow have lost their predecessors.
class FrameFifo : public LiveFrameQueue {
public:
    explicit FrameFifo(std::size_t capacity = 60) : capacity_(capacity) {}

    bool NeedKeyFrame() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return needKey_;
    }
    void SetNeedKeyFrame(bool need) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        needKey_ = need;
    }
    bool SmartPush(const SDK_FrameInfo &frame) override
    {
        // A null buffer passes only with length 0, where the copy is built from an empty range; a
        // negative length would give a reversed one.
        if (frame.lLen < 0 || (frame.lLen > 0 && frame.pBuf == nullptr))
            return false;
        std::lock_guard<std::mutex> hold(lock_);
        // With the default capacity the 61st frame is refused until a Pop makes room; nothing
        // already queued is dropped.
        if (frames_.size() >= capacity_)
            return false;
        Entry entry{frame, std::vector<std::uint8_t>(frame.pBuf, frame.pBuf + frame.lLen)};
        frames_.push_back(std::move(entry));
        return true;
    }
    void SetStreamCodecs(int video, int audio) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        videoCodec_ = video;
        audioCodec_ = audio;
    }
    bool Pop(SDK_FrameInfo &out, std::vector<std::uint8_t> &buffer) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (frames_.empty())
            return false;
        Entry &entry = frames_.front();
        if (buffer.size() < entry.bytes.size())
            buffer.resize(entry.bytes.size());
        std::copy(entry.bytes.begin(), entry.bytes.end(), buffer.begin());
        out = entry.frame;
        // The copied record still holds the producer's pointer. It is replaced after the resize,
        // which may move the buffer.
        out.pBuf = buffer.data();
        frames_.pop_front();
        return true;
    }
    int QueuedVideo() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        int count = 0;
        for (const Entry &entry : frames_)
            count += entry.frame.isVideo ? 1 : 0;
        return count;
    }
    void Clear() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        needKey_ = true;
        frames_.clear();
    }
    void DeleteAllBuffer() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        frames_.clear();
        frames_.shrink_to_fit();
    }
    int VideoCodec()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return videoCodec_;
    }

private:
    struct Entry {
        SDK_FrameInfo frame;
        std::vector<std::uint8_t> bytes;
    };
    std::mutex lock_;
    std::size_t capacity_;
    std::deque<Entry> frames_;
    bool needKey_ = true;
    int videoCodec_ = SDK_CODEC_NO_VIDEO;
    int audioCodec_ = SDK_CODEC_NO_AUDIO;
};
