/*
 * Puts session descriptions together from text pieces, hands them to
 * CHandSharkingCenter::TakeDescription and checks the codecs, parameter sets, controls and setup
 * order that come out. The tests append media sections from h264_video and audio, or written out
 * by hand, to kSession. parse then runs the text through a fresh center and receiver and returns
 * copies of what they hold. The last test does without parse, because it needs one center for two
 * replies.
 */
#include "base64.h"
#include "rtsp_dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const std::string kSession = "v=0\r\no=- 1 1 IN IP4 192.168.0.90\r\ns=live\r\nt=0 0\r\n";
// Two Base64 sets with a comma between them: 36 characters for 25 bytes, then 8 characters for 5
// bytes.
const std::string kSprop = "Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA==,aOvjyyA=";

// fmtp_tail is the parameter set value together with all that follows it, and it must bring its
// own line break. That lets a test add further parameters or leave the value empty. An empty
// control leaves the a=control line out.
std::string h264_video(const std::string &fmtp_tail = kSprop + "\r\n", const std::string &control = "trackID=0")
{
    return "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
           "a=fmtp:96 profile-level-id=4D401F; packetization-mode=1; sprop-parameter-sets=" +
           fmtp_tail + (control.empty() ? "" : "a=control:" + control + "\r\n");
}

// An empty rtpmap leaves that line out, so the payload number alone has to name the codec.
std::string audio(int payload_type, const std::string &rtpmap, const std::string &control = "trackID=1")
{
    return "m=audio 0 RTP/AVP " + std::to_string(payload_type) + "\r\n" +
           (rtpmap.empty() ? "" : "a=rtpmap:" + std::to_string(payload_type) + " " + rtpmap + "\r\n") +
           (control.empty() ? "" : "a=control:" + control + "\r\n");
}

struct Parsed {
    int result;
    StreamDescription description;
    CHandSharkingCenter center;
};

Parsed parse(const std::string &text, int transport = 0)
{
    // Static because the returned center keeps a pointer to it. Each call resets it, so the center
    // of an earlier Parsed sees the transport of the latest call.
    static SDK_NetworkInfo network;
    network = SDK_NetworkInfo{};
    network.transport = transport;
    Parsed parsed{};
    parsed.center.network = &network;
    CReceiverState receiver;
    parsed.result = parsed.center.TakeDescription(text, receiver);
    parsed.description = receiver.description;
    return parsed;
}

struct CodecCase {
    const char *name;
    std::string text;
    int result;
    int video;
    int audio;
};

