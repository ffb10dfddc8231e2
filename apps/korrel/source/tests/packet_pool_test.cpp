// The payload buffers of a media source: reused from frame to frame, grown for a larger
// frame, distinct while lent out, and a few idle ones kept.
#include "packet_pool.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(PacketPool, AFrameAfterAFrameReusesTheSameBuffer)
{
    PacketPool pool;
    uint8_t *first = pool.acquire(50'000);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, 50'000); // the whole size is usable
    pool.release(first);
    for (uint32_t size : {1u, 20'000u, 50'000u, 65'536u}) {
        uint8_t *again = pool.acquire(size);
        EXPECT_EQ(again, first) << size << " bytes fit the buffer already held";
        pool.release(again);
    }
    EXPECT_EQ(pool.held(), 1u);
}

TEST(PacketPool, ALargerFrameGrowsAnIdleBufferAndLentBuffersAreDistinct)
{
    PacketPool pool;
    uint8_t *small = pool.acquire(1000);
    pool.release(small);
    uint8_t *large = pool.acquire(3'000'000);
    ASSERT_NE(large, nullptr);
    std::memset(large, 0xCD, 3'000'000);
    EXPECT_EQ(pool.held(), 1u) << "the idle buffer grew instead of a second one";

    uint8_t *other = pool.acquire(1000); // the large one is still lent (a snapshot beside a frame)
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, large);
    std::memset(other, 0xEF, 1000);
    EXPECT_EQ(large[2'999'999], 0xCD);
    pool.release(other);
    pool.release(large);
}

TEST(PacketPool, KeepsAFewIdleBuffersAndIgnoresWhatItDidNotLend)
{
    PacketPool pool(2);
    uint8_t *lent[4];
    for (uint8_t *&b : lent)
        b = pool.acquire(100);
    EXPECT_EQ(pool.held(), 4u);
    for (uint8_t *b : lent)
        pool.release(b);
    EXPECT_EQ(pool.held(), 2u);

    uint8_t outside[8];
    pool.release(outside);
    pool.release(nullptr);
    EXPECT_EQ(pool.held(), 2u);
    EXPECT_EQ(pool.acquire(0), nullptr);
}
