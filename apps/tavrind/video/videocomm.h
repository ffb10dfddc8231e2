// The video command language: interprets one request text of the video command socket.
#pragma once

#include <cstddef>
#include <cstdint>

// Stored or requested stream settings of an image.
struct VideoStreamOpt {
    int32_t index; // view area (image) of a stream request, -1 when absent
    int32_t crop_x, crop_y;
};

// Interprets `request`; fills `stream`. Returns the length of a reply written to `reply`
// (above 0), 0 for a stream request (the connection becomes a stream), below 0 to refuse.
int Videod_Handle_Command(char *reply, std::size_t reply_size, VideoStreamOpt *stream, const char *request);
