// The frame queue: slot sizing per codec, the drop rules of a full group, key-frames-only,
// growth that keeps queued frames, the buffered span, and a pushing and a popping thread.
#include "buffer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The info's pBuf points into bytes, so a Frame must outlive each use of its info. Moving a Frame
// keeps the pointer good, because a moved vector hands over its heap block; a copy would still
// point at the original's bytes.
struct Frame {
    std::vector<std::uint8_t> bytes;
    SDK_FrameInfo info{};
};

// A frame whose first byte is `tag` (to tell frames apart after a pop).
Frame make_frame(bool video, int codec, bool key, std::uint8_t tag, std::size_t size = 100, std::uint32_t stamp = 0)
{
    Frame f;
    f.bytes.assign(size, tag);
    f.info.pBuf = f.bytes.data();
    f.info.lLen = static_cast<std::int32_t>(size);
    f.info.isVideo = video ? 1 : 0;
    f.info.codec = codec;
    // The condition groups as (key || !video), so audio is marked as a key frame whatever the
    // caller passes for key.
    f.info.isKeyFrame = key || !video ? 1 : 0;
    f.info.timeStamp = stamp;
    f.info.video.width = 1280;
    f.info.video.height = 720;
    return f;
}

// Callers pass temporaries that die at the end of the statement, so a test that reads the bytes
// after a pop relies on the queue having copied them.
int push(CBufferQueue &queue, const Frame &f) { return queue.SmartPush(&f.info); }

// Pops everything: the tags in order, and whether each was a key frame.
std::vector<std::pair<int, int>> drain(CBufferQueue &queue)
{
    // One SDK_FrameInfo serves each pop, so the tag is read before the next call can overwrite it;
    // the buffer is released once, after the last pop.
    std::vector<std::pair<int, int>> out;
    SDK_FrameInfo frame{};
    while (queue.CheckDestBuffer(&frame) == 1)
        out.emplace_back(frame.pBuf[0], frame.isKeyFrame);
    CBufferQueue::FreeDestBuffer(&frame);
    return out;
}

CBufferQueue &handle_queue(CBufferQueue &queue)
{
    queue.depth = 2;
    queue.rebuild = 1;
    return queue;
}

TEST(BufferQueue, FirstFrameAudioIsRefusedAndNothingBuilt)
{
    CBufferQueue queue;
    handle_queue(queue);
    EXPECT_EQ(push(queue, make_frame(false, SDK_CODEC_G711A, true, 1)), 0);
    EXPECT_EQ(queue.KeySlots() + queue.DeltaSlots() + queue.AudioSlots(), 0);
    SDK_FrameInfo out{};
    EXPECT_EQ(queue.CheckDestBuffer(&out), 0) << "an empty queue gives nothing";
    EXPECT_EQ(out.pBuf, nullptr) << "and leaves the output alone";
}

TEST(BufferQueue, SlotsPerCodecAndRebuildOnCodecChange)
{
    CBufferQueue queue;
    handle_queue(queue);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 1)), 1);
    // At depth 2 there are 60 video and 60 audio slots. H.264 splits the video slots into 2 for
    // key frames and 58 for delta frames; with JPEG all 60 are key-frame slots.
    EXPECT_EQ(queue.KeySlots(), 2);
    EXPECT_EQ(queue.DeltaSlots(), 58);
    EXPECT_EQ(queue.AudioSlots(), 60);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, false, 2)), 1);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_JPEG, true, 3)), 1);
    EXPECT_EQ(queue.KeySlots(), 60);
    EXPECT_EQ(queue.DeltaSlots(), 0);
    EXPECT_EQ(queue.AudioSlots(), 60);
    EXPECT_EQ(drain(queue), (std::vector<std::pair<int, int>>{{3, 1}})) << "the H.264 frames went with the old slots";
}

