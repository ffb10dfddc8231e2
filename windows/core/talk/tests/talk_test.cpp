/*
 * Checks the talk-back helpers without a network: gain, G.711 and L16 encoding, codec choice and
 * the POST heads. Most tests run tables of inputs with fixed expected results. One instead writes
 * the encoded form of the full 16-bit range to files for an outside comparison, and runs when its
 * output folder is set.
 */
#include "g711.h"
#include "talk_request.h"

#include "VexaSDK.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(TalkVolume, GainClipsAndTruncates)
{
    struct Case {
        int volume;
        std::int16_t in;
        std::int16_t out;
    };
    // The result is in * volume / 100, cut toward zero and held to 16 bits: 20000 at 200 % would
    // be 40000 and becomes 32767, while -3 at 50 % is -1.5 and becomes -1.
    const Case cases[] = {
        {200, 20000, 32767}, {200, -20000, -32768}, {50, 20000, 10000}, {50, -3, -1},
        {100, -32768, -32768}, {0, 12345, 0}, {33, 100, 33},
    };
    for (const Case &c : cases) {
        std::int16_t sample = c.in;
        talk_apply_volume({&sample, 1}, c.volume);
        EXPECT_EQ(sample, c.out) << c.in << " at " << c.volume << " %";
    }
}

TEST(TalkG711, EncodesTheTableValues)
{
    struct Case {
        std::int16_t sample;
        std::uint8_t alaw;
        std::uint8_t ulaw;
    };
    // Silence, the smallest steps, the top of the range and the clipped extremes.
    const Case cases[] = {
        {0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {8, 0xD5, 0xFE}, {-8, 0x55, 0x7E},
        {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}, {32635, 0xAA, 0x80}, {1000, 0xFA, 0xCE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(g711_alaw_encode(c.sample), c.alaw) << c.sample;
        EXPECT_EQ(g711_ulaw_encode(c.sample), c.ulaw) << c.sample;
    }
}

TEST(TalkG711, BlocksEncodeInPlace)
{
    // Three samples, low byte first: 0, -32767 (0x8001) and 0x1234. Each codec gets its own copy
    // because encoding overwrites the block; L16 keeps the six bytes, G.711 shrinks them to three.
    std::vector<std::uint8_t> block{0x00, 0x00, 0x01, 0x80, 0x34, 0x12};
    std::vector<std::uint8_t> l16 = block;
    talk_encode_block(SDK_CODEC_L16, l16);
    EXPECT_EQ(l16, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x01, 0x12, 0x34})) << "network byte order";
    std::vector<std::uint8_t> alaw = block;
    talk_encode_block(SDK_CODEC_G711A, alaw);
    EXPECT_EQ(alaw, (std::vector<std::uint8_t>{0xD5, g711_alaw_encode(-32767), g711_alaw_encode(0x1234)}));
    std::vector<std::uint8_t> ulaw = block;
    talk_encode_block(SDK_CODEC_G711U, ulaw);
    EXPECT_EQ(ulaw.size(), 3u);
    EXPECT_EQ(ulaw[0], 0xFF);
}

// Every 16-bit sample encoded, for the reference comparison of the ctest fixture.
TEST(TalkG711, WritesEverySampleForTheReferenceCheck)
{
    // Without the folder the test is skipped rather than failed, so the program can also be run by
    // hand.
    const char *dir = std::getenv("VEXA_TALK_DIR");
    if (dir == nullptr)
        GTEST_SKIP() << "VEXA_TALK_DIR names the output folder (set by ctest)";
    std::string base = dir;
    std::FILE *alaw = std::fopen((base + "/ours.alaw").c_str(), "wb");
    std::FILE *ulaw = std::fopen((base + "/ours.ulaw").c_str(), "wb");
    ASSERT_NE(alaw, nullptr);
    ASSERT_NE(ulaw, nullptr);
    // The counter is an int because a 16-bit one could never reach 32768 and end the loop. Sample
    // v lands at byte v + 32768, so each file has 65536 bytes and silence sits at offset 32768.
    for (int v = -32768; v < 32768; ++v) {
        std::fputc(g711_alaw_encode(static_cast<std::int16_t>(v)), alaw);
        std::fputc(g711_ulaw_encode(static_cast<std::int16_t>(v)), ulaw);
    }
    std::fclose(alaw);
    std::fclose(ulaw);
}

