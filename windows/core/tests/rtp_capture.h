// Reads the checked-in captures of a camera's stream (windows/tests/fixtures): the DESCRIBE
// reply's stream description and the video packets of the interleaved records that followed
// ("$", channel, 16-bit length, RTP packet; channel 0 video).
#pragma once

#include "rtsp_dialogue.h"
#include "stream_description.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The description of a DESCRIBE reply; nothing when the reply is refused.
inline std::optional<StreamDescription> capture_description(std::string reply)
{
    SDK_NetworkInfo network{};
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    reply.push_back('\0');
    int length = static_cast<int>(reply.size() - 1);
    if (center.ParseReply(reply.data(), &length, kRtspDescribe, receiver) != 1)
        return std::nullopt;
    return receiver.description;
}

// The RTP packets on channel 0, in order, up to the first cut record.
inline std::vector<std::vector<std::uint8_t>> capture_video_packets(const std::string &capture)
{
    std::vector<std::vector<std::uint8_t>> video;
    for (std::size_t at = 0; at + 4 <= capture.size() && capture[at] == '$';) {
        std::size_t size = std::uint8_t(capture[at + 2]) << 8 | std::uint8_t(capture[at + 3]);
        if (at + 4 + size > capture.size())
            break;
        if (capture[at + 1] == 0 && size >= 12)
            video.emplace_back(capture.begin() + static_cast<long>(at) + 4,
                               capture.begin() + static_cast<long>(at + 4 + size));
        at += 4 + size;
    }
    return video;
}
