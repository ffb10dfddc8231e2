/*
 * Wires a client to its own RTSP record and server block, then passes frames straight to
 * rtp_send_frame, without Rtsp_Send_Stream.
 */
#include "rtp_test_util.h"

#include "rtp_output.h"

namespace rtp_test {

TestClient::TestClient()
{
    // A zeroed session would name descriptor 0; this marks both closed.
    rtsp_private_init(&priv);
    client.tdata = &priv;
    client.tInfo = &info;
    client.fd = -1;
    client.skipParameterSets = 1;
    client.videoTrackIndex = 0;
    client.audioTrackIndex = 1;
    video.kind = 0;
    video.codecId = CODEC_ID_H264;
    video.width = 640;
    video.height = 360;
    video.fps = 30;
    audio.kind = 1;
    audio.codecId = CODEC_ID_AAC;
    // An empty range: take_port() returns -1 at once.
    info.rtpPortStart = 0;
    info.rtpPortEnd = -1;
}

TestClient::~TestClient()
{
    rtp_session_close(&priv.sessions[0]);
    rtp_session_close(&priv.sessions[1]);
}

// The track indexes the sessions directly, so it must be 0 or 1; kRtpPeerLeft reaches the caller
// unchanged.
int TestClient::send(int track, std::span<const uint8_t> frame, uint32_t seconds, uint32_t microseconds)
{
    return rtp_send_frame(&client, &priv.sessions[track], track, track == 0 ? &video : &audio, frame.data(),
                          static_cast<int>(frame.size()), {seconds, microseconds});
}

} // namespace rtp_test