TEST(SessionDescription, CodecsOfVideoAndAudio)
{
    // The rows show how name and payload number share the choice of audio codec. G726 is not taken
    // by name: the same rtpmap gives G711U as type 97 and L16 as type 96. A recognised name wins
    // over the number, as AMR on 97 shows. Upper-case PCMU counts only through its number, so it
    // gives G711U as type 0 and no audio as type 8.
    const CodecCase cases[] = {
        {"H.264 without audio", kSession + h264_video(), 1, SDK_CODEC_H264, SDK_CODEC_NO_AUDIO},
        {"JPEG by static payload type", kSession + "m=video 0 RTP/AVP 26\r\na=control:trackID=0\r\n", 1,
         SDK_CODEC_JPEG, SDK_CODEC_NO_AUDIO},
        {"no known video", kSession + "m=video 0 RTP/AVP 98\r\na=rtpmap:98 VP8/90000\r\na=control:trackID=0\r\n", 0,
         0, 0},
        {"audio without video", kSession + audio(0, "pcmu/8000/1"), 0, 0, 0},
        {"video without any control", kSession + h264_video(kSprop + "\r\n", ""), 0, 0, 0},
        {"pcmu by name", kSession + h264_video() + audio(0, "pcmu/8000/1"), 1, SDK_CODEC_H264, SDK_CODEC_G711U},
        {"pcma by name", kSession + h264_video() + audio(8, "pcma/8000/1"), 1, SDK_CODEC_H264, SDK_CODEC_G711A},
        {"upper-case PCMU is not recognised", kSession + h264_video() + audio(8, "PCMU/8000"), 1, SDK_CODEC_H264,
         SDK_CODEC_NO_AUDIO},
        {"upper-case PCMU, payload type 0", kSession + h264_video() + audio(0, "PCMU/8000"), 1, SDK_CODEC_H264,
         SDK_CODEC_G711U},
        {"G726 as payload type 97", kSession + h264_video() + audio(97, "G726-32/8000"), 1, SDK_CODEC_H264,
         SDK_CODEC_G711U},
        {"G726 as payload type 96", kSession + h264_video() + audio(96, "G726-32/8000"), 1, SDK_CODEC_H264,
         SDK_CODEC_L16},
        {"payload type 14", kSession + h264_video() + audio(14, ""), 1, SDK_CODEC_H264, SDK_CODEC_MPEG_AUDIO},
        {"payload type 100", kSession + h264_video() + audio(100, "x/8000"), 1, SDK_CODEC_H264, SDK_CODEC_ADPCM},
        {"L16", kSession + h264_video() + audio(96, "L16/8000/1"), 1, SDK_CODEC_H264, SDK_CODEC_L16},
        {"AMR", kSession + h264_video() + audio(97, "AMR/8000"), 1, SDK_CODEC_H264, SDK_CODEC_AMR_NB},
        {"AAC by mode=", kSession + h264_video() + audio(96, "mpeg4-generic/8000/2") +
                             "a=fmtp:96 streamtype=5;mode=AAC-hbr;config=1588\r\n",
         1, SDK_CODEC_H264, SDK_CODEC_AAC},
        {"audio without control", kSession + h264_video() + audio(0, "pcmu/8000/1", ""), 1, SDK_CODEC_H264,
         SDK_CODEC_NO_AUDIO},
    };
    for (const CodecCase &c : cases) {
        Parsed parsed = parse(c.text);
        EXPECT_EQ(parsed.result, c.result) << c.name;
        // For a refused description the codec columns are mere fillers and are not compared.
        if (c.result != 1)
            continue;
        EXPECT_EQ(parsed.description.videoCodec, c.video) << c.name;
        EXPECT_EQ(parsed.description.audioCodec, c.audio) << c.name;
        EXPECT_EQ(parsed.center.described, 1) << c.name;
    }
}

TEST(SessionDescription, ParameterSetsGetStartCodesAndTheValueStopsAtSemicolon)
{
    // The value ends at the line break or at a semicolon, with or without a blank after it.
    for (const std::string &tail : {kSprop + "\r\n", kSprop + "; profile-level-id=4D401F\r\n",
                                    kSprop + ";profile-level-id=4D401F\r\n"}) {
        Parsed parsed = parse(kSession + h264_video(tail));
        ASSERT_EQ(parsed.result, 1) << tail;
        const StreamDescription &d = parsed.description;
        // configText keeps the whole value, comma included, still in Base64.
        EXPECT_EQ(std::string(d.configText, static_cast<std::size_t>(d.configTextLength)), kSprop) << tail;
        std::uint8_t sps[64], pps[64];
        std::size_t sps_size = Base64Decode(kSprop.substr(0, kSprop.find(',')), sps);
        std::size_t pps_size = Base64Decode(kSprop.substr(kSprop.find(',') + 1), pps);
        // Four bytes of start code come before the decoded set: 25 + 4 = 29 for the first and 5 +
        // 4 = 9 for the second.
        ASSERT_EQ(d.spsLength, static_cast<int>(sps_size + 4)) << tail;
        ASSERT_EQ(d.ppsLength, static_cast<int>(pps_size + 4)) << tail;
        EXPECT_EQ(std::memcmp(d.sps, "\0\0\0\1", 4), 0);
        EXPECT_EQ(std::memcmp(d.pps, "\0\0\0\1", 4), 0);
        EXPECT_EQ(std::memcmp(d.sps + 4, sps, sps_size), 0);
        EXPECT_EQ(std::memcmp(d.pps + 4, pps, pps_size), 0);
    }
    // A set that already begins with a start code keeps it once.
    std::string with_start = Base64Encode(std::string("\0\0\0\1\x67\x4d", 6));
    Parsed parsed = parse(kSession + h264_video(with_start + "," + with_start + "\r\n"));
    ASSERT_EQ(parsed.result, 1);
    // Four bytes of start code and two of the set; a second start code would make it 10.
    EXPECT_EQ(parsed.description.spsLength, 6);
}

