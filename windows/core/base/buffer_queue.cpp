/*
 * Copies frames into reusable slots and hands them out in arrival order. SmartPush picks a free
 * slot from the frame's group, fills it and appends its index to a doubly linked list held in
 * next_ and prev_; CheckDestBuffer unlinks the head, copies the slot out and marks it free. A slot
 * is therefore tracked twice, by inUse and by its place in the list, and code that drops frames
 * must update both. The push lock keeps producers apart, while the pop lock keeps the slot array
 * from being replaced or resized under a consumer.
 */
#include "buffer_queue.h"

#include "sdk_log.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Headroom is added to the frame that forces a resize: a 20000-byte key frame gives key slots of
// 25000 bytes, so later key frames up to that size need no new allocation.
constexpr int kKeyHeadroom = 5000;
constexpr int kDeltaHeadroom = 1000;
constexpr int kAudioHeadroom = 200;
constexpr int kSlotSpare = 10;
constexpr int kPopHeadroom = 5000;

} // namespace

CBufferQueue::CBufferQueue() = default;

CBufferQueue::~CBufferQueue() { DeleteAllBuffer(); }

// The groups lie one after another in slots_: key, delta, audio. For H.264 with depth 3 they start
// at 0, 3 and 90.
int CBufferQueue::GroupStart(Group group) const
{
    return group == kKey ? 0 : group == kDelta ? keySlots_ : keySlots_ + deltaSlots_;
}

int CBufferQueue::GroupCount(Group group) const
{
    return group == kKey ? keySlots_ : group == kDelta ? deltaSlots_ : audioSlots_;
}

// The caller holds the pop lock. The slot sizes must go back to 0 along with the slots: new slots
// have no buffer, and SmartPush allocates one only when the recorded size is below the frame's
// length.
void CBufferQueue::FreeSlots()
{
    {
        std::lock_guard order(orderLock_);
        head_ = tail_ = -1;
    }
    slots_.reset();
    next_.clear();
    prev_.clear();
    keySlotSize_ = deltaSlotSize_ = audioSlotSize_ = 0;
    keySlots_ = deltaSlots_ = audioSlots_ = 0;
}

// Drops all queued frames and builds an empty pool. H.264 and MPEG-4 with depth 3 get 3 key, 87
// delta and 90 audio slots, 180 in all; any other codec gets 90 key, no delta and 90 audio slots.
void CBufferQueue::InitBuffer(int codec)
{
    std::lock_guard pop(popLock_);
    FreeSlots();
    bool predicted = codec == SDK_CODEC_H264 || codec == SDK_CODEC_MPEG4;
    keySlots_ = predicted ? depth : 30 * depth;
    deltaSlots_ = predicted ? 29 * depth : 0;
    audioSlots_ = 30 * depth;
    int total = keySlots_ + deltaSlots_ + audioSlots_;
    slots_ = std::make_unique<FrameSlot[]>(static_cast<std::size_t>(total));
    next_.assign(static_cast<std::size_t>(total), -1);
    prev_.assign(static_cast<std::size_t>(total), -1);
    sdk_log(1, "CBufferQueue::SmartPush: InitBuffer Stop = %d", total);
}

// Gives every slot of the group a larger buffer, including slots that hold queued frames, whose
// bytes are carried over so that they can still be popped. The group's size is updated last
// because the copy is bounded by the old one.
void CBufferQueue::ResizeFrame(Group group, int size)
{
    sdk_log(1, "CBufferQueue::SmartPush: ResizeFrame = %ld", static_cast<long>(size));
    std::lock_guard pop(popLock_);
    int oldSize = group == kKey ? keySlotSize_ : group == kDelta ? deltaSlotSize_ : audioSlotSize_;
    int start = GroupStart(group);
    for (int i = start; i < start + GroupCount(group); ++i) {
        FrameSlot &slot = slots_[i];
        std::lock_guard guard(slot.lock);
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(size) + kSlotSpare]);
        if (slot.inUse && slot.buffer != nullptr)
            std::memcpy(grown.get(), slot.buffer.get(), static_cast<std::size_t>(std::min(slot.length, oldSize)));
        slot.buffer = std::move(grown);
    }
    (group == kKey ? keySlotSize_ : group == kDelta ? deltaSlotSize_ : audioSlotSize_) = size;
}

