/*
 * Converts rows of BGRA pixels to a surface layout described by colour masks. pack_row copies the
 * row when the layouts match; otherwise it turns each mask into a shift and width once per row and
 * assembles every pixel from them. Callers need to check surface_format_supported first, because
 * pack_row writes four bytes per pixel for any depth other than 16.
 */
#include "pixel_format.h"

#include <cstring>

namespace {

struct Channel {
    int shift; // of the mask's lowest bit
    int bits;  // width of the mask
};

// Assumes the mask is one unbroken run of ones: 0xF800 gives shift 11 and 5 bits.
Channel channel(std::uint32_t mask)
{
    Channel c{0, 0};
    // Without this return the loop below would never end, since a zero mask has no lowest bit to
    // find.
    if (mask == 0)
        return c;
    while (!(mask & 1u)) {
        mask >>= 1;
        ++c.shift;
    }
    while (mask & 1u) {
        mask >>= 1;
        ++c.bits;
    }
    return c;
}

// An 8-bit value into a channel: its top bits, at the channel's place.
std::uint32_t place(std::uint8_t value, Channel c)
{
    // Narrow channels lose low bits: 255 in 5 bits at shift 11 becomes 31 << 11 = 0xF800. In
    // channels wider than 8 bits the value sits at the top and the low bits stay 0.
    return c.bits >= 8 ? static_cast<std::uint32_t>(value) << (c.shift + c.bits - 8)
                       : static_cast<std::uint32_t>(value >> (8 - c.bits)) << c.shift;
}

} // namespace

bool surface_format_supported(const SurfaceFormat &f)
{
    return (f.bitsPerPixel == 16 || f.bitsPerPixel == 32) && f.redMask != 0 && f.greenMask != 0 && f.blueMask != 0;
}

void pack_row(const std::uint8_t *bgra, std::uint8_t *out, std::size_t width, const SurfaceFormat &f)
{
    if (f.bitsPerPixel == 32 && f.redMask == 0x00FF0000 && f.greenMask == 0x0000FF00 && f.blueMask == 0x000000FF) {
        std::memcpy(out, bgra, width * 4); // the picture's own layout
        return;
    }
    const Channel r = channel(f.redMask), g = channel(f.greenMask), b = channel(f.blueMask);
    for (std::size_t x = 0; x < width; ++x, bgra += 4) {
        // Bits outside the three masks stay 0 here, whereas the direct copy above carries the
        // fourth byte along.
        const std::uint32_t pixel = place(bgra[2], r) | place(bgra[1], g) | place(bgra[0], b);
        if (f.bitsPerPixel == 16) {
            const auto word = static_cast<std::uint16_t>(pixel);
            // memcpy puts no alignment demand on the output row.
            std::memcpy(out + x * 2, &word, 2);
        } else {
            std::memcpy(out + x * 4, &pixel, 4);
        }
    }
}
