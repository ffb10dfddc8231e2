/*
 * Drives the recorder session through its public calls: frames with invented timestamps go into a
 * small ring and come out through a callback, either in one pass with rec_sess_read or step by
 * step with read pointers and rec_sess_read2. The expected values follow from the frame times, the
 * key-frame spacing and the ring capacity, so changing one of these means working the numbers out
 * again. A held read pointer keeps its frames from being overwritten and makes a reset wait, so a
 * test that obtains one puts it back. The last tests add a second thread to check that waiting and
 * that a reader can follow a running writer.
 */
#include "recorder_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

timeval at(long sec, long usec = 0) { return timeval{sec, usec}; }

// The callback's record of a read. Both vectors grow together, so entry i of each belongs to the
// same call.
struct Delivered {
    std::vector<timeval> times;
    std::vector<int> keys;
    // With read2, 0 accepts the frame, 1 leaves it to be offered again and -1 makes the read
    // return -1.
    int answer = 0; // what the callback returns
};

int collect(void *arg, int, const uint8_t *, uint32_t, uint32_t, const timeval *time, int key)
{
    auto *d = static_cast<Delivered *>(arg);
    d->times.push_back(*time);
    d->keys.push_back(key);
    return d->answer;
}

struct SessionFixture : ::testing::Test {
    // Zero sizes give the smallest video ring, 131,072 bytes, and no JPEG track; the blocking and
    // refusal tests below count on both.
    RecorderSession *session = rec_sess_create_by_size(0, 0, 0);
    ~SessionFixture() override { rec_sess_free(session); }
    RecorderTrack *video() { return session->track[RECODER_MEDIA_TYPE_VIDEO]; }
    // Frames at 100 ms steps from second 100; a key frame every `gop` frames.
    void write_frames(int count, int gop, uint32_t size = 1000, int first = 0)
    {
        std::vector<uint8_t> bytes(size, 0x5a);
        // Time and key flag come from the absolute index, so `first` continues an earlier series:
        // index 23 lands at 102 s + 300,000 us, and with a gop of 10 only indexes 0, 10, 20 and so
        // on are keys.
        for (int i = first; i < first + count; ++i)
            rec_sess_write_video(session, 0, bytes.data(), size, at(100 + i / 10, (i % 10) * 100000), i % gop == 0);
    }
};

TEST_F(SessionFixture, FirstFrameHasDurationOneThenTheGapsAddUp)
{
    write_frames(1, 5);
    EXPECT_EQ(video()->total_duration, 1u);
    // Continues at index 1, so three gaps of 100 ms join the 1 that the first frame counted for.
    write_frames(3, 5, 1000, 1);
    EXPECT_EQ(video()->total_duration, 1u + 300u);
}

TEST(RecorderTimestamp, RoundsMicrosecondsToTheNearestMillisecond)
{
    struct Case {
        // 499 us rounds down and 500 us up; 2 s + 999,999 us carries into the next full second.
        long sec, usec;
        uint32_t ms;
    } cases[] = {{1, 0, 1000}, {1, 499, 1000}, {1, 500, 1001}, {2, 999999, 3000}};
    for (const Case &c : cases)
        EXPECT_EQ(rec_timestamp_ms(at(c.sec, c.usec)), c.ms) << c.sec << "." << c.usec;
}

TEST(RecorderSizes, DefaultRingsHoldTheCreatorsPreEventTimeAndAtLeastTenSeconds)
{
    struct Case {
        int pre_event;
        uint32_t video, audio;
    } cases[] = {{0, 12 * 524288u, 12 * 4096u}, {5, 12 * 524288u, 12 * 4096u}, {30, 32 * 524288u, 32 * 4096u}};
    for (const Case &c : cases) {
        EXPECT_EQ(rec_sess_default_video_size(c.pre_event), c.video) << c.pre_event;
        EXPECT_EQ(rec_sess_default_audio_size(c.pre_event), c.audio) << c.pre_event;
    }
}

