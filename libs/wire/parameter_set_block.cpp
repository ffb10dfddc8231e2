/*
 * Walks the block front to back and holds each length against the 256-byte limit before asking
 * whether its bytes are there, so an impossible length is Invalid at once and never a wait for
 * more data.
 */
#include "parameter_set_block.h"

#include "byte_order.h"

ParameterSetBlockRead parameter_set_block_read(std::span<const uint8_t> bytes, ParameterSets *sets)
{
    constexpr std::size_t kLengths = 8; // the two length fields
    if (bytes.size() < 4)
        return ParameterSetBlockRead::Incomplete;
    uint32_t sps = load_le32(bytes.data());
    if (sps == 0 || sps > kParameterSetBlockMax - kLengths)
        return ParameterSetBlockRead::Invalid;
    if (bytes.size() < kLengths + sps)
        return ParameterSetBlockRead::Incomplete;
    uint32_t pps = load_le32(bytes.data() + 4 + sps);
    // sps is at most 248 here, so the subtraction cannot go below 0. With an SPS of 200 bytes the
    // PPS may have 1 to 48.
    if (pps == 0 || pps > kParameterSetBlockMax - kLengths - sps)
        return ParameterSetBlockRead::Invalid;
    if (bytes.size() < kLengths + sps + pps)
        return ParameterSetBlockRead::Incomplete;
    if (sets != nullptr) {
        sets->sps = bytes.subspan(4, sps);
        sets->pps = bytes.subspan(kLengths + sps, pps);
    }
    return ParameterSetBlockRead::Block;
}
