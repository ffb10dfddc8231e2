/*
 * Checks the wait a pacing rule gives for each frame, and the running sums of queue fill. Each
 * pacing test owns a plain variable as the clock, which the rule reads through a lambda, so the
 * time that passes is exactly what the test adds. The first frame returns 0 and sets the base for
 * the next one, so the order of calls matters.
 */
#include "pacing.h"

#include <gtest/gtest.h>

namespace {

struct PacingCase {
    const char *name;
    int queued;
    bool key;
    std::uint32_t elapsedMs; // since the last draw
    int expected;
};

// 25 fps (3600 ticks = 40 ms between frames), buffer time 1000: marks 18 and 20.
const PacingCase kCases[] = {
    {"filling queue plays 5 ms slower", 10, false, 0, 45},
    {"filling queue, less the time spent", 10, false, 12, 33},
    {"between the marks keeps the interval", 19, false, 0, 40},
    {"between the marks less the time spent", 19, false, 7, 33},
    {"a few over the high mark: 5 ms faster", 24, false, 0, 35},
    {"a few over, less the time spent", 24, false, 10, 25},
    {"more than 5 over: 15 ms", 30, false, 0, 15},
    {"more than 10 over: 5 ms", 31, false, 0, 5},
    {"a key frame over the mark: 5 ms", 21, true, 0, 5},
    {"over the mark with the interval spent: at once", 25, false, 38, 0},
    {"late frame below the mark waits only 5 ms", 3, false, 100, 5},
};

TEST(Pacing, TableAt25FpsWithBufferTime)
{
    for (const PacingCase &c : kCases) {
        std::uint32_t now = 5000;
        PacingRule rule([&] { return now; });
        EXPECT_EQ(rule.Next(90000, true, c.queued, true), 0) << c.name << ": the first frame only starts the clock";
        // Added after the first frame, so it counts as time already spent: with 10 queued and 12
        // ms gone, 40 + 5 - 12 leaves 33.
        now += c.elapsedMs;
        EXPECT_EQ(rule.Next(90000 + 3600, c.key, c.queued, true), c.expected) << c.name;
    }
}

TEST(Pacing, SmallBufferUsesMarksFiveAndEight)
{
    // The clock stands still here, so each result is the 40 ms interval corrected for the queue
    // alone.
    std::uint32_t now = 0;
    PacingRule rule([&] { return now; });
    rule.Next(0, true, 0, false);
    EXPECT_EQ(rule.Next(3600, false, 4, false), 45);  // below 5
    EXPECT_EQ(rule.Next(7200, false, 6, false), 40);  // between 5 and 8
    EXPECT_EQ(rule.Next(10800, false, 10, false), 35); // 2 over 8
    EXPECT_EQ(rule.Next(14400, false, 19, false), 5);  // 11 over 8
}

TEST(Pacing, RestartAfterEmptyQueueDrawsAtOnceAndStartsTheClock)
{
    std::uint32_t now = 0;
    PacingRule rule([&] { return now; });
    rule.Next(0, true, 19, true);
    EXPECT_EQ(rule.Next(3600, false, 19, true), 40);
    rule.Restart();
    now += 5000;
    EXPECT_EQ(rule.Next(900000, false, 19, true), 0) << "the first frame after the queue ran dry";
    EXPECT_EQ(rule.Next(900000 + 3600, false, 19, true), 40) << "measured from the restarted clock";
}

TEST(Pacing, WaitIsCappedAndTimeStampsWrap)
{
    std::uint32_t now = 0;
    PacingRule rule([&] { return now; });
    rule.Next(0, true, 19, true);
    EXPECT_EQ(rule.Next(90000 * 60, false, 19, true), PacingRule::kCapMs) << "a minute's jump waits 1 s at most";
    rule.Restart();
    // This is 1800 ticks before the wrap; with the 1800 after it the difference is 3600 ticks, or
    // 40 ms.
    rule.Next(0xFFFFFFFFu - 1799, true, 19, true);
    EXPECT_EQ(rule.Next(1800, false, 19, true), 40) << "the unsigned difference across the wrap";
}

} // namespace

// The sums the live-view benchmark reads: fills added up, a report at most every 5 s of
// the clock, whatever the frame rate (wrapping clock included).
TEST(QueueFill, SumsFramesAndQueuedFramesAndReportsEveryFiveSeconds)
{
    struct Case {
        std::uint32_t start;
        std::uint32_t stepMs;
    };
    // The third clock starts 4096 ms before its wrap and so passes zero in mid-run.
    for (const Case c : {Case{0, 40}, Case{0, 500}, Case{0xFFFFF000u, 40}}) {
        QueueFillSums fill;
        int reports = 0;
        std::uint32_t now = c.start;
        for (int i = 0; i < 250; ++i, now += c.stepMs)
            reports += fill.Add(i % 4, now) ? 1 : 0;
        // 250 calls span 249 steps: 9960 ms give 1 report, 124500 ms give 24.
        EXPECT_EQ(reports, static_cast<int>(249 * c.stepMs / 5000)) << c.stepMs;
        EXPECT_EQ(fill.frames, 250u);
        // 62 rounds of 0 + 1 + 2 + 3, then 0 and 1 for the last two frames: 373. Reports do not
        // clear the sums.
        EXPECT_EQ(fill.queued, 62u * 6 + 1);
        fill.Add(-1, now); // a queue gone meanwhile counts as empty
        EXPECT_EQ(fill.queued, 62u * 6 + 1);
    }
}