TEST(BufferQueue, KeyFramesOnlySkipsDeltaFrames)
{
    CBufferQueue queue;
    handle_queue(queue).keyFramesOnly = 1;
    EXPECT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 1)), 1);
    // The skipped delta frame still returns 1, so a result of 1 does not mean that the frame was
    // queued.
    EXPECT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, false, 2)), 1);
    EXPECT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 3)), 1);
    EXPECT_EQ(drain(queue), (std::vector<std::pair<int, int>>{{1, 1}, {3, 1}}));
}

TEST(BufferQueue, FullGroupsDropTheOldestRun)
{
    struct Case {
        const char *name;
        std::vector<std::pair<bool, bool>> pushes; // video?, key?  (tags 1, 2, ...)
        int dropAllowed;
        int lastResult;
        std::vector<int> expected;
    };
    // Depth 1: 1 key-frame slot, 29 delta-frame slots, 30 audio slots.
    std::vector<std::pair<bool, bool>> gop = {{true, true}};
    // Tags 1 to 30 fill each video slot, so the 31st push of a case is the first that finds its
    // group full.
    for (int i = 0; i < 29; ++i)
        gop.push_back({true, false});
    auto with = [&](std::vector<std::pair<bool, bool>> tail) {
        auto all = gop;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    std::vector<int> none;
    // The dropped run is the key frame with the 29 delta frames after it, so only tag 31 is left,
    // even where that is a delta frame with no key frame before it.
    const Case cases[] = {
        {"a 30th delta frame drops the key frame and its run", with({{true, false}}), 1, 1, {31}},
        {"a second key frame drops the first run", with({{true, true}}), 1, 1, {31}},
        {"without dropping a full group refuses", with({{true, false}}), 0, 0, [] {
             std::vector<int> v;
             for (int i = 1; i <= 30; ++i)
                 v.push_back(i);
             return v;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CBufferQueue queue;
        queue.depth = 1;
        queue.dropAllowed = c.dropAllowed;
        int result = -1;
        std::uint8_t tag = 1;
        for (auto [video, key] : c.pushes)
            result = push(queue, make_frame(video, SDK_CODEC_H264, key, tag++));
        EXPECT_EQ(result, c.lastResult);
        std::vector<int> tags;
        for (auto [t, k] : drain(queue))
            tags.push_back(t);
        EXPECT_EQ(tags, c.expected);
    }
}

TEST(BufferQueue, FullAudioDropsOnlyTheOldestAudio)
{
    CBufferQueue queue;
    queue.depth = 1;
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 200)), 1);
    // Tag 200 lies outside the audio tags 1 to 31. The 31st audio frame finds 30 slots full and
    // pushes out audio 1, which leaves 1 video and 30 audio frames, 31 in all.
    for (int i = 1; i <= 31; ++i)
        ASSERT_EQ(push(queue, make_frame(false, SDK_CODEC_G711A, true, static_cast<std::uint8_t>(i))), 1);
    auto popped = drain(queue);
    ASSERT_EQ(popped.size(), 31u);
    EXPECT_EQ(popped[0].first, 200) << "the video stays";
    EXPECT_EQ(popped[1].first, 2) << "audio 1 was dropped";
}

TEST(BufferQueue, GrowingSlotsKeepsQueuedFrames)
{
    CBufferQueue queue;
    handle_queue(queue);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 1, 1000)), 1);
    // A key slot is sized 5000 bytes above the frame that made it grow: 1000 gives 6000, and 9000
    // no longer fits, which gives 14000. For delta frames the margin is 1000, so 50 gives 1050.
    EXPECT_EQ(queue.KeySlotSize(), 6000);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 2, 9000)), 1);
    EXPECT_EQ(queue.KeySlotSize(), 14000);
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, false, 3, 50)), 1);
    EXPECT_EQ(queue.DeltaSlotSize(), 1050);
    SDK_FrameInfo out{};
    ASSERT_EQ(queue.CheckDestBuffer(&out), 1);
    EXPECT_EQ(out.lLen, 1000);
    EXPECT_EQ(std::count(out.pBuf, out.pBuf + out.lLen, 1), 1000) << "the first key frame survived the growth";
    ASSERT_EQ(queue.CheckDestBuffer(&out), 1);
    EXPECT_EQ(out.lLen, 9000);
    EXPECT_EQ(std::count(out.pBuf, out.pBuf + out.lLen, 2), 9000);
    CBufferQueue::FreeDestBuffer(&out);
}

