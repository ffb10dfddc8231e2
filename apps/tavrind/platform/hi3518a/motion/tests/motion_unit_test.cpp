// Motion detection without threads: the command reader, the window arithmetic and its
// clamps, the evaluation against SAD maps, the report interval, the event text on a
// real socket and the shared-memory segment.
#include "motion_command.h"
#include "motion_report.h"
#include "motion_window.h"
#include "motion.h"

#include "byte_order.h"
#include "test_support.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// The declared size is separate from the words, so a test can make the two disagree.
std::vector<uint8_t> command_bytes(const char *name, int32_t size, const std::vector<int32_t> &words)
{
    std::vector<uint8_t> bytes(kMotionHeadSize + 4 * words.size());
    // strncpy fills the rest of the field with NULs and leaves a name of 20 bytes without a
    // terminator, as the format allows.
    std::strncpy(reinterpret_cast<char *>(bytes.data()), name, kMotionNameSize);
    store_le32(bytes.data() + kMotionNameSize, static_cast<uint32_t>(size));
    for (std::size_t i = 0; i < words.size(); ++i)
        store_le32(bytes.data() + kMotionHeadSize + 4 * i, static_cast<uint32_t>(words[i]));
    return bytes;
}

// Feeds the reader pieces of `chunk` bytes, the last one shorter if need be; `chunk` must be above
// 0 or the loop would not advance. The bytes must end on a command's boundary, as no partial
// command may remain.
std::vector<MotionCommand> read_all(const std::vector<uint8_t> &bytes, std::size_t chunk)
{
    MotionCommandReader reader;
    std::vector<MotionCommand> done;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        reader.take(std::span<const uint8_t>(bytes).subspan(at, std::min(chunk, bytes.size() - at)), done);
    EXPECT_FALSE(reader.partial());
    return done;
}

TEST(MotionCommands, ReaderAssemblesCommandsWhateverTheChunks)
{
    // The stream is 64 + 32 + 24 + 224 + 32 = 376 bytes long and holds five commands.
    std::vector<uint8_t> stream = command_bytes("Motion_update", 40, {0, 1, 1, 0, 10000, 0, 5000, 50, 10, 3});
    const std::vector<uint8_t> trigger = command_bytes("MOTION_ISTRIGGER", 8, {0, 1});
    const std::vector<uint8_t> empty = command_bytes("Motion_istrigger", 0, {});
    std::vector<int32_t> long_words(50, 7); // 200 bytes: 48 kept, the rest read and dropped
    const std::vector<uint8_t> long_payload = command_bytes("Motion_update", 200, long_words);
    for (const auto *part : {&trigger, &empty, &long_payload, &trigger})
        stream.insert(stream.end(), part->begin(), part->end());
    // One byte at a time splits every field, 7 cuts across heads and payloads, 24 is exactly a
    // head, and 512 delivers all five commands in a single call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{24}, std::size_t{512}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        const std::vector<MotionCommand> done = read_all(stream, chunk);
        ASSERT_EQ(done.size(), 5u);
        MotionUpdate update{};
        ASSERT_TRUE(motion_parse_update(done[0], &update));
        EXPECT_EQ(done[0].kind, MotionCommandKind::Update);
        EXPECT_EQ(update.window, 1);
        EXPECT_EQ(update.bottom, 5000);
        EXPECT_EQ(update.interval, 3);
        int32_t channel = -1, window = -1;
        EXPECT_EQ(done[1].kind, MotionCommandKind::IsTrigger) << "names match without regard to case";
        // The result is checked in the same breath, since channel and window start at -1 and have
        // a meaning only after a successful parse.
        EXPECT_TRUE(motion_parse_trigger(done[1], &channel, &window));
        EXPECT_EQ(window, 1);
        EXPECT_FALSE(motion_parse_trigger(done[2], &channel, &window)) << "size 0: no payload";
        // `kept` is what was stored and `size` what the sender declared, so a cut payload can be
        // told from a complete one.
        EXPECT_EQ(done[3].kept, kMotionPayloadMax);
        EXPECT_EQ(done[3].size, 200);
        EXPECT_EQ(done[4].kind, MotionCommandKind::IsTrigger) << "in step after the long payload";
    }
}

