// MD5 digests (RFC 1321) as 32 lower-case hexadecimal characters, for the HTTP and RTSP
// Digest answers and the tunnel's session cookie.
#pragma once

#include <cstddef>

class CMD5Func {
public:
    virtual ~CMD5Func() = default;

    // Writes the digest of `length` bytes at `data` and a NUL into `out` (33 bytes) and
    // returns it; with no `out`, returns a new 33-byte buffer (delete[] it). Every call uses
    // its own context, so one object serves any number of threads.
    char *HexDigest(char *out, const void *data, std::size_t length) const;
};
