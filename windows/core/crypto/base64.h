// Base64 with the standard alphabet and "=" padding: the tunnel's request bodies and the
// H.264 parameter sets of a session description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Four characters per three bytes, the last group padded with "=".
std::string Base64Encode(std::string_view bytes);
// The same as a new NUL-terminated text (delete[] it).
char *Base64Encode(std::size_t length, const char *text);

// Keeps only alphabet characters and "=", decodes groups of four (a group cut short is
// completed with "A"); a third "=" suppresses the group's second byte, a fourth its third.
// Writes at most out.size() bytes; returns how many bytes the text decodes to, so a result
// above out.size() means the output was cut.
std::size_t Base64Decode(std::string_view text, std::span<std::uint8_t> out);
