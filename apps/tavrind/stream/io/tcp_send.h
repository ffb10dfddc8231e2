// Sending on the stream server's TCP connections.
//
// tcp_send is the plain blocking-with-retries send of a whole buffer (not for a profile
// pass). The client senders below never wait: whatever the socket does not take at once
// is kept as the client's unsent tail, pushed on when the connection has room
// (stream_client_flush, from the profile thread's wait) and finished before anything else
// is sent to that client, so that parts, replies and interleaved packets never interleave
// inside one another.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

// A tail that the peer has not taken a byte of for this long means a stalled peer.
inline constexpr int64_t kTcpSendStallMs = 10000;
// Upper bound of what a client may owe: a frame queued behind kTcpFrameBudget, or one
// largest part, plus replies.
inline constexpr std::size_t kTcpSendTailMax = 4u << 20;

// Sends all `length` bytes, waiting 1 ms after each EAGAIN. Returns `length`; kStreamWouldBlock when
// the socket stayed full for more than 100 waits in this call (bytes sent before stay
// sent); the negated errno of any other failure.
int tcp_send(int fd, const void *data, int length);
// Replaces the 1 ms wait after an EAGAIN (nullptr restores it). Tests make the peer read
// there, so that whether the budget runs out does not depend on when a reader is scheduled.
using TcpSendWaitFn = void (*)();
void tcp_send_set_wait(TcpSendWaitFn wait);

// What a client may owe from earlier frames when the next frame comes: a viewer that owes
// more takes the stream slower than it comes, and skips to the next key frame.
inline constexpr std::size_t kTcpFrameBudget = 512u << 10;

// Sends one whole frame-sized unit (an HTTP part). When an earlier tail is still pending
// the unit is skipped: kStreamWouldBlock (the caller waits for the next key frame).
// Otherwise 0: the unit went out or its unsent rest became the tail. Negative errno on
// failure, also -ETIMEDOUT when a tail has made no progress for kTcpSendStallMs.
int stream_client_send_frame(ClientNode *client, const iovec *parts, int count);
// Sends the interleaved packets of one frame on the client's RTSP connection, each packet
// gathered from `parts_per_packet` buffers ('$', channel and 16-bit length at the front of
// its first), straight from where they lie, without waiting. What the connection owes from
// before (the rest of an earlier frame, an RTSP reply) goes first. 0 the frame went out,
// or what the connection did not take of it became the tail (copied), to go out when the
// connection has room (stream_client_flush); kStreamWouldBlock the client owes more than
// kTcpFrameBudget from before: nothing of the frame is sent (the caller waits for the
// next key frame), so the client only ever reads whole frames; negative errno as
// stream_client_send_frame.
int stream_client_send_chain(ClientNode *client, const iovec *parts, int parts_per_packet, int count);
// Sends a reply; it is queued behind a pending tail, never skipped. Returns the length;
// a negative errno on failure or when the client owes more than kTcpSendTailMax.
int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length);
// Pushes the pending tail on. 0 nothing is pending any more, kStreamWouldBlock some is
// still pending, a negative errno on failure.
int stream_client_flush(ClientNode *client);
// Bytes the client owes: accepted for sending, not yet taken by its connection.
std::size_t stream_client_owed(const ClientNode *client);
// True when the client owes bytes and its connection has taken none for kTcpSendStallMs.
bool stream_client_stalled(const ClientNode *client);
