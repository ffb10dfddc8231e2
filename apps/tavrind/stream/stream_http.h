// The "HTTP" push protocol: its operation table and the per-client private data that the
// profile thread fills before each Send_Stream. The request handling and the part writer
// fill the empty slots of the table; until then the profile thread skips them.
#pragma once

#include "stream_types.h"

#include <cstdint>

// A client's `tdata` for HTTP push.
struct HttpPrivate {
    int32_t length;        // payload bytes of the frame to send
    int32_t track;         // 0 video, 1 audio
    uint32_t seconds;      // the frame's time stamp
    uint32_t microseconds;
};

extern StreamProtocol http_protocol;
