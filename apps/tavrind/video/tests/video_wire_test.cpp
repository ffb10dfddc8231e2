// What goes over a stream connection: control words, the CODEC reply, and the frame-rate gate that paces slow streams.
#include "encoder_codec.h"
#include "frame_rate_control.h"
#include "video_control.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// Words are found anywhere in the text and in either case. The order of the table decides, not the
// order in the text: "IFRAME STOP" is Stop although IFRAME stands first, and a <codec> tag counts
// as the CODEC word.
TEST(ControlWords, FirstMatchInTableOrderActs)
{
    struct Case {
        const char *text;
        VideoControlWord word;
    };
    const Case cases[] = {
        {"QUIT", VideoControlWord::Quit},
        {"quit", VideoControlWord::Quit},
        {"STOP", VideoControlWord::Stop},
        {"START", VideoControlWord::Start},
        {"StArT\r\n", VideoControlWord::Start},
        {"IFRAME", VideoControlWord::Iframe},
        {"CODEC", VideoControlWord::Codec},
        {"START IFRAME", VideoControlWord::Start},
        {"IFRAME STOP", VideoControlWord::Stop},
        {"<codec>H264</codec>", VideoControlWord::Codec},
        {"<fps>10</fps>", VideoControlWord::None},
        {"", VideoControlWord::None},
    };
    for (const Case &c : cases)
        EXPECT_EQ(video_control_word(c.text), c.word) << c.text;
}

TEST(ControlWords, LiveTagsChangeACopyOfTheContext)
{
    EncoderContext context{};
    context.dwFrameRate = 25;
    // A text without a known tag reports that nothing was changed.
    EXPECT_FALSE(video_control_live_tags("<something>1</something>", &context));
    EXPECT_TRUE(video_control_live_tags("<BMODE>1</BMODE><quality>Good</quality><fps>10</fps><bitrate>2M</bitrate>"
                                        "<MaxBitRate>900</MaxBitRate><gop>50</gop><iperiod>2.5</iperiod>",
                                        &context));
    EXPECT_EQ(context.bMode, 1);
    EXPECT_STREQ(context.qstr, "Good");
    EXPECT_EQ(context.dwFrameRate, 10u);
    // The "M" is dropped and 2 remains, whereas the request language turns the same text into
    // 2000000.
    EXPECT_EQ(context.dwBitRate, 2u) << "no suffix rule for live tags";
    EXPECT_EQ(context.dwMaxBitRate, 900u);
    EXPECT_EQ(context.gop, 50);
    EXPECT_FLOAT_EQ(context.dwIFramePeriod, 2.5f);
}

TEST(CodecReply, H264CarriesParameterSetsInHex)
{
    EncoderContext context{};
    context.width = 1280;
    context.height = 720;
    context.dwFrameRate = 30;
    context.bMode = 1;
    context.dwBitRate = 2000000;
    // Each parameter set follows a four-byte little-endian length: 3 and then 67 4D 0A, 2 and then
    // 68 EE, 13 bytes in all.
    const uint8_t block[] = {3, 0, 0, 0, 0x67, 0x4D, 0x0a, 2, 0, 0, 0, 0x68, 0xEE};
    std::memcpy(context.config, block, sizeof block);
    context.config_size = sizeof block;
    char reply[512];
    std::size_t n = video_codec_reply(reply, sizeof reply, "H264", context);
    std::string expected = "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>30</FPS>"
                           "<RateControl>1</RateControl><BitRate>2000000</BitRate><SPS>674D0A</SPS><PPS>68EE</PPS>";
    // The returned length counts the ending NUL, hence one more than the text.
    ASSERT_EQ(n, expected.size() + 1) << "sent with its NUL";
    EXPECT_EQ(std::string(reply), expected);

    // Other codecs carry no parameter sets; a block whose lengths overrun it carries none.
    n = video_codec_reply(reply, sizeof reply, "JPEG", context);
    EXPECT_EQ(std::string(reply).find("<SPS>"), std::string::npos);
    // The first length now claims 200 bytes in a block of 13, so the SPS tag stays but is empty.
    context.config[0] = 200;
    n = video_codec_reply(reply, sizeof reply, "H264", context);
    EXPECT_NE(std::string(reply).find("<SPS></SPS>"), std::string::npos) << reply;
    EXPECT_EQ(video_codec_reply(reply, 10, "H264", context), 0u) << "too small a buffer gives nothing";

    // An SPS too long for the reply is left out; the PPS is still read from its own place.
    uint8_t long_sps[4 + 128 + 4 + 2] = {128};
    // The SPS takes offsets 4 to 131, the PPS length starts at 132 and the PPS at 136. In hex the
    // SPS alone would need 256 digits. The bytes not set here are zero from the initializer.
    long_sps[4] = 0x67;
    long_sps[4 + 128] = 2;
    long_sps[4 + 128 + 4] = 0x68;
    long_sps[4 + 128 + 5] = 0xEE;
    std::memcpy(context.config, long_sps, sizeof long_sps);
    context.config_size = sizeof long_sps;
    n = video_codec_reply(reply, sizeof reply, "H264", context);
    EXPECT_NE(std::string(reply).find("<SPS></SPS><PPS>68EE</PPS>"), std::string::npos) << reply;
}

// Below 18 fps a pass is refused until 90 percent of the frame period has gone by since the
// admitted one; from 18 fps on the cases show no waiting.
TEST(FrameRateGate, SlowRatesSkipPassesWithinNinetyPercentOfThePeriod)
{
    struct Case {
        int fps;
        long step_ms;   // time between passes
        bool admitted;  // the second pass
    };
    // 5 fps has a period of 200 ms, so 179 ms is too early and 180 ms is enough. A rate of 0 acts
    // as 1 fps, with its limit at 900 ms. For 17 fps the period is 58 ms in whole milliseconds and
    // 90 percent of it, cut down, is 52.
    const Case cases[] = {
        {5, 100, false}, {5, 179, false}, {5, 180, true}, {0, 899, false}, {0, 900, true},
        {18, 1, true},   {30, 0, true},   {17, 52, true}, {17, 51, false},
    };
    for (const Case &c : cases) {
        // Each case gets a new control, so its first pass has no earlier one to be measured
        // against.
        FrameRateControl *control = frame_rate_control_create(c.fps);
        ASSERT_NE(control, nullptr);
        timeval t{1000, 0};
        EXPECT_EQ(frame_rate_control_gate(control, t), 1) << "first pass always admitted";
        // The longest step is 900 ms, so tv_usec stays below one million and needs no carry into
        // tv_sec.
        t.tv_usec += c.step_ms * 1000;
        EXPECT_EQ(frame_rate_control_gate(control, t), c.admitted ? 1 : 0) << c.fps << " fps, " << c.step_ms << " ms";
        frame_rate_control_destroy(control);
    }
}

} // namespace