TEST(TalkRequest, CodecFromTheCamerasAnswer)
{
    struct Case {
        const char *answer;
        int codec;
    };
    // The last row holds both words and fixes the order of the checks: PCM wins. The upper-case
    // row matches neither and falls through to mu-law.
    const Case cases[] = {
        {"AudioOutput.A0.Codec.Type=alaw\r\n", SDK_CODEC_G711A},
        {"AudioOutput.A0.Codec.Type=PCM\r\n", SDK_CODEC_L16},
        {"AudioOutput.A0.Codec.Type=ulaw\r\n", SDK_CODEC_G711U},
        {"AudioOutput.A0.Codec.Type=ALAW\r\n", SDK_CODEC_G711U}, // case-sensitive
        {"Type=PCM alaw", SDK_CODEC_L16},
    };
    for (const Case &c : cases)
        EXPECT_EQ(talk_codec_from_answer(c.answer), c.codec) << c.answer;
}

TEST(TalkRequest, PostHeadAndItsDigestLine)
{
    // Kept without the closing blank line, so that the cases below can expect the Authorization
    // line in front of it.
    const std::string head = "POST /cgi-bin/transmit.cgi HTTP/1.1\r\n"
                             "Host:192.168.1.20\r\n"
                             "Accept:*/*\r\n"
                             "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                             "Connection:Keep-Alive\r\n"
                             "Content-Type: audio/basic\r\n"
                             "Content-Length: 999999999\r\n";
    EXPECT_EQ(talk_post_head("192.168.1.20"), head + "\r\n");

    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\n"
                                  "WWW-Authenticate: Digest realm=\"camera\", nonce=\"abc123\", qop=\"auth\"\r\n\r\n";
    struct Case {
        const char *what;
        const char *password;
        int isHA1;
        const char *response;
    };
    // The responses can be fixed texts because each input to the hash is constant here, including
    // the client nonce, which normally is the time. In the second row the password goes into the
    // digest as HA1 without being hashed again.
    const Case cases[] = {
        {"HA1 computed", "secret", 0, "c37a4088b18e9984ed8b118237391878"},
        {"password is the HA1", "0123456789abcdef0123456789abcdef", 1, "4321a811b363dbd3919923bcf2fff791"},
    };
    for (const Case &c : cases) {
        CgiRequest credentials;
        credentials.user = "admin";
        credentials.password = c.password;
        credentials.passwordIsHA1 = c.isHA1;
        EXPECT_EQ(talk_post_head_with_digest("192.168.1.20", credentials, challenge, 1400000000),
                  head + "Authorization: Digest username=\"admin\",realm=\"camera\",nonce=\"abc123\","
                         "uri=\"/cgi-bin/transmit.cgi\",cnonce=\"1400000000\",nc=00000001,response=\"" +
                      c.response + "\",qop=\"auth\"\r\n\r\n")
            << c.what;
    }
    // Empty credentials are enough here: both calls below are turned down because of the
    // challenge, and the empty result is what makes TalkConnection::Open give up.
    CgiRequest credentials;
    EXPECT_EQ(talk_post_head_with_digest("h", credentials, "HTTP/1.1 401 x\r\nrealm=\"a\" qop=\"auth\"\r\n", 1), "")
        << "no nonce";
    // 256 characters is the shortest length over the limit; realm and qop are valid, so the nonce
    // alone causes the refusal.
    std::string longNonce = "HTTP/1.1 401 x\r\nrealm=\"a\" qop=\"auth\" nonce=\"" + std::string(256, 'n') + "\"\r\n";
    EXPECT_EQ(talk_post_head_with_digest("h", credentials, longNonce, 1), "") << "a value over 255 characters";
}

} // namespace
