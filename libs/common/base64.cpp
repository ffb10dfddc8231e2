/*
 * Converts between bytes and base64 text in buffers the caller owns. rtsp_base64_encode does the
 * encoding but demands spare room; b64_encode feeds it small pieces so that an exactly sized
 * buffer is enough. The decoder reads a stream of possibly several padded messages.
 */
#include "base64.h"

char *rtsp_base64_encode(char *out, int out_size, const uint8_t *data, int length)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Computed in long long because length * 4 can overflow int. Three bytes need an out_size of
    // 16, although only five are written.
    if (out == nullptr || length < 0 || length > 1073741822 ||
        static_cast<long long>(out_size) < static_cast<long long>(length) * 4 / 3 + 12)
        return nullptr;
    char *p = out;
    int i = 0;
    // Three bytes become four 6-bit indexes: "Man" is 19, 22, 5, 46, giving "TWFu".
    for (; i + 2 < length; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
        *p++ = kAlphabet[v >> 18 & 63];
        *p++ = kAlphabet[v >> 12 & 63];
        *p++ = kAlphabet[v >> 6 & 63];
        *p++ = kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==" ("M" becomes "TQ=="); two left give three and
    // "=".
    if (i < length) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < length)
            v |= static_cast<uint32_t>(data[i + 1]) << 8;
        *p++ = kAlphabet[v >> 18 & 63];
        *p++ = kAlphabet[v >> 12 & 63];
        *p++ = i + 1 < length ? kAlphabet[v >> 6 & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return out;
}

int rtsp_base64_decode(uint8_t *out, std::string_view text, int out_size)
{
    if (out == nullptr || out_size <= 0)
        return 0;
    int written = 0;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            // Padding ends a message: the next one starts on a byte boundary of its own
            // (a tunnel client encodes each request, and each report, apart).
            bits = 0;
            count = 0;
            continue;
        } else
            continue;
        // At most 6 bits are left over from earlier characters, so 24 bits hold all that is still
        // needed.
        bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Keeps the last place for the NUL; once full, further bytes are dropped and not
            // counted.
            if (written < out_size - 1)
                out[written++] = static_cast<uint8_t>(bits >> count);
        }
    }
    out[written] = '\0';
    return written;
}

int b64_encode(const uint8_t *bytes, int length, char *out, int out_size)
{
    if (out == nullptr || out_size <= 0)
        return -1;
    // Set before the remaining checks so that their failures leave an empty text.
    out[0] = '\0';
    if (length < 0 || length > 1073741822)
        return -1;
    // Four characters per started group of three, plus the NUL: 4 bytes need 9.
    long long needed = (static_cast<long long>(length) + 2) / 3 * 4 + 1;
    if (needed > out_size)
        return -1;
    // The encoder asks for a margin beyond the exact size; encode a piece at a time
    // through a small buffer when the caller's buffer is exact.
    char piece[64 + 12];
    int written = 0;
    // 48 is a multiple of 3, so padding can appear only in the last piece. A full piece needs 48 *
    // 4 / 3 + 12 = 76, exactly the size of the buffer.
    for (int done = 0; done < length; done += 48) {
        int n = length - done < 48 ? length - done : 48;
        rtsp_base64_encode(piece, static_cast<int>(sizeof piece), bytes + done, n);
        for (const char *p = piece; *p != '\0'; ++p)
            out[written++] = *p;
    }
    out[written] = '\0';
    return written;
}
