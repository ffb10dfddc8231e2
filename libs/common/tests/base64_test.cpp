// Base64 of the RTSP tunnel and session descriptions, and the form the other daemons call.
#include "base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(RtspBase64, DecodeTable)
{
    struct {
        const char *text;
        int out_size;
        std::string decoded;
    } cases[] = {
        {"T1BUSU9OUw==", 64, "OPTIONS"},
        {"T1BU\r\nSU9O*Uw==", 64, "OPTIONS"}, // line breaks and stray characters are skipped
        {"/w==", 8, "\xff"},                  // '/' is 63
        {"+/+/", 8, "\xfb\xff\xbf"},
        {"T1BUSU9OUw==", 4, "OPT"}, // at most the buffer less one, then the NUL
        {"T1BUSU9OUw==", 1, ""},
        {"", 8, ""},
        {"====!!!!", 8, ""},
        {"T", 8, ""}, // six bits make no byte
        {"T1BUSU9OUw==T1BUSU9OUw==", 64, "OPTIONSOPTIONS"}, // two messages padded apart
        {"T1BUSU9OUw=T1BUSU9OUw==", 64, "OPTIONSOPTIONS"},  // one '=' is enough to end one
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> out(static_cast<std::size_t>(c.out_size) + 8, 0xAA);
        int n = rtsp_base64_decode(out.data(), c.text, c.out_size);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<std::size_t>(n)), c.decoded) << c.text;
        EXPECT_EQ(out[static_cast<std::size_t>(n)], 0) << c.text << ": no terminating NUL";
        for (std::size_t i = static_cast<std::size_t>(c.out_size); i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xAA) << c.text << ": written past the buffer at " << i;
    }
}

TEST(RtspBase64, EncodeRoundTripAndTooSmallOutput)
{
    for (std::size_t length = 0; length < 40; ++length) {
        std::string data;
        for (std::size_t i = 0; i < length; ++i)
            data.push_back(static_cast<char>(i * 37 + 5));
        std::vector<char> out(length * 4 / 3 + 12);
        ASSERT_NE(rtsp_base64_encode(out.data(), static_cast<int>(out.size()),
                                     reinterpret_cast<const uint8_t *>(data.data()), static_cast<int>(length)),
                  nullptr);
        EXPECT_EQ(std::strlen(out.data()) % 4, 0u);
        std::vector<uint8_t> back(length + 1);
        int n = rtsp_base64_decode(back.data(), out.data(), static_cast<int>(back.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), static_cast<std::size_t>(n)), data);
    }
    char small[19];
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(rtsp_base64_encode(small, 16, data, 3), small); // 3 * 4 / 3 + 12
    EXPECT_STREQ(small, "AQID");
    EXPECT_EQ(rtsp_base64_encode(small, 19, data, 6), nullptr); // needs 6 * 4 / 3 + 12 = 20
    EXPECT_EQ(rtsp_base64_encode(small, 19, data, 1073741823), nullptr);
}

TEST(B64Encode, ExactBufferAndTooSmall)
{
    const uint8_t data[] = {'h', 'e', 'l', 'l', 'o', '!', '?'};
    char out[13];
    EXPECT_EQ(b64_encode(data, 7, out, 13), 12); // 12 characters and the NUL: exactly enough
    EXPECT_STREQ(out, "aGVsbG8hPw==");
    EXPECT_EQ(b64_encode(data, 7, out, 12), -1);
    EXPECT_STREQ(out, "") << "a text that does not fit is not cut";
    EXPECT_EQ(b64_encode(data, 0, out, 1), 0);

    std::vector<uint8_t> big(1000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    std::vector<char> text(1337);
    ASSERT_EQ(b64_encode(big.data(), 1000, text.data(), 1337), 1336);
    std::vector<uint8_t> back(1001);
    ASSERT_EQ(rtsp_base64_decode(back.data(), text.data(), 1001), 1000);
    EXPECT_EQ(std::memcmp(back.data(), big.data(), 1000), 0);
}

} // namespace
