// The BMP snapshot: 32-bit pixels after the 14-byte file header and the 40-byte
// information header, rows bottom-up, a 1088-row picture written as 1080 rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

inline constexpr int kBmpHeaderBytes = 54;
inline constexpr int kPictureSideLimit = 8192; // larger pictures from a stream are refused

// Bytes of a w x h picture of 32-bit pixels; nothing for an empty picture or a side above
// the limit (the product is taken in 64 bits, so no size from the stream can overflow it).
std::optional<std::uint64_t> picture_bytes(int width, int height);

// The rows a renderer or snapshot shows: 1088 (a coded height) is shown as 1080.
inline int shown_height(int height) { return height == 1088 ? 1080 : height; }

std::array<std::uint8_t, kBmpHeaderBytes> bmp_headers(int width, int height);

// Writes `pixels` (width x rows-in-buffer x 4 bytes, top row first) as a BMP of `width` x
// `height` rows (the buffer's first `height` rows, last one first). Replaces the file;
// false when it cannot be written or the path is 4096 bytes or longer.
bool write_bmp_snapshot(const char *path, const std::uint8_t *pixels, int width, int height);
