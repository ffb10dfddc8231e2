/*
 * Converts between bytes and Base64 text through 24-bit words, three bytes against four symbols.
 * The encoder pads its last group; the decoder skips foreign characters such as line breaks,
 * gathers four symbols at a time and flushes each group, then any remainder. Decoding counts bytes
 * beyond the output's capacity without storing them.
 */
#include "base64.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for alphabet characters, 64 for "=", -1 for anything else.
int symbol_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return c == '=' ? 64 : -1;
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    // Rounds up to whole groups: 4 bytes give 2 groups, 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        std::size_t left = bytes.size() - at;
        // The cast to unsigned stops a byte of 0x80 or more from spreading its sign into the rest
        // of the group.
        std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16;
        if (left > 1)
            group |= static_cast<std::uint8_t>(bytes[at + 1]) << 8;
        if (left > 2)
            group |= static_cast<std::uint8_t>(bytes[at + 2]);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return out;
}

char *Base64Encode(std::size_t length, const char *text)
{
    std::string encoded = Base64Encode(std::string_view(text, length));
    char *out = new char[encoded.size() + 1];
    std::memcpy(out, encoded.c_str(), encoded.size() + 1);
    return out;
}

std::size_t Base64Decode(std::string_view text, std::span<std::uint8_t> out)
{
    std::size_t produced = 0;
    auto put = [&](std::uint8_t byte) {
        if (produced < out.size())
            out[produced] = byte;
        ++produced;
    };
    std::array<int, 4> group{};
    std::size_t filled = 0;
    auto flush = [&] {
        // Missing symbols become value 0, not padding, so a cut group still yields three bytes:
        // "TWE" gives 4D 61 00, whereas "TWE=" gives 4D 61.
        for (std::size_t i = filled; i < 4; ++i)
            group[i] = 0; // "A"
        // Padding is stored as 64, which would spill into the neighbouring six bits, so it counts
        // as 0 in the word.
        auto bits = [](int v) { return static_cast<std::uint32_t>(v == 64 ? 0 : v); };
        std::uint32_t word = bits(group[0]) << 18 | bits(group[1]) << 12 | bits(group[2]) << 6 | bits(group[3]);
        put(static_cast<std::uint8_t>(word >> 16));
        if (group[2] != 64)
            put(static_cast<std::uint8_t>(word >> 8));
        if (group[3] != 64)
            put(static_cast<std::uint8_t>(word));
        filled = 0;
    };
    for (char c : text) {
        int value = symbol_value(c);
        if (value < 0)
            continue;
        group[filled++] = value;
        if (filled == 4)
            flush();
    }
    if (filled > 0)
        flush();
    return produced;
}
