/*
 * Checks the MD5 hex digests of CMD5Func against known values, through both ways of receiving the
 * result: into a buffer the caller passes, and as a newly allocated array. A table of inputs and
 * digests drives the first way, and a single short input covers the second.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct DigestCase {
    const char *name;
    std::string input;
    const char *digest;
};

// RFC 1321's test suite, and lengths around the 56- and 64-byte padding edges.
const DigestCase kDigests[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alphanumerics", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"eighty digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"55 bytes", std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {"56 bytes", std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {"63 bytes", std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {"64 bytes", std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {"65 bytes", std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {"1 MiB", std::string(1 << 20, 'a'), "7202826a7791073fe2787f0c94603278"},
};

TEST(Md5, DigestsAreLowerCaseHex)
{
    // One object serves the whole table, so a digest must not depend on what was hashed before it.
    CMD5Func md5;
    for (const DigestCase &c : kDigests) {
        char out[33];
        // Compares pointers: the call has to return the buffer it was given, which holds 32 digits
        // and the terminating NUL.
        EXPECT_EQ(md5.HexDigest(out, c.input.data(), c.input.size()), out) << c.name;
        EXPECT_STREQ(out, c.digest) << c.name;
    }
}

TEST(Md5, WithoutABufferReturnsANewOne)
{
    // The caller owns the array, and it outlives the temporary CMD5Func.
    std::unique_ptr<char[]> digest(CMD5Func().HexDigest(nullptr, "abc", 3));
    EXPECT_STREQ(digest.get(), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
