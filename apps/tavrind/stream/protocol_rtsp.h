// The "RTSP" stream protocol's per-client state and operations: the private record of a
// client, the keep-alive check, the opening of a track's transport at SETUP (UDP unicast
// with the port search, multicast, interleaved) and the frame sending.
#pragma once

#include "rtsp_command.h"
#include "rtsp_output.h"
#include "stream_types.h"

#include <netinet/in.h>

inline constexpr int kRtspUdpKeepaliveSeconds = 60;
inline constexpr int kRtspTcpKeepaliveSeconds = 10;
inline constexpr int kRtspDefaultMulticastTtl = 16;
inline constexpr int kRtspPacketBufferSize = 2048;


// The client's tdata: allocated zero-filled with the client, freed with it. Before each
// Send_Stream the caller fills the frame fields.
struct RtspPrivate {
    RtpSession sessions[2]; // tracks 0 and 1 of the client's track list
    char sessionId[32];     // 16 hex digits, made by SETUP
    // The frame to send.
    const StreamTrack *frameTrack; // the profile's video or audio track
    int32_t frameLength;
    int32_t frameTrackIndex; // the client's track index of the frame (0 or 1)
    StreamTimestamp frameTime;
    // One RTP packet, with room in front for the 4-byte interleave head.
    uint8_t packet[kRtspPacketBufferSize];
};

// Opens the sessions of a fresh record: both closed.
void rtsp_private_init(RtspPrivate *priv);

// Operation bodies of the "RTSP" StreamProtocol record (Parse_Request is the request
// parser's).
int Rtsp_Send_Stream(ClientNode *client, uint8_t *frame);
// 1 alive, 0 timed out.
int Rtsp_Check_Keepalive(ClientNode *client);

// Opens track `track`'s RTP and RTCP sockets for SETUP toward `destination` (IPv4
// address and port, network order). Interleaved: nothing to open. Unicast UDP: the next
// free pair of the configured port range. Multicast: the profile's group; with port 0 a
// port of the range, written back into `destination`. An earlier open session of the
// track is closed first. 0 or -1.
int Rtsp_Setup_Transport(ClientNode *client, int track, sockaddr_in *destination);