// The slot is not reserved on return. It stays free because only SmartPush sets inUse, and the
// push lock admits one push at a time.
int CBufferQueue::FindFreeSlot(Group group)
{
    int start = GroupStart(group);
    for (int i = start; i < start + GroupCount(group); ++i) {
        std::lock_guard guard(slots_[i].lock);
        if (slots_[i].inUse == 0)
            return i;
    }
    return -1;
}

void CBufferQueue::Append(int index)
{
    next_[index] = -1;
    prev_[index] = tail_;
    if (tail_ != -1)
        next_[tail_] = index;
    else
        head_ = index;
    tail_ = index;
}

// Clears the links of the removed entry, so a loop that goes on afterwards cannot step from it and
// has to start from head_ again.
void CBufferQueue::Unlink(int index)
{
    if (prev_[index] != -1)
        next_[prev_[index]] = next_[index];
    else
        head_ = next_[index];
    if (next_[index] != -1)
        prev_[next_[index]] = prev_[index];
    else
        tail_ = prev_[index];
    next_[index] = prev_[index] = -1;
}

void CBufferQueue::FreeSlot(int index)
{
    std::lock_guard guard(slots_[index].lock);
    slots_[index].inUse = 0;
}

void CBufferQueue::DropOldest(bool video)
{
    if (!video) {
        for (int i = head_; i != -1; i = next_[i])
            if (!slots_[i].isVideo) {
                Unlink(i);
                FreeSlot(i);
                return;
            }
        return;
    }
    // The oldest key frame and the delta frames up to the next key frame; when the oldest
    // video entry is a delta frame, the delta frames up to the next key frame.
    bool removed = false;
    // With K1 D1 A1 D2 K2 D3 queued, K1, D1 and D2 go and the walk stops at K2, leaving A1 K2 D3.
    // Audio entries are stepped over and keep their place.
    for (int i = head_; i != -1;) {
        const FrameSlot &slot = slots_[i];
        if (!slot.isVideo) {
            i = next_[i];
            continue;
        }
        if (slot.isKeyFrame && removed)
            return;
        Unlink(i);
        FreeSlot(i);
        removed = true;
        i = head_;
    }
}

int CBufferQueue::SmartPush(const SDK_FrameInfo *frame)
{
    std::lock_guard push(pushLock_);
    bool video = frame->isVideo != 0;
    // Only a video frame's codec can size the pool, so audio that comes before the first video
    // frame is refused.
    if (!video && slots_ == nullptr)
        return 0;
    if (video) {
        if (keyFramesOnly && !frame->isKeyFrame)
            return 1;
        width_ = frame->video.width;
        height_ = frame->video.height;
    }
    // A set rebuild flag builds the pool again even for the same codec, which is how a changed
    // depth takes effect. An audio frame may trigger it too and then uses the codec of the last
    // build.
    if ((video && frame->codec != slotCodec_) || rebuild) {
        int codec = video ? frame->codec : slotCodec_;
        InitBuffer(codec);
        slotCodec_ = codec;
        rebuild = 0;
    }
    if (!video)
        audioCodec_ = frame->codec;
    int length = frame->lLen > 0 ? frame->lLen : 0;
    Group group = !video ? kAudio : frame->isKeyFrame ? kKey : kDelta;
    int &size = group == kKey ? keySlotSize_ : group == kDelta ? deltaSlotSize_ : audioSlotSize_;
    if (size < length)
        ResizeFrame(group, length + (group == kKey ? kKeyHeadroom : group == kDelta ? kDeltaHeadroom : kAudioHeadroom));
    int index = FindFreeSlot(group);
    if (index < 0) {
        if (!dropAllowed) {
            sdk_log(1, "CBufferQueue::SmartPush: Full_1( %d )", frame->isVideo);
            return 0;
        }
        {
            std::lock_guard order(orderLock_);
            DropOldest(video);
        }
        index = FindFreeSlot(group);
        // Dropping may not free a slot of the wanted group: if the oldest run is a lone key frame,
        // a full delta group stays full and the new delta frame is refused.
        if (index < 0) {
            sdk_log(1, "CBufferQueue::SmartPush: Full_2( %d )", frame->isVideo);
            return 0;
        }
    }
    {
        FrameSlot &slot = slots_[index];
        std::lock_guard guard(slot.lock);
        if (length > 0)
            std::memcpy(slot.buffer.get(), frame->pBuf, static_cast<std::size_t>(length));
        slot.length = length;
        slot.isVideo = frame->isVideo;
        slot.codec = frame->codec;
        slot.isKeyFrame = frame->isKeyFrame;
        slot.timeStamp = frame->timeStamp;
        slot.video = frame->video;
        slot.audio = frame->audio;
        slot.inUse = 1;
    }
    // The index enters the list only after the slot is filled, so a pop cannot take a half-written
    // frame.
    std::lock_guard order(orderLock_);
    Append(index);
    return 1;
}

