// Packing 32-bit blue-green-red-alpha pixels into a surface's own pixel format, given by its
// bits per pixel and colour masks (16 and 32 bits; 5-6-5, 5-5-5 and 8-8-8 layouts alike).
#pragma once

#include <cstddef>
#include <cstdint>

struct SurfaceFormat {
    int bitsPerPixel = 32;
    std::uint32_t redMask = 0x00FF0000, greenMask = 0x0000FF00, blueMask = 0x000000FF;
};

// True for the formats pack_row can write.
bool surface_format_supported(const SurfaceFormat &format);

// One row of `width` pixels from `bgra` into `out` (width × bitsPerPixel / 8 bytes).
void pack_row(const std::uint8_t *bgra, std::uint8_t *out, std::size_t width, const SurfaceFormat &format);
