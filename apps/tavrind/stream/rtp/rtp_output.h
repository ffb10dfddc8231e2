// The RTP session of one track of a client and the RTP header: one media frame of a
// stream profile becomes RTP packets for one client, sent over UDP (unicast or
// multicast) or interleaved on the RTSP connection. The payload formats are one file
// each: rtp_h264 (RFC 6184), rtp_jpeg (RFC 2435), rtp_audio (AAC, AMR-NB, G.711, G.726,
// L16 and MPEG-4 video as it comes); RTCP is in rtcp.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr int kRtpHeaderSize = 12;
inline constexpr int kRtpPacketBufferSize = 2048;
inline constexpr int kRtpMaxPayload = 1460;
inline constexpr int kInterleaveBufferSize = 40960;

// RTP state of one track of a client.
struct RtpSession {
    int32_t payloadType;   // from the description
    uint32_t ssrc;         // from SETUP
    uint16_t sequence;     // of the next packet
    uint32_t timestamp;    // of the current frame
    uint32_t timeBase;     // clock value of the first frame after a (re)start
    uint32_t sampleCounter; // running time stamp of the AAC, G.726 and AMR clocks
    int32_t maxPayload;
    uint32_t packetCount;
    uint32_t octetCount;
    int32_t firstPacket;   // the next frame restarts the time base
    int32_t rtpFd, rtcpFd; // -1 when closed
    sockaddr_in rtpPeer, rtcpPeer;
    int32_t serverRtpPort, serverRtcpPort;
    int32_t clientRtpPort, clientRtcpPort;
    int32_t ttl;
    // RTCP is taken only from this address (the client's own); datagrams from anywhere
    // else are dropped, so that a stranger can neither end nor prolong the client.
    in_addr rtcpSource;
    // The RTCP watch (rtcp.cpp) of the thread that last sent on the session (-1: none).
    int32_t rtcpWatch;
};

// Opens the RTP socket on `local_port` and the RTCP socket on `local_port` + 1 (any local
// port for multicast) toward `peer_address`:`peer_port` and port + 1. 0 or -1 (nothing
// left open). Resets the time stamps, sets the first-packet flag and the payload limit.
int rtp_session_open(RtpSession *session, const char *peer_address, int peer_port, int local_port, int multicast,
                     int ttl, const char *local_address);
// Sends an RTP packet, or an RTCP packet (second byte 200..204) on the RTCP socket.
int rtp_session_send(RtpSession *session, const uint8_t *packet, int length);
void rtp_session_close(RtpSession *session);

// clock x seconds + round(clock x microseconds / 1e6), modulo 2^32.
uint32_t rtp_timestamp(uint32_t clock, uint32_t seconds, uint32_t microseconds);
// Sets the session's time stamp for a frame of the track's codec.
void rtp_set_timestamp(RtpSession *session, const StreamTrack *track, StreamTimestamp time);
// Writes the 12-byte header and the payload into out; advances the counters.
// Returns payload length + 12.
int rtp_build_packet(RtpSession *session, uint8_t *out, const uint8_t *payload, int length, int marker);
// Writes only the 12-byte header of a packet of `length` payload bytes; advances the
// counters as rtp_build_packet does.
void rtp_build_header(RtpSession *session, uint8_t *out, int length, int marker);

// What rtp_send_frame gives when the client said RTCP BYE: its RTP stream is to stop and
// its RTP sockets to close, while its RTSP connection stays for the TEARDOWN that follows.
inline constexpr int kRtpPeerLeft = 1;

// Sends `length` bytes of `frame` of `track` on the client's session of track index
// `index` (UDP, or interleaved on channel 2 x index of the client's connection), then
// takes the client's RTCP and sends a sender report when one is due: 0 sent,
// kStreamWouldBlock the client's socket or connection is full (skip to the next key
// frame), kRtpPeerLeft on RTCP BYE, -1 failure.
int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const uint8_t *frame, int length, StreamTimestamp time);
// The same for a frame of a profile thread: what is worked out for the frame once (the
// H.264 packets) is shared by the viewers of frames with the same serial.
int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const StreamFrame &frame);