TEST(RecorderSizes, SmallExplicitSizesAreRaisedAndJpegTrackOnlyWhenAsked)
{
    // 1000 and 10 lie below the minimum ring sizes, while a JPEG size of 0 means no track at all
    // rather than a minimum one.
    RecorderSession *s = rec_sess_create_by_size(1000, 10, 0);
    EXPECT_EQ(s->track[0]->data.capacity, 131072u);
    EXPECT_EQ(s->track[1]->data.capacity, 8192u);
    EXPECT_EQ(s->track[2], nullptr);
    rec_sess_free(s);
    s = rec_sess_create_by_size(1 << 20, 1 << 16, 1 << 20);
    EXPECT_EQ(s->track[0]->data.capacity, 1u << 20) << "a size written in the line file is used as given";
    EXPECT_EQ(s->track[1]->data.capacity, 1u << 16);
    ASSERT_NE(s->track[2], nullptr);
    EXPECT_EQ(s->track[2]->data.capacity, 1u << 20);
    rec_sess_free(s);
}

TEST_F(SessionFixture, HeldOldestFrameBlocksVideoUntilAKeyFrameFitsAndRefusesAudioMeanwhile)
{
    // 131,072 bytes of video: after 12 frames of 10,000 bytes no room for twice a frame.
    write_frames(12, 5, 10000);
    ReadPointer held{};
    ASSERT_EQ(rec_track_get_first_pointer(video(), &held, 0), 0);
    std::vector<uint8_t> big(10000, 1);
    // The 12 frames take 120,000 of 131,072 bytes, so room can only come from dropping the oldest
    // frame, which is held. Even a key frame fails then, and the failure starts the block.
    EXPECT_EQ(rec_sess_write_video(session, 0, big.data(), big.size(), at(102), 1), -1);
    EXPECT_EQ(session->video_blocked, 1);
    // 160 bytes would fit the empty audio ring; the refusal comes from the video block alone.
    uint8_t sample[160] = {};
    EXPECT_EQ(rec_sess_write_audio(session, 0, sample, sizeof sample, at(102)), -1) << "audio while video is blocked";
    rec_track_put_read_pointer(video(), &held);
    // The space can be freed now, but frames that depend on a lost one could not be decoded, so
    // only a key frame may resume the recording.
    EXPECT_EQ(rec_sess_write_video(session, 0, big.data(), big.size(), at(102, 100000), 0), -1)
        << "a non-key frame must not end the block";
    EXPECT_EQ(rec_sess_write_video(session, 0, big.data(), big.size(), at(102, 200000), 1), 0);
    EXPECT_EQ(session->video_blocked, 0);
    EXPECT_EQ(rec_sess_write_audio(session, 0, sample, sizeof sample, at(102, 200000)), 0);
}

TEST_F(SessionFixture, FrameAsLargeAsTheRingIsRefused)
{
    // Exactly the ring's capacity, offered as a key frame to an empty ring, so neither a block nor
    // a held frame can explain the refusal.
    std::vector<uint8_t> huge(131072, 1);
    EXPECT_EQ(rec_sess_write_video(session, 0, huge.data(), huge.size(), at(100), 1), -1);
    EXPECT_EQ(rec_sess_write_jpeg(session, 0, huge.data(), 10, at(100), 1), -1) << "no JPEG track";
}

TEST_F(SessionFixture, PreEventReadStartsAtTheFirstKeyFrameInsideTheWindow)
{
    write_frames(30, 10); // 3 s, keys at 100.0, 101.0, 102.0
    // The counts fit a window reaching back from the newest frame at 102.9: one second starts at
    // 101.9, so the first key inside is 102.0 and the ten frames 102.0 to 102.9 follow.
    struct Case {
        int seconds;
        std::size_t frames;
    } cases[] = {
        {0, 0},   // window shorter than the gap from the newest key frame
        {1, 10},  // the newest key frame (102.0) and the frames after it
        {10, 30}, // everything
    };
    for (const Case &c : cases) {
        Delivered d;
        uint32_t got = rec_sess_read(session, kReadVideo | kReadAudio, collect, &d, c.seconds);
        EXPECT_EQ(d.times.size(), c.frames) << c.seconds << " s";
        // front() on an empty vector is undefined, and the zero-second case delivers nothing.
        if (!d.keys.empty()) {
            EXPECT_EQ(d.keys.front(), 1);
        }
        if (c.frames == 0) {
            EXPECT_EQ(got, 0u);
        }
    }
}

