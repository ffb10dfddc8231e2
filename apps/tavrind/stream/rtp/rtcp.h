// RTCP of a client's RTP sessions: the client's reports (a BYE stops its stream, any
// report counts as a keep-alive) and our sender reports.
#pragma once

#include "stream_types.h"

#include <cstdint>

struct RtpSession;

inline constexpr int kSenderReportInterval = 5; // seconds
inline constexpr int kRtcpSenderReportSize = 28;
inline constexpr uint32_t kNtpUnixOffset = 2208988800u;

// One waiting RTCP packet from the session's client: its byte count, 0 when none waits,
// -1 on a receive error. A datagram on the RTP socket, or from another address, is
// received and dropped. Never blocks.
int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size);
// The same for the frame with serial `serial` (0: none) of a thread that sends to many
// sessions: the sockets of all sessions the thread sends on are waited for once per frame
// (without a time-out), and a session none of whose sockets was readable then is not
// looked at again for that frame.
int rtcp_session_recv(RtpSession *session, uint8_t *buffer, int size, uint64_t serial);

// The 28-byte sender report of the session at the frame time; returns its length.
int rtcp_send_sender_report(const RtpSession *session, uint8_t *out, StreamTimestamp time);

// After a frame (serial as rtcp_session_recv) went out on the UDP session of track index `index`: takes the client's
// waiting RTCP (on the video track: a keep-alive, or a BYE) and sends a sender report when
// one is due (a full send buffer skips it). 0, kRtpPeerLeft (rtp_output.h) on a BYE, -1 on a failed send.
int rtcp_exchange(ClientNode *client, RtpSession *session, int index, StreamTimestamp time, uint64_t serial = 0);
