// The video command language over request texts: results, replies and the settings and
// state each request leaves.
#include "test_images.h"
#include "test_platform.h"
#include "videocomm.h"
#include "videod.h"
#include "videod_encoder.h"
#include "videod_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Gives each test two 1280x720 images at 30 fps and a cleared platform record. Tests send request
// texts through run() and then look at the result, the reply, settings_ and the shared video
// record.
class CommandLanguage : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The setter test expects exact call counts, which would otherwise include calls from
        // earlier tests.
        test_platform_reset();
        test_images_set_up(2, 1280, 720, 30);
        // Tear-down does not touch the OSD fields and the record is static, so they are set anew
        // here.
        test_video().osd_enable = 1;
        test_video().osd_title = test_video().osd_date = 0;
        test_video().osd_title_text[0] = '\0';
        // Differs from the 50 that a "jpeg" request sets, so the cases can tell a kept quality
        // from a replaced one.
        for (int i = 0; i < 2; ++i)
            test_video().stream_settings[i].jpeg_quality = 70;
        // Image 0 keeps an empty codec on purpose: a request with only an index is refused for
        // image 0 but served for image 1.
        std::strcpy(test_video().stream_settings[1].codec, "H264");
    }
    void TearDown() override
    {
        test_images_tear_down();
    }

    // Clears the settings and the reply first, so nothing left by the previous request can satisfy
    // a check. A result above 0 is the length of the reply.
    int run(const char *text)
    {
        settings_ = VideoStreamOpt{};
        std::memset(reply_, 0, sizeof reply_);
        return Videod_Handle_Command(test_video(), reply_, sizeof reply_, &settings_, text);
    }
    // The length must not be negative, since the cast would make it huge; callers check the result
    // first.
    std::string reply(int length) const { return std::string(reply_, static_cast<std::size_t>(length)); }

    VideoStreamOpt settings_{};
    char reply_[kMaxMsgBuffer];
};

// With `reply` set, any result above 0 passes and the text is compared, so the 1 in those rows is
// not a length. With `reply` null, `result` has to match exactly.
struct RequestCase {
    const char *name;
    const char *text;
    int result; // 0 stream, -1 refused; above 0: `reply` expected
    const char *reply;
    std::function<void(const VideoStreamOpt &)> check;
};