TEST(MotionCommands, NamesAreComparedWithinTheirTwentyBytes)
{
    struct Case {
        const char *name; // up to 20 bytes, padded with NULs
        MotionCommandKind kind;
    } cases[] = {
        {"Motion_update", MotionCommandKind::Update},
        {"motion_UPDATE", MotionCommandKind::Update},
        {"Motion_updatex", MotionCommandKind::Unknown},
        {"Motion_istrigger", MotionCommandKind::IsTrigger},
        {"Motion_istriggerXXXX", MotionCommandKind::Unknown}, // 20 bytes, no terminator
        {"", MotionCommandKind::Unknown},
    };
    for (const Case &c : cases) {
        // The buffer starts as NULs and the name is copied without its terminator, so a 20-byte
        // name fills it to the end and a comparison must stop there by itself.
        uint8_t name[kMotionNameSize] = {};
        std::memcpy(name, c.name, std::strlen(c.name));
        EXPECT_EQ(motion_command_kind(std::span<const uint8_t, kMotionNameSize>(name)), c.kind) << c.name;
    }
}

TEST(MotionCommands, ShortPayloadsAreRefused)
{
    MotionUpdate update{};
    int32_t channel = 0, window = 0;
    // Nine words make 36 bytes, one word short of an update.
    const std::vector<MotionCommand> done = read_all(command_bytes("Motion_update", 36, std::vector<int32_t>(9, 1)), 64);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(motion_parse_update(done[0], &update)) << "36 of 40 bytes";
    // The trigger parser looks only at the payload's length and not at the command's kind, so a
    // caller has to choose by kind first.
    EXPECT_TRUE(motion_parse_trigger(done[0], &channel, &window)) << "enough for a trigger";
}

// Settings for window 0 of channel 0, enabled; the defaults for the last three leave each case to
// name only what it is about.
MotionUpdate update(int left, int right, int top, int bottom, int sensitivity = 50, int threshold = 10,
                    int interval = 1)
{
    return MotionUpdate{0, 0, 1, left, right, top, bottom, sensitivity, threshold, interval};
}

TEST(MotionWindows, SensitivityPicksTheSadThresholdInsideItsTable)
{
    // The index is the clamped sensitivity divided by 5, rounded down: 50 gives entry 10, which is
    // 31; 4 still gives entry 0; 99 gives entry 19, which is 7. Values outside 0..100 take the
    // first or the last entry.
    const std::pair<int, int> cases[] = {{50, 31}, {100, 5}, {4, 100}, {0, 100}, {99, 7}, {-20, 100}, {250, 5}};
    for (auto [sensitivity, threshold] : cases)
        EXPECT_EQ(motion_sad_threshold(sensitivity), threshold) << "sensitivity " << sensitivity;
}

TEST(MotionWindows, EdgesBecomeMacroblocksClampedToTheMap)
{
    // A picture of 960 x 576 has 60 x 36 = 2160 blocks. Edge 5000 becomes pixel 480 and block 30,
    // and threshold 10 gives 2160 * 10 / 100 + 1 = 217. The added one keeps the goal above 0 even
    // for threshold 0 or an empty window. For the inverted window, 6000 becomes block 36 and the
    // right edge is raised to it.
    struct Case {
        const char *what;
        MotionUpdate update;
        int left, right, top, bottom, goal, interval;
    } cases[] = {
        {"the whole 960x576 picture, threshold 10", update(0, 10000, 0, 10000), 0, 60, 0, 36, 217, 1},
        {"threshold 0: one block", update(0, 10000, 0, 10000, 50, 0), 0, 60, 0, 36, 1, 1},
        {"a quarter", update(5000, 10000, 5000, 10000), 30, 60, 18, 36, 55, 1},
        {"edges outside the grid", update(-3000, 15000, -1, 20000), 0, 60, 0, 36, 217, 1},
        {"right below left: no area", update(6000, 2000, 0, 10000), 36, 36, 0, 36, 1, 1},
        {"interval 0 counts as 1", update(0, 5000, 0, 5000, 50, 10, 0), 0, 30, 0, 18, 55, 1},
        {"negative interval counts as 1", update(0, 5000, 0, 5000, 50, 10, -4), 0, 30, 0, 18, 55, 1},
        {"interval kept", update(0, 5000, 0, 5000, 50, 10, 10), 0, 30, 0, 18, 55, 10},
    };
    for (const Case &c : cases) {
        // A new channel for each case, so no setting of the case before can hide a field that was
        // left unwritten.
        MotionChannel channel = motion_channel(960, 576, 4);
        Motion_Update_Window(channel, 0, c.update);
        const MotionWindow &w = channel.windows[0];
        EXPECT_EQ((std::vector<int>{w.left, w.right, w.top, w.bottom}), (std::vector<int>{c.left, c.right, c.top, c.bottom}))
            << c.what;
        EXPECT_EQ(w.goal, c.goal) << c.what;
        EXPECT_EQ(w.interval, c.interval) << c.what;
        EXPECT_EQ(w.state, 0) << c.what;
    }
}

