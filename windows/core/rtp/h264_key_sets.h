// The H.264 parameter sets a key frame is handed on with, each behind its start code as a
// description's sprop-parameter-sets give them. A camera may describe its stream without
// them (its encoder had none yet) and send them in band before every key frame instead;
// then the latest of those are kept, so that the picture size is known and every key frame
// handed on can be decoded (or recorded) on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class H264KeySets {
public:
    // A set with its start code, at most as long as a description's may be.
    static constexpr std::size_t kMaxSetBytes = 512;

    // The description's sets (start code included), whatever they hold.
    void FromDescription(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);
    // The description's SPS gave the picture size: its sets stay, sets in band are left alone.
    void KeepDescriptionSets() { fromDescription_ = true; }
    // An SPS or PPS that came in band (NAL header byte first). True when it changed the
    // sets. An SPS that gives no picture size, or a set too long to keep, is not taken.
    bool TakeInBand(std::span<const std::uint8_t> nal);
    // The key-frame prefix: SPS, PPS, and the start code of the frame's first slice.
    std::vector<std::uint8_t> Prefix() const;

private:
    std::vector<std::uint8_t> sps_, pps_;
    bool fromDescription_ = false;
};
