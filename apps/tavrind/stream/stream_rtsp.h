// The "RTSP" stream protocol's operation table; the per-client data (RtspPrivate) and the
// operations are in protocol_rtsp.h and rtsp_command.h.
#pragma once

#include "protocol_rtsp.h"
#include "rtsp_command.h"
#include "stream_types.h"

#include <cstdint>

extern StreamProtocol rtsp_protocol;

// Closes the client's RTP sessions (called when a client that set up UDP transport is
// removed before its TEARDOWN).
void Rtsp_Close_Sessions(ClientNode *client);
