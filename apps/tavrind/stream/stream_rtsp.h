// The "RTSP" stream protocol: its operation table and the per-client private data that
// the profile thread fills before each Send_Stream. The request handling, RTP output and
// keep-alive fill the empty slots of the table; until then the profile thread skips them.
#pragma once

#include "rtsp_command.h"
#include "stream_types.h"

#include <cstdint>

// A client's `tdata` for RTSP. The frame fields describe the frame handed to Send_Stream.
struct RtspPrivate {
    StreamTrack *frameTrack;  // the profile's video or audio track of the frame
    int32_t frameLength;      // bytes of the frame
    int32_t frameTrackIndex;  // the client's track index of the frame; -1 unknown codec
    uint32_t frameTime[2];    // seconds, microseconds as the source delivered them
};

extern StreamProtocol rtsp_protocol;

// Closes the client's RTP sessions (called when a client that set up UDP transport is
// removed before its TEARDOWN). Nothing to close until the RTP output exists.
void Rtsp_Close_Sessions(ClientNode *client);