TEST_F(SessionFixture, SearchFindsTheLastKeyFrameAtOrBeforeTheTarget)
{
    write_frames(30, 10, 1000, 5); // frames 100.5 .. 103.4, keys at 101.0, 102.0, 103.0
    // A target older than all the data does not fail: the search falls forward to the first key
    // frame, 101.0, because the frames before it cannot start a decode.
    struct Case {
        const char *what;
        timeval target;
        long found;
    } cases[] = {
        {"before the oldest frame", at(50), 101},
        {"between key frames", at(102, 500000), 102},
        {"on a key frame", at(102), 102},
        {"after the newest frame", at(999), 103},
    };
    for (const Case &c : cases) {
        ReadPointer p[3];
        timeval found{};
        ASSERT_EQ(rec_sess_get_read_pointer(session, kReadVideo | kReadAudio, 1, c.target, p, &found), 0) << c.what;
        EXPECT_EQ(found.tv_sec, c.found) << c.what;
        // Asking for a track without data leaves its pointer invalid, yet the call succeeds
        // through the video track.
        EXPECT_FALSE(p[1].valid) << "no audio held";
        rec_sess_put_read_pointer(session, p);
    }
    ReadPointer p[3];
    EXPECT_EQ(rec_sess_get_read_pointer(session, kReadJpeg, 1, at(100), p, nullptr), -1);
    // Each successful search was paired with a put, and the failed JPEG request must not leave a
    // lock behind either.
    EXPECT_EQ(video()->lock_users, 0);
}

TEST_F(SessionFixture, Read2WaitsForANewerFrameAndOffersARefusedFrameAgain)
{
    write_frames(3, 10);
    ReadPointer p[3];
    timeval found{};
    ASSERT_EQ(rec_sess_get_read_pointer(session, kReadVideo, 0, at(100), p, &found), 0);
    Delivered d;
    EXPECT_EQ(rec_sess_read2(session, p, collect, &d, nullptr, nullptr, 0), 0);
    // Of 100.0, 100.1 and 100.2 the last is held back.
    EXPECT_EQ(d.times.size(), 2u) << "the newest frame waits until one more is written";
    EXPECT_EQ(rec_sess_read2(session, p, collect, &d, nullptr, nullptr, 0), 0);
    EXPECT_EQ(d.times.size(), 2u);

    // Writing 100.3 releases 100.2. The callback records it and refuses, then gets it again, which
    // makes four entries for three different frames.
    write_frames(1, 10, 1000, 3);
    d.answer = 1; // "not now"
    EXPECT_EQ(rec_sess_read2(session, p, collect, &d, nullptr, nullptr, 0), 0);
    d.answer = 0;
    EXPECT_EQ(rec_sess_read2(session, p, collect, &d, nullptr, nullptr, 0), 0);
    ASSERT_EQ(d.times.size(), 4u);
    EXPECT_EQ(d.times[2].tv_usec, d.times[3].tv_usec) << "the refused frame is offered again";

    d.answer = -1;
    write_frames(1, 10, 1000, 4);
    EXPECT_EQ(rec_sess_read2(session, p, collect, &d, nullptr, nullptr, 0), -1);
    // An error from the callback does not release the pointers; the caller still has to.
    rec_sess_put_read_pointer(session, p);
    EXPECT_EQ(video()->lock_users, 0);
}

