// The "RTSP" stream protocol: the private record of a client, the keep-alive check, the
// opening of a track's transport at SETUP (UDP unicast with the port search, multicast,
// interleaved), the frame sending and the protocol's operation table.
#pragma once

#include "rtsp_command.h"
#include "rtp_output.h"
#include "stream_types.h"

#include <netinet/in.h>

inline constexpr int kRtspUdpKeepaliveSeconds = 60;
inline constexpr int kRtspTcpKeepaliveSeconds = 10;
inline constexpr int kRtspDefaultMulticastTtl = 16;
// A connection without a session: its first request answered within this, and each next
// request within kRtspIdleSeconds of the last answer.
inline constexpr int64_t kRtspRequestDeadlineMs = 5000;
inline constexpr int kRtspIdleSeconds = 30;

// The client's tdata: allocated zero-filled with the client, freed with it.
struct RtspPrivate {
    RtpSession sessions[2]; // tracks 0 and 1 of the client's track list
    char sessionId[32];     // 16 hex digits, made by SETUP
};

extern StreamProtocol rtsp_protocol;

// Opens the sessions of a fresh record: both closed.
void rtsp_private_init(RtspPrivate *priv);

// Operation bodies of the "RTSP" StreamProtocol record (Parse_Request is the request
// parser's). Open_Client: both RTP sessions start closed.
int Rtsp_Open_Client(ClientNode *client);
// The frame on the client's track of its class (video or audio): 0 sent, kStreamWouldBlock
// the client's connection is full (skip to the next key frame), -1 failure or RTCP BYE.
int Rtsp_Send_Stream(ClientNode *client, const StreamFrame *frame);
// Close_Client: a feeder's group goes on for the other viewers; every socket the client
// still holds is closed, whatever its state and last transport (a SETUP after TEARDOWN,
// or one track over UDP and the other interleaved).
void Rtsp_Close_Client(ClientNode *client);
// Closes the client's RTP sessions.
void Rtsp_Close_Sessions(ClientNode *client);
// 1 alive, 0 timed out. With a session: UDP clients by their last request (60 s), TCP
// clients by their last send (10 s). Without one (on a profile since joinedMs): the request
// deadline and the idle limit above.
int Rtsp_Check_Keepalive(ClientNode *client);
// Answers the buffered request with an error status (the login challenge for 401).
int Rtsp_Refuse(ClientNode *client, int status);

// Opens track `track`'s RTP and RTCP sockets for SETUP toward `destination` (IPv4
// address and port, network order). Interleaved: nothing to open. Unicast UDP: the next
// free pair of the configured port range. Multicast: the profile's group; with port 0 a
// port of the range, written back into `destination`. An earlier open session of the
// track is closed first. 0 or -1.
int Rtsp_Setup_Transport(ClientNode *client, int track, sockaddr_in *destination);
