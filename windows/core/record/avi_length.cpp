/*
 * Works out a video's playing time in whole seconds from the first bytes of an AVI file. The path
 * version reads at most 65536 bytes and passes on what it got; the span version walks the chunks
 * until a video stream header supplies scale, rate and length. A file that cannot be opened or a
 * header that is not found gives 0.
 */
#include "avi_length.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool is_tag(std::span<const std::uint8_t> bytes, std::size_t at, const char *tag)
{
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

} // namespace

int avi_length_seconds(std::span<const std::uint8_t> head)
{
    if (!is_tag(head, 0, "RIFF") || !is_tag(head, 8, "AVI "))
        return 0;
    // Walk the chunks, entering the LIST chunks, up to the first video stream header.
    std::size_t at = 12;
    while (at + 8 <= head.size()) {
        std::uint32_t size = le32(head, at + 4);
        if (is_tag(head, at, "LIST")) {
            at += 12; // into the list: its tag, size and list type
            continue;
        }
        if (is_tag(head, at, "strh") && size >= 36 && at + 8 + 36 <= head.size() && is_tag(head, at + 8, "vids")) {
            std::uint32_t scale = le32(head, at + 8 + 20);
            std::uint32_t rate = le32(head, at + 8 + 24);
            std::uint32_t length = le32(head, at + 8 + 32);
            if (scale == 0)
                return 0;
            // A rate of 30000 over a scale of 1001 is 29.97, rounded to 30, so a length of 900
            // gives 30 seconds.
            auto perSecond = static_cast<std::uint32_t>(static_cast<double>(rate) / scale + 0.5);
            return perSecond == 0 ? 0 : static_cast<int>(length / perSecond);
        }
        // Chunk bodies are padded to an even size: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return 0;
}

int avi_file_length_seconds(const std::string &path)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    std::vector<std::uint8_t> head(65536);
    std::size_t got = std::fread(head.data(), 1, head.size(), file);
    std::fclose(file);
    head.resize(got);
    return avi_length_seconds(head);
}
