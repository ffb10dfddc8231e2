// Coded test frames from the media platform's software encoders: what the camera's
// encoders would hand the stream server.
#pragma once

#include <cstdint>
#include <vector>

namespace rtp_test {

// An Annex-B stream of `count` pictures of the software H.264 encoder, one per entry.
std::vector<std::vector<uint8_t>> encode_h264(int width, int height, int count, int gop, int kbps);
// One baseline JPEG picture of the moving test pattern.
std::vector<uint8_t> encode_jpeg_picture(int width, int height, int frame, int quality);

} // namespace rtp_test
