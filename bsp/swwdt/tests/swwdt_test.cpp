/*
 * Drives the watchdog table with a hand-advanced clock, so ten-minute time-outs pass without
 * waiting. The table is global to the process, so the fixture unregisters what each test added and
 * then restores the system clock.
 */
#include "swwdt.h"

#include <gtest/gtest.h>

namespace {

int64_t g_now_ms = 0;
int64_t fake_now() { return g_now_ms; }

class Swwdt : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now_ms = 1'000'000;
        swwdt_set_clock(fake_now);
    }
    void TearDown() override
    {
        // Identifiers a test has already unregistered just return -1 here.
        for (int id : ids_)
            swwdt_unregister(id);
        swwdt_set_clock(nullptr);
    }
    int add(const char *name, int timeout)
    {
        int id = swwdt_register(name, timeout);
        ids_.push_back(id);
        return id;
    }
    std::vector<int> ids_;
};

TEST_F(Swwdt, CountsOnlyObjectsSilentPastTheirTimeout)
{
    int sink = add("media_sink_loop", 600);
    int main_loop = add("media_main_loop", 600);
    ASSERT_GE(sink, 0);
    ASSERT_GE(main_loop, 0);
    EXPECT_EQ(swwdt_watching(), 0);

    g_now_ms += 600'000; // exactly the time-out: not yet late
    EXPECT_EQ(swwdt_watching(), 0);
    swwdt_alive(main_loop);
    g_now_ms += 1'000;
    // The sink loop is now 601,000 ms silent against 600,000, the main loop only 1,000.
    EXPECT_EQ(swwdt_watching(), 1) << "only the sink loop stayed silent";

    // Lateness is not latched: one report from a late object clears it.
    swwdt_alive(sink);
    EXPECT_EQ(swwdt_watching(), 0);
}

TEST_F(Swwdt, UnregisteredObjectsAreNoLongerWatched)
{
    int id = add("media_main_loop", 600);
    g_now_ms += 601'000;
    EXPECT_EQ(swwdt_watching(), 1);
    EXPECT_EQ(swwdt_unregister(id), 0);
    EXPECT_EQ(swwdt_watching(), 0);
    EXPECT_EQ(swwdt_alive(id), -1);
    EXPECT_EQ(swwdt_unregister(id), -1);
}

TEST_F(Swwdt, RefusesBadRegistrations)
{
    EXPECT_EQ(swwdt_register(nullptr, 600), -1);
    EXPECT_EQ(swwdt_register("x", 0), -1);
    // One identifier below the table's range and one beyond it.
    EXPECT_EQ(swwdt_alive(-1), -1);
    EXPECT_EQ(swwdt_alive(1000), -1);
}

} // namespace
