// A client of the RTP tests with its RTSP state; the receiving side is in testing/.
#pragma once

#include "protocol_rtsp.h"
#include "rtp_receiver.h"
#include "stream_types.h"

#include <cstdint>
#include <span>

namespace rtp_test {

// A client of a profile with its RtspPrivate and server block, as the profile thread
// holds it.
struct TestClient {
    TestClient();
    ~TestClient();
    StreamInfo info{};
    ClientNode client{};
    RtspPrivate priv{};
    StreamTrack video{};
    StreamTrack audio{};
    // Sends one frame of the track (0 video, 1 audio) with the time stamp.
    int send(int track, std::span<const uint8_t> frame, uint32_t seconds, uint32_t microseconds);
};

} // namespace rtp_test
