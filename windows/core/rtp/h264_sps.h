// The picture size an H.264 sequence parameter set describes: the coded size in
// macroblocks less the frame cropping window, as a decoder outputs it (640x360 is coded as
// 640x368, 1920x1080 as 1920x1088).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

struct H264PictureSize {
    int width = 0;
    int height = 0;
};

// `sps` starts with the NAL header byte (type 7); emulation-prevention bytes are still in.
// Empty when the set is cut short or its sizes make no picture.
std::optional<H264PictureSize> h264_sps_picture_size(std::span<const std::uint8_t> sps);
