// Byte-stream state of one client connection: what is still owed to the peer and what
// of the peer's input has not been consumed yet. The protocol code keeps a connection's
// byte stream aligned through it: a part or reply that the socket took only in part is
// finished before anything else goes out, and input that ends inside a request, a
// request body or an interleaved frame is continued at the next read.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct StreamClientIo {
    // Output: bytes accepted for sending but not yet taken by the socket.
    std::vector<uint8_t> tail;
    std::size_t tailSent = 0;
    int64_t tailProgressMs = 0; // last time the socket took bytes of the tail

    // Input of the request parser.
    std::string carry;        // start of a request whose end has not arrived
    std::string decodedCarry; // the same for text decoded from a base64 tunnel
    std::string base64Rest;   // base64 characters short of a full group of four
    std::size_t skip = 0;     // bytes of an interleaved frame or request body still to skip
    // The GET half of a tunnel whose requests come on a POST connection of their own: only
    // interleaved frames (the client's RTCP reports) arrive there, skipped on their own
    // count so that they never cut into the request stream.
    std::string getHalfCarry;
    std::size_t getHalfSkip = 0;
    bool inputClosed = false; // a request was refused for good: further input is dropped
};

// The client's state, created on first use; nullptr only when memory is exhausted.
StreamClientIo *stream_client_io(ClientNode *client);
// True when bytes of an earlier part or reply are still waiting for the socket.
bool stream_client_tail_pending(const ClientNode *client);