TEST(SessionDescription, RefusedParameterSetsAndConfigTexts)
{
    // The lengths sit just past a limit or isolate one. 256 characters are one more than a set may
    // have, and 1024 zeros one more than a config may have. In the row over 1023 the first two
    // sets have the permitted 255 characters, while the whole value comes to 255 + 1 + 255 + 1 +
    // 600 = 1112.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"no comma", kSession + h264_video("Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA==\r\n")},
        {"empty value", kSession + h264_video("\r\n")},
        {"no sprop", kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"},
        {"set of 256 Base64 characters", kSession + h264_video(std::string(256, 'Q') + ",aOvjyyA=\r\n")},
        {"value over 1023 characters", kSession + h264_video(std::string(255, 'Q') + "," + std::string(255, 'Q') +
                                                             "," + std::string(600, 'Q') + "\r\n")},
        {"MPEG-4 without config", kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                                             "a=control:trackID=0\r\n"},
        {"MPEG-4 config over 1023", kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                                               "a=fmtp:96 config=" +
                                        std::string(1024, '0') + "\r\na=control:trackID=0\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse(c.text).result, 0) << c.name;
    // Exactly 255 characters still fit.
    EXPECT_EQ(parse(kSession + h264_video(std::string(255, 'Q') + ",aOvjyyA=\r\n")).result, 1);
}

TEST(SessionDescription, Mpeg4ConfigTextEndsAtTheLineBreak)
{
    Parsed parsed = parse(kSession + "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n"
                                     "a=fmtp:96 profile-level-id=1; config=000001B001\r\na=control:trackID=0\r\n");
    ASSERT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.description.videoCodec, SDK_CODEC_MPEG4);
    EXPECT_STREQ(parsed.description.configText, "000001B001");
    // The length counts the hexadecimal characters, not the five bytes they stand for.
    EXPECT_EQ(parsed.description.configTextLength, 10);
}

TEST(SessionDescription, ControlsAndSetupOrder)
{
    Parsed camera = parse(kSession + h264_video() + audio(0, "pcmu/8000/1"));
    EXPECT_STREQ(camera.center.videoControl, "trackID=0");
    EXPECT_STREQ(camera.center.audioControl, "trackID=1");
    EXPECT_EQ(camera.center.audioFirst, 0);

    // Video still comes first in the text and only its control has changed, from trackID=0 to
    // trackID=2. So audioFirst follows from the controls, not from the order of the sections.
    Parsed swapped = parse(kSession + h264_video(kSprop + "\r\n", "trackID=2") + audio(0, "pcmu/8000/1", "trackID=1"));
    EXPECT_EQ(swapped.center.audioFirst, 1);
    Parsed over_udp =
        parse(kSession + h264_video(kSprop + "\r\n", "trackID=2") + audio(0, "pcmu/8000/1", "trackID=1"), 1);
    EXPECT_EQ(over_udp.center.audioFirst, 0) << "UDP keeps video first";

    // Video without a control of its own takes the first one after m=video: audio's.
    Parsed borrowed = parse(kSession + h264_video(kSprop + "\r\n", "") + audio(0, "pcmu/8000/1", "trackID=7"));
    ASSERT_EQ(borrowed.result, 1);
    EXPECT_STREQ(borrowed.center.videoControl, "trackID=7");

    Parsed long_control = parse(kSession + h264_video(kSprop + "\r\n", std::string(300, 'c')));
    // An overlong control is cut to 255 characters, and the description is still taken.
    EXPECT_EQ(std::string(long_control.center.videoControl), std::string(255, 'c'));
}

TEST(SessionDescription, SecondReplyIsNotParsedAgain)
{
    SDK_NetworkInfo network{};
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    ASSERT_EQ(center.TakeDescription(kSession + h264_video(), receiver), 1);
    // Taken afresh, this text would give JPEG and the control x. The call still returns 1, but the
    // values of the first reply stay.
    EXPECT_EQ(center.TakeDescription(kSession + "m=video 0 RTP/AVP 26\r\na=control:x\r\n", receiver), 1);
    EXPECT_EQ(receiver.description.videoCodec, SDK_CODEC_H264);
    EXPECT_STREQ(center.videoControl, "trackID=0");
}

} // namespace
