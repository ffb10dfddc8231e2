/*
 * Checks that a request comes out the same however its bytes are cut up on arrival. One helper
 * builds framed input and another plays a reader that offers no more than wanted() asks for. The
 * last test skips that reader and hands over everything at once, so the intake has to stop at the
 * bound by itself.
 */
#include "request_intake.h"

#include "ipc_frame_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The announced length is independent of the payload's real size, so a case can promise more than
// it delivers.
std::string framed(uint32_t announced, const std::string &payload)
{
    std::array<uint8_t, kIpcFrameHeaderSize> header{};
    ipc_frame_header_encode(announced, header);
    return std::string(header.begin(), header.end()) + payload;
}

// Feeds the bytes in pieces of `piece` bytes, as far as the intake wants them.
RequestIntake feed(const std::string &bytes, std::size_t piece)
{
    RequestIntake intake;
    for (std::size_t at = 0; at < bytes.size() && intake.wanted() > 0; at += piece) {
        std::string part = bytes.substr(at, std::min(piece, intake.wanted()));
        intake.feed({reinterpret_cast<const uint8_t *>(part.data()), part.size()});
        // The loop adds `piece` afterwards, so the net step is the part's size: with piece 700 and
        // a part of 12, `at` goes from 0 to 12.
        at = at + part.size() - piece;
    }
    return intake;
}

TEST(RequestIntake, AssemblesPlainAndFramedRequests)
{
    // Explicit string lengths in the table keep the NUL that a plain literal would lose.
    struct Case {
        const char *name;
        std::string bytes;
        bool complete;
        std::string text;
    } cases[] = {
        {"plain with its NUL", std::string("MEDIA: QUERY\0", 13), true, "MEDIA: QUERY"},
        {"plain without NUL waits", "MEDIA: QUERY", false, "MEDIA: QUERY"},
        {"framed", framed(12, "MEDIA: QUERY"), true, "MEDIA: QUERY"},
        {"framed with a NUL inside", framed(20, std::string("MEDIA: QUERY\0", 13)), true, "MEDIA: QUERY"},
        {"framed payload still coming", framed(30, "MEDIA: QUERY"), false, "MEDIA: QUERY"},
        {"framed 2,000 bytes reads 511", framed(2000, std::string(2000, 'a')), true, std::string(511, 'a')},
        {"plain cut at 511", std::string(600, 'b'), true, std::string(511, 'b')},
        {"framed header only", framed(0, ""), true, ""},
        {"text shorter than a header", std::string("ab\0", 3), true, "ab"},
    };
    for (const Case &c : cases) {
        // 1 splits the magic, 5 splits the header, 12 ends with it, and 700 exceeds a whole
        // request.
        for (std::size_t piece : {1u, 5u, 12u, 700u}) {
            RequestIntake intake = feed(c.bytes, piece);
            EXPECT_EQ(intake.complete(), c.complete) << c.name << ", pieces of " << piece;
            EXPECT_EQ(intake.text(), c.text) << c.name << ", pieces of " << piece;
        }
    }
}

TEST(RequestIntake, NeverTakesMoreThanTheRequest)
{
    RequestIntake intake;
    EXPECT_EQ(intake.wanted(), kIpcFrameHeaderSize) << "first the probe";
    std::string bytes = framed(2000, std::string(2000, 'a'));
    intake.feed({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
    EXPECT_TRUE(intake.complete());
    EXPECT_EQ(intake.wanted(), 0u);
    EXPECT_EQ(intake.text().size(), kRequestMax);
}

} // namespace
