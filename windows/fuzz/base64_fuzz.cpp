// Base64Decode into a small buffer, and the round trip through Base64Encode.
#include "base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The input is first decoded as Base64 text into 16 bytes, to exercise the capacity limit, then
// encoded and decoded as plain bytes, which must come back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::uint8_t small[16];
    Base64Decode(text, small);
    std::string encoded = Base64Encode(text);
    // The spare bytes keep the output buffer non-empty at size 0.
    std::string decoded(size + 3, '\0');
    std::size_t length =
        Base64Decode(encoded, {reinterpret_cast<std::uint8_t *>(decoded.data()), decoded.size()});
    if (length != size || std::memcmp(decoded.data(), data, size) != 0)
        __builtin_trap();
    return 0;
}
