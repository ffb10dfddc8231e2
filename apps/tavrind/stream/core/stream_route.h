// Request routing: which protocol a request speaks, which stream profile its URI names
// and which stream source serves it. Pure functions of the request text and the profile
// table (the protocol and source records come from the registries).
#pragma once

#include "stream_types.h"

#include <string_view>

#include <cstddef>

// The protocol of the request line (empty lines before it skipped): "RTSP/1.0" in it (any
// case) gives "RTSP"; else "HTTP/1.0" or "HTTP/1.1" gives "HTTP"; else nullptr ("SIP/2.0"
// names a protocol that is not registered). Looks at the first 1023 bytes.
StreamProtocol *get_protocol(const char *request);
// The same over the bytes as read (a NUL among them does not end them). A request line
// without its end that fills a whole request buffer is given the protocol of its method
// (GET, POST, HEAD, PUT, DELETE: "HTTP"; RTSP's methods: "RTSP"), so that it is answered.
StreamProtocol *get_protocol_of(std::string_view request);

// Profile index 0..9 named by the request URI's path, 10 for a playback request ("file/"
// in the path), -1 when no profile matches. Profiles without an access name never match.
int Stream_Get_ProfileIndex(const StreamInfo *info, const char *request);

// The source of the request ("avi" or "mp4" for playback URIs, "stream" for live ones) and
// its argument (the file path after "/file", or the video command socket path), written
// into argument (cut to argument_size - 1). nullptr when no source serves the request.
StreamSource *Stream_Get_Source(const StreamInfo *info, const char *request, char *argument,
                                std::size_t argument_size);