TEST_F(CommandLanguage, RequestTable)
{
    const RequestCase cases[] = {
        {"IndexAndCodecIsStreamAtConfiguredSize", "<index>0</index><codec>H264</codec>", 0, nullptr,
         [](const VideoStreamOpt &s) {
             EXPECT_EQ(s.index, 0);
             EXPECT_STREQ(s.codec, "H264");
             // Without a resolution tag the requested size is taken from the stored settings of
             // the image.
             EXPECT_EQ(s.req_width, 1280);
             // -1 means that no bufIndex tag was given, which keeps it apart from buffer 0.
             EXPECT_EQ(s.bufIndex, -1);
         }},
        {"SquareBracketsAccepted", "[index]0[/index][codec]H264[/codec]", 0, nullptr, nullptr},
        {"ResolutionTagSetsRequestedSize", "<index>0</index><codec>H264</codec><resolution>640x360</resolution>", 0,
         nullptr,
         [](const VideoStreamOpt &s) {
             // The tag changes the requested size only; the configured size stays beside it.
             EXPECT_EQ(s.req_width, 640);
             EXPECT_EQ(s.req_height, 360);
             EXPECT_EQ(s.width, 1280) << "configured size unchanged";
         }},
        {"ZeroResolutionRefused", "<index>0</index><codec>H264</codec><resolution>0x360</resolution>", -1, nullptr,
         nullptr},
        {"UnparsableResolutionRefused", "<index>0</index><codec>H264</codec><resolution>big</resolution>", -1,
         nullptr, nullptr},
        {"NoCodecRefused", "<index>0</index>", -1, nullptr, nullptr},
        {"StoredCodecServes", "<index>1</index>", 0, nullptr, nullptr},
        {"NoIndexRefused", "<codec>H264</codec>", -1, nullptr, nullptr},
        {"IndexBeyondImagesRefused", "<index>2</index><codec>H264</codec>", -1, nullptr, nullptr},
        {"NegativeIndexRefused", "<index>-1</index><codec>H264</codec>", -1, nullptr, nullptr},
        {"MjpegKeepsStoredQuality", "<index>0</index><codec>mjpeg</codec>", 0, nullptr,
         [](const VideoStreamOpt &s) {
             // "mjpeg" is rewritten to "JPEG" and leaves the quality alone, while "jpeg" in the
             // next row keeps its spelling and sets the quality.
             EXPECT_STREQ(s.codec, "JPEG");
             EXPECT_EQ(s.jpeg_quality, 70);
         }},
        {"JpegSetsQualityFifty", "<index>0</index><codec>jpeg</codec>", 0, nullptr,
         [](const VideoStreamOpt &s) {
             EXPECT_STREQ(s.codec, "jpeg");
             EXPECT_EQ(s.jpeg_quality, 50);
         }},
        {"CbrReadsBitrateNotMaxBitRate",
         "<index>0</index><codec>H264</codec><bMode>1</bMode><bitrate>2M</bitrate><MaxBitRate>9k</MaxBitRate>", 0,
         nullptr,
         [](const VideoStreamOpt &s) {
             // With bMode 1 "2M" becomes 2 * 1000000, and the MaxBitRate tag is passed over
             // although it is present.
             EXPECT_EQ(s.bitrate, 2000000);
             EXPECT_EQ(s.MaxBitRate, 0);
         }},
        {"VbrReadsQualityNotBitrate",
         "<index>0</index><codec>H264</codec><bMode>0</bMode><bitrate>2M</bitrate><MaxBitRate>512k</MaxBitRate>"
         "<quality>Good</quality><MinQuality>2</MinQuality><MaxQuality>9</MaxQuality>",
         0, nullptr,
         [](const VideoStreamOpt &s) {
             // With bMode 0 it is the other way round: bitrate stays 0 and "512k" becomes 512 *
             // 1000.
             EXPECT_EQ(s.bitrate, 0);
             EXPECT_EQ(s.MaxBitRate, 512000);
             EXPECT_STREQ(s.quality, "Good");
             EXPECT_EQ(s.MinQuality, 2);
             EXPECT_EQ(s.MaxQuality, 9);
         }},
        {"InvalidBModeKept", "<index>0</index><codec>H264</codec><bMode>7</bMode><bitrate>300</bitrate>", 0, nullptr,
         [](const VideoStreamOpt &s) {
             // A bMode of 7 is stored as given, and bitrate is still read as it is for bMode 1.
             EXPECT_EQ(s.bMode, 7);
             EXPECT_EQ(s.bitrate, 300);
         }},
        {"NumbersAndTexts",
         "<index>0</index><codec>H264</codec><fps>12</fps><gop>24</gop><profile>2</profile><IFramePeriod>1.5"
         "</IFramePeriod><osd>0</osd><socket>s1</socket><squality>75</squality><snap>1</snap><start>1</start>"
         "<single>1</single><bufIndex>3</bufIndex>",
         0, nullptr,
         [](const VideoStreamOpt &s) {
             EXPECT_EQ(s.fps, 12);
             EXPECT_EQ(s.gop, 24);
             EXPECT_EQ(s.profile, 2);
             EXPECT_FLOAT_EQ(s.IFramePeriod, 1.5f);
             EXPECT_STREQ(s.socket, "s1");
             EXPECT_EQ(s.squality, 75);
             EXPECT_EQ(s.snap, 1);
             EXPECT_EQ(s.start, 1);
             EXPECT_EQ(s.single, 1);
             EXPECT_EQ(s.bufIndex, 3);
         }},
        {"FirstOccurrenceCounts", "<index>0</index><codec>H264</codec><fps>5</fps><fps>9</fps>", 0, nullptr,
         [](const VideoStreamOpt &s) { EXPECT_EQ(s.fps, 5); }},
        {"ConfigRepliesWithRequestFps", "<index>0</index><codec>H264</codec><fps>15</fps><command>config</command>",
         1, "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>15</FPS>", nullptr},
        {"ConfigWithoutIndex", "<command>CONFIG</command>", 1,
         "<Codec></Codec><Resolution>0x0</Resolution><FPS>0</FPS>", nullptr},
        {"SetHasNoReply", "<index>0</index><command>set</command>", -1, nullptr, nullptr},
        {"OtherCommandWordIsStream", "<index>1</index><command>go</command>", 0, nullptr, nullptr},
        {"OtherCommandWordWithoutIndexRefused", "<command>go</command>", -1, nullptr, nullptr},
        {"EptzWithoutIndexRefused", "<ePTZ>9</ePTZ>", -1, nullptr, nullptr},
        {"EptzNineRepliesCropWindow", "<index>0</index><ePTZ>9</ePTZ>", 1,
         "<offsetX>0</offsetX><offsetY>0</offsetY><offsetW>0</offsetW><offsetH>0</offsetH>", nullptr},
        {"EptzFourteenRepliesMoving", "<index>0</index><ePTZ>14</ePTZ>", 1, "0", nullptr},
        {"EptzMoveHasNoReply", "<index>0</index><ePTZ>3</ePTZ>", -1, nullptr, nullptr},
    };
    // All rows run under one SetUp, so what a request leaves in the view areas is still there for
    // the rows after it.
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        int result = run(c.text);
        // The assertion ends the test on a refused request, before reply() could be given a
        // negative length.
        if (c.reply != nullptr) {
            ASSERT_GT(result, 0);
            EXPECT_EQ(reply(result), c.reply);
        } else {
            EXPECT_EQ(result, c.result);
        }
        // Rows with a null check hold an empty std::function, and calling one would throw.
        if (c.check)
            c.check(settings_);
    }
    // Rows above asked for 12, 5 and 15 fps on this image, and none of that may reach the stored
    // value.
    EXPECT_EQ(test_video().stream_settings[0].fps, 30) << "requests never change the stored settings";
}