TEST(BufferQueue, BufferedSpanIsTheVideoStampsAt90kHz)
{
    CBufferQueue queue;
    handle_queue(queue);
    EXPECT_EQ(queue.BufferedSpan(), 0);
    push(queue, make_frame(true, SDK_CODEC_H264, true, 1, 10, 90000));
    push(queue, make_frame(false, SDK_CODEC_G711A, true, 2, 10, 999999999));
    push(queue, make_frame(true, SDK_CODEC_H264, false, 3, 10, 180000));
    // Only the video stamps count: (180000 - 90000) / 90 ticks per millisecond = 1000 ms. The
    // audio stamp of 999999999 would swamp this if it were included.
    EXPECT_EQ(queue.BufferedSpan(), 1000);
    EXPECT_EQ(queue.VideoCount(), 2);
    queue.Clear(true);
    queue.Clear(false);
    EXPECT_EQ(queue.VideoCount(), 0);
    EXPECT_TRUE(drain(queue).empty());
}

TEST(BufferQueue, ClearingOneKindLosesNoSlotOfTheOther)
{
    CBufferQueue queue;
    queue.depth = 1;
    ASSERT_EQ(push(queue, make_frame(true, SDK_CODEC_H264, true, 1)), 1);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(push(queue, make_frame(false, SDK_CODEC_G711A, true, 2)), 1);
    // Takes out the video frame while the 30 audio slots are in use. The final count of 30 checks
    // both sides: a video frame left behind would make 31, and a lost audio slot would leave
    // fewer.
    queue.Clear(true);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(push(queue, make_frame(false, SDK_CODEC_G711A, true, 3)), 1) << "audio slot " << i;
    EXPECT_EQ(drain(queue).size(), 30u);
}

// Run under ThreadSanitizer too: the producer and the consumer share only the locks.
TEST(BufferQueue, APusherAndAPopperAgreeOnTheFrames)
{
    CBufferQueue queue;
    handle_queue(queue);
    constexpr int kFrames = 20000;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        // The stamp i is all the popper needs to check a frame: each byte is i % 251 and the
        // length is 100 + i % 700, so frame 1000 holds 400 bytes of value 247.
        for (int i = 0; i < kFrames; ++i) {
            Frame f = make_frame(true, SDK_CODEC_H264, i % 30 == 0, static_cast<std::uint8_t>(i % 251),
                                 100 + static_cast<std::size_t>(i % 700), static_cast<std::uint32_t>(i));
            // The result is ignored, since a popper that falls behind can make the queue drop or
            // refuse frames.
            push(queue, f);
        }
        done = true;
    });
    int popped = 0;
    std::uint32_t last = 0;
    bool ordered = true, intact = true;
    SDK_FrameInfo out{};
    for (;;) {
        // Read before the pop. Were it read after an empty pop, the pusher could queue its last
        // frames and set done in between, and the loop would end with frames still queued.
        bool finished = done.load();
        if (queue.CheckDestBuffer(&out) == 1) {
            // Dropped frames leave gaps, so the stamps need only rise. The first frame is exempt
            // because its stamp can be 0, the start value of last.
            if (popped > 0 && out.timeStamp <= last)
                ordered = false;
            last = out.timeStamp;
            std::uint8_t tag = static_cast<std::uint8_t>(out.timeStamp % 251);
            if (out.lLen != 100 + static_cast<int>(out.timeStamp % 700) ||
                std::count(out.pBuf, out.pBuf + out.lLen, tag) != out.lLen)
                intact = false;
            ++popped;
        } else if (finished) {
            break;
        } else {
            std::this_thread::yield();
        }
    }
    pusher.join();
    CBufferQueue::FreeDestBuffer(&out);
    EXPECT_GT(popped, 0);
    EXPECT_TRUE(ordered) << "frames come out in arrival order";
    EXPECT_TRUE(intact) << "no frame is torn";
}

} // namespace