int CBufferQueue::CheckDestBuffer(SDK_FrameInfo *out)
{
    std::lock_guard pop(popLock_);
    int index;
    {
        std::lock_guard order(orderLock_);
        if (head_ == -1)
            return 0;
        index = head_;
        Unlink(index);
    }
    FrameSlot &slot = slots_[index];
    std::lock_guard guard(slot.lock);
    out->lLen = slot.length;
    out->isVideo = slot.isVideo;
    out->codec = slot.codec;
    out->isKeyFrame = slot.isKeyFrame;
    out->timeStamp = slot.timeStamp;
    out->video = slot.video;
    out->audio = slot.audio;
    // popBufferSize_ is kept by the queue, not by the record, so the consumer must pass the same
    // buffer on each call, or a null pBuf to get a new one.
    if (popBufferSize_ < slot.length || out->pBuf == nullptr) {
        FreeDestBuffer(out);
        out->pBuf = new std::uint8_t[static_cast<std::size_t>(slot.length) + kPopHeadroom + 10];
        popBufferSize_ = slot.length + kPopHeadroom;
        sdk_log(1, "CBufferQueue::CheckDestBuffer: %ld", static_cast<long>(slot.length));
    }
    if (slot.length > 0)
        std::memcpy(const_cast<std::uint8_t *>(out->pBuf), slot.buffer.get(), static_cast<std::size_t>(slot.length));
    slot.inUse = 0;
    return 1;
}

void CBufferQueue::FreeDestBuffer(SDK_FrameInfo *out)
{
    delete[] out->pBuf;
    out->pBuf = nullptr;
}

int CBufferQueue::VideoCount()
{
    std::lock_guard pop(popLock_);
    int count = 0;
    for (int i = 0; i < keySlots_ + deltaSlots_; ++i) {
        std::lock_guard guard(slots_[i].lock);
        count += slots_[i].inUse;
    }
    return count;
}

// Takes the smallest and largest stamps rather than the first and last entries, so frames queued
// out of stamp order still count.
int CBufferQueue::BufferedSpan()
{
    std::lock_guard pop(popLock_);
    std::lock_guard order(orderLock_);
    bool any = false;
    std::uint32_t smallest = 0, largest = 0;
    for (int i = head_; i != -1; i = next_[i]) {
        if (!slots_[i].isVideo)
            continue;
        std::uint32_t stamp = slots_[i].timeStamp;
        smallest = any ? std::min(smallest, stamp) : stamp;
        largest = any ? std::max(largest, stamp) : stamp;
        any = true;
    }
    if (!any)
        return 0;
    // One 90 kHz tick is about 11.11 microseconds, and dividing by 1000 gives milliseconds: a span
    // of 4000 ticks gives 44.4, returned as 44.
    return static_cast<int>(static_cast<double>(largest - smallest) * 11.11111111111111 / 1000);
}

void CBufferQueue::Clear(bool video)
{
    std::lock_guard pop(popLock_);
    int total = keySlots_ + deltaSlots_ + audioSlots_;
    for (int i = 0; i < total; ++i)
        if ((slots_[i].isVideo != 0) == video)
            FreeSlot(i);
    std::lock_guard order(orderLock_);
    // Entries of the other kind leave the list but keep their slots until the next pop
    // would have taken them: free those too, or they would be lost for good.
    for (int i = head_; i != -1; i = next_[i])
        FreeSlot(i);
    head_ = tail_ = -1;
}

// rebuild has to be set here: slotCodec_ keeps its value, so a next video frame of the same codec
// would otherwise find no slots.
void CBufferQueue::DeleteAllBuffer()
{
    std::lock_guard push(pushLock_);
    std::lock_guard pop(popLock_);
    FreeSlots();
    rebuild = 1;
}
