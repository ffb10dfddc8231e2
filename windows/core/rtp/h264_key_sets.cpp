/*
 * Keeps one SPS and one PPS, each behind a start code, taken from the stream's description or from
 * NAL units in the media, and joins them into the bytes placed in front of a key frame.
 */
#include "h264_key_sets.h"

#include "h264_sps.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

std::vector<std::uint8_t> capped(std::span<const std::uint8_t> set)
{
    return {set.begin(), set.begin() + static_cast<std::ptrdiff_t>(std::min(set.size(), H264KeySets::kMaxSetBytes))};
}

} // namespace

void H264KeySets::FromDescription(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps)
{
    sps_ = capped(sps);
    pps_ = capped(pps);
    // Sets that come in band may replace these until KeepDescriptionSets() is called.
    fromDescription_ = false;
}

bool H264KeySets::TakeInBand(std::span<const std::uint8_t> nal)
{
    // The 4 bytes of the start code count towards the 512, so a NAL unit of 508 bytes is still
    // taken and one of 509 is not.
    if (fromDescription_ || nal.empty() || nal.size() > kMaxSetBytes - sizeof kStartCode)
        return false;
    const int type = nal[0] & 0x1F;
    std::vector<std::uint8_t> *kept = type == 7 ? &sps_ : type == 8 ? &pps_ : nullptr;
    if (kept == nullptr || (type == 7 && !h264_sps_picture_size(nal)))
        return false;
    if (kept->size() == nal.size() + sizeof kStartCode &&
        std::equal(nal.begin(), nal.end(), kept->begin() + sizeof kStartCode))
        return false; // repeated before each key frame: nothing new
    kept->assign(std::begin(kStartCode), std::end(kStartCode));
    kept->insert(kept->end(), nal.begin(), nal.end());
    return true;
}

std::vector<std::uint8_t> H264KeySets::Prefix() const
{
    std::vector<std::uint8_t> prefix(sps_);
    prefix.insert(prefix.end(), pps_.begin(), pps_.end());
    prefix.insert(prefix.end(), std::begin(kStartCode), std::end(kStartCode));
    return prefix;
}