TEST_F(SessionFixture, Read2StopsAtTheStopTime)
{
    write_frames(25, 10);
    struct Case {
        int key_stop;
        timeval stop;
        long stop_sec, stop_usec;
    } cases[] = {{0, at(101, 250000), 101, 300000}, {1, at(101, 250000), 101, 0}}; // key stop: a key frame in the stop second
    for (const Case &c : cases) {
        ReadPointer p[3];
        timeval found{}, last{};
        ASSERT_EQ(rec_sess_get_read_pointer(session, kReadVideo, 0, at(100), p, &found), 0);
        Delivered d;
        EXPECT_EQ(rec_sess_read2(session, p, collect, &d, &c.stop, &last, c.key_stop), 1);
        EXPECT_EQ(last.tv_sec, c.stop_sec);
        EXPECT_EQ(last.tv_usec, c.stop_usec);
        rec_sess_put_read_pointer(session, p);
    }
}

TEST_F(SessionFixture, ResetWaitsUntilTheHeldPointerIsReleased)
{
    write_frames(5, 5);
    ReadPointer held{};
    ASSERT_EQ(rec_track_get_first_pointer(video(), &held, 1), 0);
    std::atomic<bool> reset_done{false};
    std::thread resetter([&] {
        rec_sess_reset_data(session);
        reset_done = true;
    });
    // The reset must still be waiting while the pointer is held: it cannot pass without it.
    for (int i = 0; i < 20 && !reset_done; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(reset_done);
    // Must come before join(): the reset thread waits for this release, so joining first would
    // hang.
    rec_track_put_read_pointer(video(), &held);
    resetter.join();
    EXPECT_TRUE(reset_done);
    EXPECT_EQ(video()->total_duration, 0u);
    // Equal read and write positions mean an empty ring.
    EXPECT_EQ(video()->header.read, video()->header.write);
}

// The pump thread writes while a reader follows with read2: every frame arrives once, in
// order, and the writer never overwrites what the reader holds.
TEST(RecorderConcurrency, ReaderFollowsTheWriter)
{
    RecorderSession *session = rec_sess_create_by_size(0, 0, 0);
    constexpr int kFrames = 3000;
    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        std::vector<uint8_t> bytes(4000);
        for (int i = 0; i < kFrames; ++i) {
            uint32_t n = static_cast<uint32_t>(i);
            // Every byte carries the low byte of the frame number and the first four the whole
            // number: frame 300 ends in 44. The reader can so tell a frame that was partly
            // overwritten.
            std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(n));
            std::memcpy(bytes.data(), &n, 4);
            rec_sess_write_video(session, 0, bytes.data(), bytes.size(), at(1000 + i / 25, (i % 25) * 40000), 1);
            if (i % 50 == 0)
                std::this_thread::yield();
        }
        writer_done = true;
    });
    ReadPointer p[3];
    // Fails until the writer has stored a first frame; a target of 0 lies before all frames and so
    // picks the oldest key.
    while (rec_sess_get_read_pointer(session, kReadVideo, 0, at(0), p, nullptr) != 0)
        std::this_thread::yield();
    struct Check {
        // Starts at -1 so that frame 0 counts as an advance.
        int64_t last = -1;
        int out_of_order = 0;
        int count = 0;
    } check;
    auto verify = [](void *arg, int, const uint8_t *bytes, uint32_t length, uint32_t, const timeval *, int) {
        auto *c = static_cast<Check *>(arg);
        uint32_t n;
        std::memcpy(&n, bytes, 4);
        if (bytes[length - 1] != static_cast<uint8_t>(n))
            ++c->out_of_order; // overwritten while held
        // Numbers have to rise but may skip, since a write can be refused while the reader holds
        // the space.
        if (static_cast<int64_t>(n) <= c->last)
            ++c->out_of_order;
        c->last = n;
        ++c->count;
        return 0;
    };
    for (;;) {
        // Read before the pass, not after: only if the writer had already finished does an empty
        // pass prove that nothing is left.
        bool done = writer_done;
        int before = check.count;
        if (rec_sess_read2(session, p, verify, &check, nullptr, nullptr, 0) < 0)
            break;
        if (done && check.count == before)
            break;
        std::this_thread::yield();
    }
    rec_sess_put_read_pointer(session, p);
    writer.join();
    EXPECT_EQ(check.out_of_order, 0);
    EXPECT_GT(check.count, 0);
    rec_sess_free(session);
}

} // namespace
