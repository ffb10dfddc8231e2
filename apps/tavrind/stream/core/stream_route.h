// Request routing: which protocol a request speaks, which stream profile its URI names
// and which stream source serves it. Pure functions of the request text and the profile
// table (the protocol and source records come from the registries).
#pragma once

#include "stream_types.h"

#include <cstddef>

// "RTSP/1.0" anywhere (any case) gives "RTSP"; else "HTTP/1.0" or "HTTP/1.1" gives
// "HTTP"; else nullptr ("SIP/2.0" names a protocol that is not registered).
StreamProtocol *get_protocol(const char *request);

// Profile index 0..9 named by the request URI's path, 10 for a playback request ("file/"
// in the path), -1 when no profile matches. Profiles without an access name never match.
int Stream_Get_ProfileIndex(const StreamInfo *info, const char *request);

// The source of the request ("avi" or "mp4" for playback URIs, "stream" for live ones) and
// its argument (the file path after "/file", or the video command socket path), written
// into argument (cut to argument_size - 1). nullptr when no source serves the request.
StreamSource *Stream_Get_Source(const StreamInfo *info, const char *request, char *argument,
                                std::size_t argument_size);
