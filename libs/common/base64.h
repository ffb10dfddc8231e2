// Base64 (RFC 4648, standard alphabet, '=' padding): the RTSP tunnel, the H.264 parameter
// sets of a session description, and the file names and texts of the other daemons.
#pragma once

#include <cstdint>
#include <string_view>

// Standard base64 with '=' padding and a NUL; nullptr when out_size is below
// length * 4 / 3 + 12 or the length exceeds 1,073,741,822.
char *rtsp_base64_encode(char *out, int out_size, const uint8_t *data, int length);
// Decodes the standard alphabet, skipping every other character; writes at most
// out_size - 1 bytes and always a NUL after them. Returns the bytes decoded (NUL excluded).
int rtsp_base64_decode(uint8_t *out, std::string_view text, int out_size);

// The base64 text of length bytes into out, NUL-terminated, when it fits in out_size
// bytes; else an empty text. Returns the text's length, or -1 when it did not fit.
int b64_encode(const uint8_t *bytes, int length, char *out, int out_size);