// Numbers from the command socket or the configuration: the threshold is a percentage
// and the edges are on the 0..10000 grid, whatever a sender puts in the 32-bit fields.
TEST(MotionWindows, ThresholdAndEdgesFromOutsideAreTakenIntoTheirRanges)
{
    constexpr int32_t kMax = INT32_MAX, kMin = INT32_MIN;
    struct Case {
        const char *what;
        int width, height;
        MotionUpdate update;
        int left, right, top, bottom, goal;
        float threshold;
    } cases[] = {
        {"threshold 1e9 counts as 100", 960, 576, update(0, 10000, 0, 10000, 50, 1000000000), 0, 60, 0, 36, 2161, 100},
        {"the largest threshold", 960, 576, update(0, 10000, 0, 10000, 50, kMax), 0, 60, 0, 36, 2161, 100},
        {"a negative threshold counts as 0", 960, 576, update(0, 10000, 0, 10000, 50, kMin), 0, 60, 0, 36, 1, 0},
        {"edges at the 32-bit limits", 960, 576, update(kMin, kMax, kMin, kMax), 0, 60, 0, 36, 217, 10},
        // Before the detection unit has told its size the channel is 0 x 0 (divisor 1).
        {"the largest edges on an unsized channel", 0, 0, update(kMax, kMax, kMax, kMax), 0, 0, 0, 0, 1, 10},
    };
    // A threshold clamped to 100 gives 2160 + 1 = 2161. On the unsized channel the largest edge
    // becomes 10000, then block 625, and is finally held at the 0 blocks there are.
    for (const Case &c : cases) {
        MotionChannel channel = motion_channel(c.width, c.height, 1);
        // The order of clamping matters: the edge is limited before it is turned into an int,
        // because a float beyond the int range has no defined conversion.
        Motion_Update_Window(channel, 0, c.update);
        const MotionWindow &w = channel.windows[0];
        EXPECT_EQ((std::vector<int>{w.left, w.right, w.top, w.bottom}), (std::vector<int>{c.left, c.right, c.top, c.bottom}))
            << c.what;
        EXPECT_EQ(w.goal, c.goal) << c.what;
        EXPECT_EQ(w.threshold, c.threshold) << c.what;
    }
}

TEST(MotionWindows, DetectionPictureFollowsTheMaximumResolution)
{
    // Width and height are derived separately, as the 8 x 8 case shows with 960 beside 8. The
    // first two cases give the 960 x 576 picture that the window tests work with.
    const std::pair<std::pair<int, int>, std::pair<int, int>> cases[] = {
        {{1920, 1080}, {960, 576}}, {{1280, 720}, {960, 576}}, {{640, 480}, {624, 480}}, {{8, 8}, {960, 8}}};
    for (auto [max, picture] : cases) {
        EXPECT_EQ(motion_detection_width(max.first), picture.first) << max.first;
        EXPECT_EQ(motion_detection_height(max.second), picture.second) << max.second;
    }
}