// A move command gives no reply, so run() returns -1 even though the request was accepted; the
// stored fields are the evidence.
TEST_F(CommandLanguage, EptzCommandsAreStoredPerViewArea)
{
    EXPECT_EQ(run("<index>1</index><pan_speed>8</pan_speed><tilt_speed>4</tilt_speed><zoom_speed>2</zoom_speed>"
                  "<offset_pos>32,16</offset_pos><offset_res>640x360</offset_res><ePTZ>11</ePTZ>"),
              -1);
    // A reference, so the checks after the second request see the new state of the same area.
    ViewArea &area = *test_video().view_areas[1];
    EXPECT_EQ(area.pending_eptz.load(), 11);
    EXPECT_EQ(area.ptz_index.load(), 1);
    EXPECT_EQ(area.pan_speed.load(), 8);
    EXPECT_EQ(area.tilt_speed.load(), 4);
    EXPECT_EQ(area.zoom_speed.load(), 2);
    EXPECT_EQ(area.target_x, 32);
    EXPECT_EQ(area.target_y, 16);
    EXPECT_EQ(area.target_width, 640);
    EXPECT_EQ(area.target_height, 360);
    // The index picks a single area, and the other one keeps its empty command.
    EXPECT_EQ(test_video().view_areas[0]->pending_eptz.load(), 0);
    EXPECT_EQ(run("<index>1</index><ePTZ>12</ePTZ>"), -1);
    // There is one slot for the pending command: 12 replaces 11, which nothing has picked up in
    // this test.
    EXPECT_EQ(area.pending_eptz.load(), 12);
}

// Each tag has to arrive at the platform as its own setting id, together with the image index and
// the number from the text.
TEST_F(CommandLanguage, ImageSettersCallThePlatformWithIdIndexAndValue)
{
    struct Setter {
        const char *tag;
        int id;
    };
    const Setter setters[] = {
        {"DeNoiseStrength", 3}, {"Mirror", 0}, {"Filp", 1}, {"Brightness", 4}, {"Hue", 5}, {"Contrast", 6},
        {"Saturation", 7}, {"Sharpness", 8}, {"DetectedType", 11}, {"BacklightCompensation", 12}, {"EV", 13},
        {"ImageColor", 9}, {"Gain", 14}, {"WhiteBalance", 10}, {"DeNoise", 18}, {"DeNoiseMode", 19}, {"WDR", 20},
        {"WDRMode", 21}, {"ShutterSpeedMin", 15}, {"ShutterSpeedMax", 16}, {"ISPStatus", 17},
    };
    // Counts up from 40 to 60 over the 21 setters, so a value that lands under the wrong id shows.
    int value = 40;
    for (const Setter &s : setters) {
        SCOPED_TRACE(s.tag);
        std::string text = "<index>1</index><" + std::string(s.tag) + ">" + std::to_string(value) + "</" + s.tag +
                           "><command>set</command>";
        EXPECT_EQ(run(text.c_str()), -1);
        TestImageParam r = test_platform_image_param(s.id);
        // Holds because SetUp cleared the counts and each id stands once in the table.
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.value, value);
        EXPECT_EQ(r.index, 1);
        ++value;
    }
    // Without a valid index the setters act on image 0.
    EXPECT_EQ(run("<Hue>7</Hue><command>set</command>"), -1);
    // Id 5 is Hue, which the loop left with index 1, so a 0 here proves that the new call arrived.
    EXPECT_EQ(test_platform_image_param(5).index, 0);
    // "Flip" is not the tag name the writers use.
    EXPECT_EQ(run("<Flip>1</Flip><command>set</command>"), -1);
    // Id 1 belongs to "Filp" and still has the single call from the loop, so the unknown tag
    // called nothing.
    EXPECT_EQ(test_platform_image_param(1).calls, 1);
}

