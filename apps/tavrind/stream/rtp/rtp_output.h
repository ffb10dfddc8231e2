// RTP packetisation and RTCP: one media frame of a stream profile becomes RTP packets
// for one client, sent over UDP (unicast or multicast) or interleaved
// on the RTSP connection. H.264 after RFC 6184 (single NAL unit packets and FU-A), JPEG
// after RFC 2435 (quantisation tables in band), AAC after RFC 3640 (AAC-hbr), AMR-NB after
// RFC 4867 (octet-aligned); G.711, G.726, L16 and MPEG-4 video go as they come.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr int kRtpHeaderSize = 12;
inline constexpr int kRtpPacketBufferSize = 2048;
inline constexpr int kRtpMaxPayload = 1460;
inline constexpr int kRtpJpegHeaderSize = 8;
// H.264 payload limits: the IP/UDP budget of one packet, and the smaller one that keeps
// an interleaved packet with its '$' head well inside one TCP segment.
inline constexpr int kH264UdpPayloadLimit = 1436;
inline constexpr int kH264TcpPayloadLimit = 1244;
inline constexpr int kInterleaveBufferSize = 40960;
inline constexpr int kSenderReportInterval = 5; // seconds
inline constexpr int kRtcpSenderReportSize = 28;
inline constexpr uint32_t kNtpUnixOffset = 2208988800u;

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
};

// RFC 2435 state of one JPEG frame: the main header, the tables found in the frame and
// where its scan data begins.
struct RtpJpegHeader {
    uint32_t fragmentOffset; // of the next packet's first scan byte
    uint8_t type;            // 0: 4:2:2, 1: 4:2:0
    uint8_t q;               // 255: tables in band
    uint8_t width8, height8; // size / 8
    uint8_t tables[128];     // luminance then chrominance table, zigzag order
    int32_t tableLength;     // 0, 64 or 128
    int32_t scanStart;       // offset of the scan data in the frame; -1 when none
};

// Opens the RTP socket on `local_port` and the RTCP socket on `local_port` + 1 (any local
// port for multicast) toward `peer_address`:`peer_port` and port + 1. 0 or -1 (nothing
// left open). Resets the time stamps, sets the first-packet flag and the payload limit.
int rtp_session_open(RtpSession *session, const char *peer_address, int peer_port, int local_port, int multicast,
                     int ttl, const char *local_address);
// Sends an RTP packet, or an RTCP packet (second byte 200..204) on the RTCP socket.
int rtp_session_send(RtpSession *session, const uint8_t *packet, int length);
// One waiting RTCP packet from the session's client: its byte count, 0 when none waits,
// -1 on a receive error. A datagram on the RTP socket, or from another address, is
// received and dropped. Never blocks.
int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size);
void rtp_session_close(RtpSession *session);

// clock x seconds + round(clock x microseconds / 1e6), modulo 2^32.
uint32_t rtp_timestamp(uint32_t clock, uint32_t seconds, uint32_t microseconds);
// Sets the session's time stamp for a frame of the track's codec.
void rtp_set_timestamp(RtpSession *session, const StreamTrack *track, StreamTimestamp time);
// Writes the 12-byte header and the payload into out; advances the counters.
// Returns payload length + 12.
int rtp_build_packet(RtpSession *session, uint8_t *out, const uint8_t *payload, int length, int marker);

// Payload of one chunk by codec, written to out; its length (0 when something is missing).
int Rtsp_Output_Payload_Header(RtpSession *session, const StreamTrack *track, uint8_t *out, const uint8_t *data,
                               int length, RtpJpegHeader *jpeg);

// Parses the frame's JFIF headers: tables, chroma type, size (the track's size when the
// frame has no SOF0) and the start of the scan data.
void jpeg_header_init(RtpJpegHeader *header, int width, int height, const uint8_t *frame, int length);
// Main header (and, for offset 0, the quantisation table header and tables) then the
// chunk of scan data; advances the fragment offset. Returns the payload length.
int jpeg_payload(RtpJpegHeader *header, uint8_t *out, const uint8_t *chunk, int length);
int aac_payload(uint8_t *out, const uint8_t *chunk, int length);
int amr_payload(uint8_t *out, const uint8_t *chunk, int length);

// Position of the first 00 00 00 01 start code that begins before length - 3, or -1.
int h264_get_nal_start(const uint8_t *data, int length, int type);
// Position of the start code of the frame's first slice NAL (type 1 or 5), skipping SEI,
// SPS and PPS; -1 when there is none or another NAL type comes first.
int skip_non_frame_header(int channel, const uint8_t *frame, int length);

// The 28-byte sender report of the session at the frame time; returns its length.
int rtcp_send_sender_report(const RtpSession *session, uint8_t *out, StreamTimestamp time);

// Sends `length` bytes of `frame` of `track` on the client's session of track index
// `index` (UDP, or interleaved on channel 2 x index of the client's connection), then
// takes the client's RTCP and sends a sender report when one is due: 0 sent,
// kStreamWouldBlock the client's connection is full (skip to the next key frame), -1
// failure or RTCP BYE.
int rtp_send_frame(ClientNode *client, RtpSession *session, int index, const StreamTrack *track,
                   const uint8_t *frame, int length, StreamTimestamp time);