// A 60 x 36 map (stride 64) with `moving` macroblocks of the window's top row at `sad`.
struct Map {
    // Rows lie 64 bytes apart but hold only 60 blocks, so code that took the column count for the
    // stride would read the wrong blocks from row 1 on.
    std::vector<uint8_t> values = std::vector<uint8_t>(64 * 36, 0);
    // The view points into `values`, so the Map must outlive it; later changes to the blocks show
    // through a new view.
    MotionSadMap view() const { return MotionSadMap{values.data(), 60, 36, 64}; }
};

TEST(MotionWindows, EvaluationCountsBlocksAboveTheThresholdAgainstTheGoal)
{
    MotionChannel channel = motion_channel(960, 576, 1);
    Motion_Update_Window(channel, 0, update(0, 5000, 0, 5000, 50, 10)); // 30 x 18 = 540 blocks, goal 55
    MotionWindow &w = channel.windows[0];
    Map map;
    // Fills the window's whole top row with 30 blocks and 24 of the second, one block short of the
    // goal of 55.
    for (int i = 0; i < 54; ++i)
        map.values[(i / 30) * 64 + i % 30] = 32; // above 31
    // Column 40 of the first row lies right of the window, which ends before column 30.
    map.values[40] = 200;                       // outside the window
    map.values[5 * 64 + 2] = 31;                // not above the threshold
    EXPECT_EQ(Motion_Evaluate_Window(w, map.view()), kMotionBelowGoal);
    EXPECT_EQ(w.level, 10) << "54 of 540";
    // The comparison is strict, so going from 31 to 32 makes this the 55th moving block, and the
    // goal is reached.
    map.values[5 * 64 + 2] = 32;
    EXPECT_EQ(Motion_Evaluate_Window(w, map.view()), kMotionTurnsOn);
    // Evaluation reads the state but does not change it. The test sets it by hand, as
    // motion_window_apply would after an "on".
    w.state = 1;
    EXPECT_EQ(Motion_Evaluate_Window(w, map.view()), kMotionStaysOn);

    MotionChannel inverted = motion_channel(960, 576, 1);
    // The most sensitive settings and a map full of 255 leave the empty area as the only reason
    // not to turn on; dividing by that area for the level must not happen either.
    Motion_Update_Window(inverted, 0, update(6000, 2000, 0, 10000, 100, 0));
    std::fill(map.values.begin(), map.values.end(), 255);
    EXPECT_EQ(Motion_Evaluate_Window(inverted.windows[0], map.view()), kMotionBelowGoal) << "no area, no motion";
    EXPECT_EQ(inverted.windows[0].level, 0);
}

