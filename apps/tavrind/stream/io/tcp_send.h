// Sending on the stream server's TCP connections.
//
// tcp_send is the plain blocking-with-retries send of a whole buffer. The client senders
// below never wait: whatever the socket does not take at once is kept as the client's
// unsent tail and finished before anything else is sent to that client, so that parts,
// replies and interleaved packets never interleave inside one another.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

// A tail that the peer has not taken a byte of for this long means a stalled peer.
inline constexpr int64_t kTcpSendStallMs = 10000;
// Upper bound of what a client may owe: one largest part plus replies.
inline constexpr std::size_t kTcpSendTailMax = 4u << 20;

// Sends all `length` bytes, waiting 1 ms after each EAGAIN. Returns `length`; kStreamWouldBlock when
// the socket stayed full for more than 100 waits in this call (bytes sent before stay
// sent); the negated errno of any other failure.
int tcp_send(int fd, const void *data, int length);

// Waits for room on a full client connection before the packet sender gives up on it:
// kClientSendWaits polls of kClientSendWaitMs each.
inline constexpr int kClientSendWaitMs = 1;
inline constexpr int kClientSendWaits = 100;

// Sends one whole frame-sized unit (an HTTP part). When an earlier tail is still pending
// the unit is skipped: kStreamWouldBlock (the caller waits for the next key frame).
// Otherwise 0: the unit went out or its unsent rest became the tail. Negative errno on
// failure, also -ETIMEDOUT when a tail has made no progress for kTcpSendStallMs.
int stream_client_send_frame(ClientNode *client, const iovec *parts, int count);
// Sends the interleaved packets of one frame on the client's RTSP connection, each packet
// gathered from `parts_per_packet` buffers ('$', channel and 16-bit length at the front of
// its first), straight from where they lie; waits a little for room on a full connection.
// What the connection owes from before (the rest of a cut packet, an RTSP reply) goes
// first. 0 all went out; kStreamWouldBlock the connection is full: the rest of the packet
// in which it stopped became the tail (the only bytes copied) and the packets behind it
// are dropped (the caller waits for the next key frame); negative errno as
// stream_client_send_frame.
int stream_client_send_chain(ClientNode *client, const iovec *parts, int parts_per_packet, int count);
// Sends a reply; it is queued behind a pending tail, never skipped. Returns the length;
// a negative errno on failure or when the client owes more than kTcpSendTailMax.
int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length);
// Pushes the pending tail on. 0 nothing is pending any more, kStreamWouldBlock some is
// still pending, a negative errno on failure.
int stream_client_flush(ClientNode *client);
