/*
 * Drives the clock with 32-bit stamps at 90000 a second and checks the positions it returns,
 * counted in sixtieths of a second. The first stamp is position 0 and later ones build on the
 * calls before, so each independent sequence needs a new clock or a reset.
 */
#include "video_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::int64_t> stamps(std::uint32_t first, const std::vector<std::uint32_t> &steps, VideoClock &clock)
{
    std::vector<std::int64_t> pts{clock.Advance(first).pts};
    std::uint32_t at = first;
    for (std::uint32_t step : steps)
        pts.push_back(clock.Advance(at += step).pts);
    return pts;
}

TEST(VideoClock, TwentyFiveFramesPerSecondFollowsTheElapsedTime)
{
    VideoClock clock;
    std::vector<std::int64_t> pts = stamps(123456, std::vector<std::uint32_t>(249, 3600), clock);
    // 40 ms is 2.4 ticks, so the exact positions 0, 2.4, 4.8, 7.2 and 9.6 are cut to these whole
    // ones.
    EXPECT_EQ((std::vector<std::int64_t>{0, 2, 4, 7, 9}), std::vector<std::int64_t>(pts.begin(), pts.begin() + 5));
    for (std::size_t i = 1; i < pts.size(); ++i) {
        std::int64_t step = pts[i] - pts[i - 1];
        EXPECT_TRUE(step == 2 || step == 3) << "frame " << i;
        std::int64_t exact = static_cast<std::int64_t>(i) * 40 * 60 / 1000;
        EXPECT_LE(std::abs(pts[i] - exact), 1) << "frame " << i;
    }
    EXPECT_EQ(clock.ElapsedMs(), clock.Ticks() * 1000 / 60);
}

TEST(VideoClock, EqualStampsStillAdvanceAndJumpsResync)
{
    struct Case {
        const char *what;
        std::uint32_t step;
        std::int64_t pts;
        bool resynced;
    };
    const Case cases[] = {
        {"equal stamps advance by one tick", 0, 1, false},
        {"one tick back is a huge jump: re-sync, 16 ms", 0xFFFFFFFFu, 0, true},
        {"more than 60 s forward: re-sync", 90000u * 61, 0, true},
        {"60 s forward is kept", 90000u * 60, 3600, false},
    };
    for (const Case &c : cases) {
        VideoClock clock;
        clock.Advance(900000);
        // The addition wraps: a step of 0xFFFFFFFF gives 899999, one below the first stamp. A
        // re-sync counts 16 ms, 0.96 of a tick, yet must still move on by one.
        VideoClock::Step step = clock.Advance(900000 + c.step);
        EXPECT_EQ(step.resynced, c.resynced) << c.what;
        if (c.resynced)
            EXPECT_EQ(step.pts, 1) << c.what << " (16 ms is less than two ticks)";
        else
            EXPECT_EQ(step.pts, c.pts) << c.what;
    }
}

TEST(VideoClock, AFirstStampOfZeroStartsTheFile)
{
    VideoClock clock;
    EXPECT_EQ(clock.Advance(0).pts, 0);
    EXPECT_EQ(clock.Advance(3600).pts, 2);
    // After the reset 7200 is the new zero; counted from the first stamp it would be 80 ms,
    // position 4.
    clock.Reset();
    EXPECT_EQ(clock.Advance(7200).pts, 0);
}

} // namespace