TEST(MotionWindows, AnOnInsideTheIntervalLeavesTheWindowOff)
{
    // Interval 10: on at 0, off at 3, moving again from 7: off until 10.
    MotionWindow w;
    w.interval = 10;
    // The steps share one window, so their order matters. At 1007 only 7 of the 10 seconds have
    // passed since the "on" at 1000, while 1010 is exactly 10 later and no longer inside. Neither
    // an "off" nor a held-back "on" moves the start of the interval.
    struct Step {
        int64_t now;
        MotionResult result;
        MotionChange change;
        int state;
    } steps[] = {
        {1000, kMotionTurnsOn, MotionChange::On, 1},     {1001, kMotionStaysOn, MotionChange::None, 1},
        {1003, kMotionBelowGoal, MotionChange::Off, 0},  {1004, kMotionBelowGoal, MotionChange::None, 0},
        {1007, kMotionTurnsOn, MotionChange::InGap, 0},  {1009, kMotionTurnsOn, MotionChange::InGap, 0},
        {1010, kMotionTurnsOn, MotionChange::On, 1},     {1011, kMotionBelowGoal, MotionChange::Off, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(motion_window_apply(w, s.result, s.now), s.change) << "at " << s.now;
        // The state is checked beside the returned change, because an "on" in the gap must leave
        // it at 0 for the next evaluation to ask for "on" again.
        EXPECT_EQ(w.state, s.state) << "at " << s.now;
    }
    // last_report starts at 0, so second 2 would look like a gap of 2 under 10; only the
    // `reported` flag prevents that.
    MotionWindow fresh;
    fresh.interval = 10;
    EXPECT_EQ(motion_window_apply(fresh, kMotionTurnsOn, 2), MotionChange::On) << "no report yet: no gap, even right after boot";
}

TEST(MotionReports, EventTextsArePaddedToTheirFixedSize)
{
    // The buffer is not initialised, so the NULs found after the text must come from the function.
    char text[kMotionEventSize];
    motion_event_text(0, 1, 1, text);
    EXPECT_STREQ(text, "EVENT: EVT_TRIGGER_OP  Type=M0_1:/");
    motion_event_text(2, 11, 0, text);
    EXPECT_STREQ(text, "EVENT: EVT_TRIGGER_OP  Type=M2_11:\\");
    // Everything from the terminator to byte 255 is looked at, since all 256 bytes go out to the
    // daemon.
    EXPECT_TRUE(std::all_of(text + std::strlen(text), text + sizeof text, [](char c) { return c == 0; }));
}

TEST(MotionReports, EventReachesTheDaemonWholeOrIsLostWithinASecond)
{
    TempDir root;
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    // Nothing listens in the new root yet, so the connect fails at once and the event counts as
    // lost.
    EXPECT_EQ(Motion_Send_Event(0, 1, 1), -1) << "no event daemon";

    UniqueFd listener(unix_socket_open(root.file("/tmp/event.sck").c_str()));
    ASSERT_TRUE(listener.valid());
    std::string received;
    // Reads until the sender closes, so `received` holds exactly what one connection carried.
    std::thread daemon([&] {
        UniqueFd fd(accept(listener.get(), nullptr, nullptr));
        char buffer[512];
        ssize_t n;
        while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    EXPECT_EQ(Motion_Send_Event(3, 7, 0), 0);
    // The join must come before `received` is read, as the thread writes it without a lock.
    daemon.join();
    ASSERT_EQ(received.size(), kMotionEventSize);
    // c_str() ends the comparison at the first NUL; the padding is covered by the size check
    // above.
    EXPECT_EQ(received.c_str(), std::string("EVENT: EVT_TRIGGER_OP  Type=M3_7:\\"));

    // A daemon that never accepts: its queue fills, and the sender gives up.
    int lost = 0;
    // A connection can wait in the listener's queue with its text buffered, so the first sends may
    // succeed without an accept. Four are enough here to overfill the queue, and at least one must
    // then fail instead of blocking.
    for (int i = 0; i < 4; ++i)
        lost += Motion_Send_Event(0, 0, 1) != 0;
    EXPECT_GT(lost, 0);
    unsetenv("CAMERA_ROOT");
}

TEST(MotionReports, SegmentHoldsLevelsAndStatesAndOnlyTheDaemonWrites)
{
    // The process id in the low 16 bits keeps test runs in parallel apart, and the upper half
    // keeps the key away from the daemon's 15.
    const key_t key = static_cast<key_t>(0x4d4f0000 | (getpid() & 0xFFFF)); // this test's own segment
    MotionStatusShm status{};
    status.level[1] = 42;
    status.state[1] = 1;
    // Index 11 is the last window, so together with index 1 it shows that the whole array is
    // copied.
    status.level[11] = 7;
    ASSERT_EQ(Motion_Write_Shm(status, key), 0);
    const int id = shmget(key, sizeof status, 0);
    ASSERT_GE(id, 0);
    shmid_ds info{};
    ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
    // 0644 lets every user read but only the owner write; the mask removes the status bits kept in
    // the same field.
    EXPECT_EQ(info.shm_perm.mode & 0777, 0644u);
    EXPECT_EQ(info.shm_segsz, 96u);
    const void *segment = shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as -1 and not as a null pointer.
    ASSERT_NE(segment, reinterpret_cast<void *>(-1));
    MotionStatusShm read{};
    std::memcpy(&read, segment, sizeof read);
    shmdt(segment);
    // A System V segment outlives its process, so it is removed here, once the values have been
    // copied out.
    shmctl(id, IPC_RMID, nullptr);
    EXPECT_EQ(read.level[1], 42);
    EXPECT_EQ(read.state[1], 1);
    EXPECT_EQ(read.level[11], 7);
    // A state that was never set must read as 0, which also shows that the neighbour's 1 did not
    // land in the wrong place.
    EXPECT_EQ(read.state[0], 0);
}

} // namespace
