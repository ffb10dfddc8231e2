// Sending on the stream server's TCP connections.
//
// tcp_send is the plain blocking-with-retries send of a whole buffer. The client senders
// below never wait: whatever the socket does not take at once is kept as the client's
// unsent tail and finished before anything else is sent to that client, so that parts,
// replies and interleaved packets never interleave inside one another.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <sys/uio.h>

// A tail that the peer has not taken a byte of for this long means a stalled peer.
inline constexpr int64_t kTcpSendStallMs = 10000;
// Upper bound of what a client may owe: one largest part plus replies.
inline constexpr std::size_t kTcpSendTailMax = 4u << 20;

// Sends all `length` bytes, waiting 1 ms after each EAGAIN. Returns `length`; kStreamWouldBlock when
// the socket stayed full for more than 100 waits in this call (bytes sent before stay
// sent); the negated errno of any other failure.
int tcp_send(int fd, const void *data, int length);

// Sends one whole frame-sized unit (an HTTP part, an interleaved packet). When an earlier
// tail is still pending the unit is skipped: kStreamWouldBlock (the caller waits for the next key
// frame). Otherwise 0: the unit went out or its unsent rest became the tail. Negative
// errno on failure, also when a tail has made no progress for kTcpSendStallMs.
int stream_client_send_frame(ClientNode *client, const iovec *parts, int count);
// Sends a reply; it is queued behind a pending tail, never skipped. Returns the length;
// a negative errno on failure or when the client owes more than kTcpSendTailMax.
int stream_client_send_reply(ClientNode *client, const void *data, std::size_t length);
// Pushes the pending tail on. 1 nothing is pending any more, 0 some is still pending,
// a negative errno on failure.
int stream_client_flush(ClientNode *client);
