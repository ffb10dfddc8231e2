// The H.264 parameter-set block, read by the video side, the live source and the SDP.
#include "parameter_set_block.h"

#include "byte_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A block of the given lengths (SPS bytes 0x67..., PPS bytes 0x68...), `extra` bytes after.
std::vector<uint8_t> block(uint32_t sps, uint32_t pps, std::size_t extra = 0)
{
    std::vector<uint8_t> b(4);
    store_le32(b.data(), sps);
    b.insert(b.end(), sps, 0x67);
    // Growing the vector may move its storage, so the place of the PPS length is worked out
    // afterwards, from the new data() and size.
    b.resize(b.size() + 4);
    store_le32(b.data() + b.size() - 4, pps);
    b.insert(b.end(), pps, 0x68);
    b.insert(b.end(), extra, 0xEE);
    return b;
}

// With an SPS of 10 bytes the PPS length stands at 4 + 10 = 14 and the PPS at 18. The pointer
// checks prove that the spans view the block itself, and the 20 extra bytes must not change the
// result.
TEST(ParameterSetBlock, ReadsBothSetsInPlace)
{
    std::vector<uint8_t> b = block(10, 4, 20);
    ParameterSets sets;
    ASSERT_EQ(parameter_set_block_read(b, &sets), ParameterSetBlockRead::Block);
    EXPECT_EQ(sets.sps.data(), b.data() + 4);
    EXPECT_EQ(sets.sps.size(), 10u);
    EXPECT_EQ(sets.pps.data(), b.data() + 18);
    EXPECT_EQ(sets.pps.size(), 4u);
}

TEST(ParameterSetBlock, BoundsOfEveryLength)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        ParameterSetBlockRead expected;
    };
    std::vector<uint8_t> huge_sps = block(1, 1);
    // Only the length field is changed; the block still has 10 bytes. Invalid is expected rather
    // than Incomplete, so the limit must be tested before the size.
    store_le32(huge_sps.data(), 0xFFFFFFF0u);
    std::vector<uint8_t> huge_pps = block(10, 1);
    const std::vector<uint8_t> whole = block(10, 4);
    // In 32 bits, 8 + 10 + 0xFFFFFFFC wraps to 14, which is less than the 19 bytes present, so a
    // reader that summed first would accept it.
    store_le32(huge_pps.data() + 14, 0xFFFFFFFCu);
    // The two lengths take 8 bytes: 200 + 48 + 8 is exactly 256, and 249 is over the 248 left for
    // an SPS. The whole block has 22 bytes; its first 12 hold only 8 of the 10 SPS bytes.
    const Case cases[] = {
        {"the largest block", block(200, 48), ParameterSetBlockRead::Block},
        {"one byte over 256", block(200, 49), ParameterSetBlockRead::Invalid},
        {"an SPS that leaves no room for the PPS length", block(249, 1), ParameterSetBlockRead::Invalid},
        {"an empty SPS", block(0, 4), ParameterSetBlockRead::Invalid},
        {"an empty PPS", block(10, 0), ParameterSetBlockRead::Invalid},
        {"an SPS length that wraps", huge_sps, ParameterSetBlockRead::Invalid},
        {"a PPS length that wraps", huge_pps, ParameterSetBlockRead::Invalid},
        {"no length yet", {1, 0}, ParameterSetBlockRead::Incomplete},
        {"the SPS cut", std::vector<uint8_t>(whole.begin(), whole.begin() + 12), ParameterSetBlockRead::Incomplete},
        {"the PPS cut", std::vector<uint8_t>(whole.begin(), whole.end() - 1), ParameterSetBlockRead::Incomplete},
    };
    for (const Case &c : cases) {
        // Both spans start empty, so the check below can tell that a refused block left them
        // untouched.
        ParameterSets sets{};
        EXPECT_EQ(parameter_set_block_read(c.bytes, &sets), c.expected) << c.name;
        if (c.expected != ParameterSetBlockRead::Block) {
            EXPECT_TRUE(sets.sps.empty() && sets.pps.empty()) << c.name << ": nothing written";
        }
    }
}

} // namespace