// Unlike a plain stream request, set_stream writes into the stored settings, and later requests
// start from those.
TEST_F(CommandLanguage, SetStreamStoresTheRequestAndMovesTheCrop)
{
    EXPECT_EQ(run("<index>0</index><codec>JPEG</codec><fps>7</fps><command>set_stream</command>"), -1);
    EXPECT_STREQ(test_video().stream_settings[0].codec, "JPEG");
    EXPECT_EQ(test_video().stream_settings[0].fps, 7);
    // A later request with only an index is now a JPEG stream.
    EXPECT_EQ(run("<index>0</index>"), 0);
    // The request named no codec, so this comes from what set_stream stored.
    EXPECT_STREQ(settings_.codec, "JPEG");

    // 17 is not a multiple of 16 and moves up to 32, while 0 already is one and stays. The request
    // carries no other tag, so the crop comes from the stored settings alone.
    test_video().stream_settings[0].crop_x = 17;
    test_video().stream_settings[0].crop_y = 0;
    EXPECT_EQ(run("<index>0</index><command>set_stream</command>"), -1);
    EXPECT_EQ(test_video().view_areas[0]->crop_x, 32) << "crop rounded up to a multiple of 16";
    EXPECT_EQ(test_video().view_areas[0]->crop_y, 0);

    // A configured position at the 32-bit limit: the largest multiple of 16 below it.
    test_video().stream_settings[0].crop_x = INT32_MAX;
    EXPECT_EQ(run("<index>0</index><command>set_stream</command>"), -1);
    // Rounding 2147483647 up would give 2147483648, which does not fit in 32 bits, so the result
    // is 2147483632.
    EXPECT_EQ(test_video().view_areas[0]->crop_x, INT32_MAX / 16 * 16);
}

// The switches and the title text persist between requests, so the rows build on one another and
// their order matters.
TEST_F(CommandLanguage, SetOsd)
{
    struct OsdCase {
        const char *text;
        const char *title_text;
        const char *area_text;
    };
    // Row 2 adds the date to the "Gate" kept from row 1. In row 3 "OFF" empties the text but not
    // the title switch, so the space before the date remains. In the last row the title is
    // switched off: "Hall" is stored, yet the area shows nothing.
    const OsdCase cases[] = {
        {"<command>set_osd</command><Title>on</Title><Text>Gate</Text>", "Gate", "Gate"},
        {"<command>set_osd</command><Date>yes</Date>", "Gate", "Gate %F %H:%M:%S"},
        {"<command>set_osd</command><Text>OFF</Text>", "", " %F %H:%M:%S"},
        {"<command>set_osd</command><Text>Yard</Text><Date>no</Date>", "Yard", "Yard"},
        {"<command>set_osd</command><Text>None</Text>", "", ""},
        {"<command>set_osd</command><Title>off</Title><Text>Hall</Text>", "Hall", ""},
    };
    for (const OsdCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(run(c.text), -1);
        EXPECT_STREQ(test_video().osd_title_text, c.title_text);
        // The requests carry no index, and the text still has to reach the second image's area.
        EXPECT_STREQ(test_video().view_areas[1]->osd_text, c.area_text);
    }
    // With the OSD disabled the switches stay; "Enable" other than on/yes leaves it off.
    test_video().osd_enable = 0;
    EXPECT_EQ(run("<command>set_osd</command><Enable>off</Enable><Text>X</Text>"), -1);
    EXPECT_EQ(test_video().osd_enable, 0);
    // "Hall" is from the last row above; the X was ignored while the OSD was disabled.
    EXPECT_STREQ(test_video().osd_title_text, "Hall");
    // The switch word is matched in either case, and enabling counts for the Text tag of the same
    // request.
    EXPECT_EQ(run("<command>set_osd</command><Enable>ON</Enable><Text>X</Text>"), -1);
    EXPECT_EQ(test_video().osd_enable, 1);
    EXPECT_STREQ(test_video().osd_title_text, "X");
}

// The suffixes are decimal, k for 1000 and m for 1000000, in either case.
TEST(RateRule, Suffixes)
{
    struct Case {
        const char *value;
        int32_t rate;
    };
    // A suffix without digits gives 0. "5000m" would be 5000000000, more than 32 bits hold, so it
    // is capped at INT32_MAX.
    const Case cases[] = {{"2000", 2000}, {"512k", 512000}, {"512K", 512000}, {"3m", 3000000},
                          {"3M", 3000000}, {"", 0},          {"k", 0},         {"5000m", INT32_MAX}};
    for (const Case &c : cases)
        EXPECT_EQ(videocomm_parse_rate(c.value), c.rate) << c.value;
}

} // namespace
