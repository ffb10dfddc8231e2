/*
 * Writes a picture of 32-bit pixels as a BMP file. Path and size are checked first, then the
 * header is built in memory and the rows go out straight from the caller's buffer.
 */
#include "snapshot_bmp.h"

#include <cstdio>
#include <cstring>
#include <memory>

std::optional<std::uint64_t> picture_bytes(int width, int height)
{
    if (width <= 0 || height <= 0 || width > kPictureSideLimit || height > kPictureSideLimit)
        return std::nullopt;
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4u;
}

static void put16(std::uint8_t *at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}
static void put32(std::uint8_t *at, std::uint32_t value)
{
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
}

std::array<std::uint8_t, kBmpHeaderBytes> bmp_headers(int width, int height)
{
    std::array<std::uint8_t, kBmpHeaderBytes> header{};
    // Fits 32 bits once picture_bytes has accepted the sides: at most 8192 x 8192 x 4 = 268435456.
    auto image = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4u;
    std::uint8_t *h = header.data();
    // 19778 is 0x4D42; low byte first gives 0x42 'B', then 0x4D 'M'.
    put16(h + 0, 19778); // "BM"
    put32(h + 2, image + kBmpHeaderBytes);
    put32(h + 10, kBmpHeaderBytes);
    put32(h + 14, 40);
    put32(h + 18, static_cast<std::uint32_t>(width));
    put32(h + 22, static_cast<std::uint32_t>(height)); // positive: rows bottom-up
    put16(h + 26, 1);
    put16(h + 28, 32);
    put32(h + 30, 0);
    put32(h + 34, image);
    put32(h + 38, 3780);
    put32(h + 42, 3780);
    return header;
}

bool write_bmp_snapshot(const char *path, const std::uint8_t *pixels, int width, int height)
{
    if (path == nullptr || strnlen(path, 4096) >= 4096 || !picture_bytes(width, height))
        return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path, "wb"), std::fclose);
    if (!file)
        return false;
    auto header = bmp_headers(width, height);
    bool written = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
    const std::size_t row = static_cast<std::size_t>(width) * 4u;
    // For height 1080 this starts at row 1079, so the last 8 rows of a 1088-row buffer are left
    // out.
    for (int y = height - 1; written && y >= 0; --y)
        written = std::fwrite(pixels + static_cast<std::size_t>(y) * row, 1, row, file.get()) == row;
    // Closing flushes buffered bytes and can fail, so its result counts; it runs before `written`
    // is tested, so a failed write closes the file too.
    return std::fclose(file.release()) == 0 && written;
}
