// The profile-update message readers over a working copy, the comparison that applies a
// pending record to a running profile (with a source that records its commands), and the
// update path of the thread: two updates before the profile's next pass add up, an
// update of a profile without a thread goes into the table.
#include "stream_cgi.h"
#include "stream_cgi_server.h"
#include "stream_profile.h"
#include "stream_profile_update.h"
#include "stream_state.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Follows a profile update from message text to running profile, one stage at a time. Table tests
// pass text to the stream_cgi_ readers and compare the changed record with an expected one;
// PendingRecord then gives Stream_Profile_Update a finished record and checks the commands sent,
// the fields copied and the restart and reload marks. UpdatePath joins both stages through
// Stream_Cgi_Apply, and UpdateRead covers the socket read that comes before them. The base records
// come from h264_cbr and jpeg, and settings() turns a record into text for comparison.
// g_streamInfo, g_profileThread and g_streamReloadPending are shared, so the fixtures set what
// they need and clear their table slots.
StreamProfile h264_cbr()
{
    StreamProfile p{};
    std::strcpy(p.accessName, "live1");
    p.acceptStreaming = 1;
    p.video.source = 0;
    std::strcpy(p.video.codecName, "H264");
    p.video.codecId = CODEC_ID_H264;
    p.video.width = 1280;
    p.video.height = 720;
    p.video.fps = 25;
    p.video.bMode = RATE_CBR;
    p.video.IFramePeriod = 1.0f;
    p.video.bitrate = 1500000;
    p.video.MaxBitRate = 6000000;
    p.video.profile = 100;
    p.audio.source = 0;
    std::strcpy(p.audio.codecName, "AAC");
    p.audio.codecId = CODEC_ID_AAC;
    p.ttl = 16;
    return p;
}

// Starts from h264_cbr, so size, frame rate and bit rates are the same as there; only codec, mode
// and quality differ.
StreamProfile jpeg()
{
    StreamProfile p = h264_cbr();
    std::strcpy(p.video.codecName, "JPEG");
    p.video.codecId = CODEC_ID_JPEG;
    p.video.bMode = RATE_VBR;
    std::strcpy(p.video.quality, "7");
    return p;
}

// The settings a message can change, one line per field, so that a failure shows which.
std::string settings(const StreamProfile &p)
{
    std::ostringstream out;
    const StreamTrack &v = p.video;
    // Two records count as equal when this text is equal, so a new setting has to be added here
    // before the tables can notice a change in it.
    out << "accessName=" << p.accessName << "\nacceptStreaming=" << p.acceptStreaming << "\nmulticast=" << p.multicast
        << "\ngroup=" << p.multicastGroup << "\nvideoPort=" << p.videoPort << "\naudioPort=" << p.audioPort
        << "\nttl=" << p.ttl << "\nsource=" << v.source << "\ncodec=" << v.codecName << "/" << v.codecId
        << "\nprofile=" << v.profile << "\nsize=" << v.width << "x" << v.height << "\nfps=" << v.fps
        << "\nIFramePeriod=" << v.IFramePeriod << "\nbMode=" << v.bMode << "\nquality=" << v.quality
        << "\nMaxQuality=" << v.MaxQuality << "\nMinQuality=" << v.MinQuality << "\nMaxBitRate=" << v.MaxBitRate
        << "\nbitrate=" << v.bitrate << "\naudioOn=" << p.audioOn << "\naudio=" << p.audio.source << ":"
        << p.audio.codecName << "/" << p.audio.codecId << "\nosd=" << v.osd << "\nauthentication=" << p.authentication
        << "\nrestart=" << p.restart << "\n";
    return out.str();
}

// Audio sources by name, as the device configuration would list them.
std::optional<int32_t> two_sources(const char *name)
{
    // Returns the position in the list. An empty optional would mean that the list could not be
    // read, which drops the whole part, whereas an unknown name does not.
    if (std::strcmp(name, "mic") == 0)
        return 0;
    if (std::strcmp(name, "line") == 0)
        return 1;
    return 2; // not listed: the count, as the configuration lookup gives
}

// One row of the message table. The message is applied to a fresh base record, and change
// describes the expected effect on a second copy of that base.
struct ProfileCase {
    const char *name;
    StreamProfile (*base)();
    const char *message;
    int result;
    // Null means that the record must come out exactly as the base.
    std::function<void(StreamProfile &)> change; // what the message does to the base
    const char *logged = "";                     // a line the update prints
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ProfileCase &c, std::ostream *out) { *out << c.name; }

class ProfileItems : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileItems, ChangeTheWorkingCopy)
{
    const ProfileCase &c = GetParam();
    StreamProfile copy = c.base();
    StreamProfile expected = c.base();
    if (c.change)
        c.change(expected);
    // The log lines go to stdout, so the call runs inside a capture. The capture ends before the
    // first assertion, which can then show the log.
    testing::internal::CaptureStdout();
    int result = stream_cgi_apply_profile(c.message, &copy, two_sources);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, c.result) << log;
    // After a refused message the working copy is not compared, because the part is dropped and
    // its copy with it.
    if (result == 0)
        EXPECT_EQ(settings(copy), settings(expected)) << c.message;
    EXPECT_NE(log.find(c.logged), std::string::npos) << "expected \"" << c.logged << "\" in:\n" << log;
}

// Wraps a lambda in the std::function type that both case tables store.
auto set = [](auto f) { return std::function<void(StreamProfile &)>(f); };

// Items tied to a codec, such as FPS, Resolution and BitRate, count only if Type names the codec
// the record has; others, such as UMedia, need no Type. A bad value leaves its field alone and the
// result is still 0, while an invalid Type gives -1 for the whole part. FPS shows both limits: 0
// is refused and leaves 25, 60 is cut to 30.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfileItems,
    ::testing::Values(
        ProfileCase{"CommonItems", h264_cbr,
                    "<UMedia>cam1</UMedia><AcceptStreaming>No</AcceptStreaming><multicast>1</multicast>"
                    "<IPAddress>239.1.2.3</IPAddress><VideoPort>5000</VideoPort><AudioPort>5002</AudioPort>"
                    "<ttl>4</ttl><Source>1</Source><profile>77</profile><AudioOn>ON</AudioOn>"
                    "<OSDEnabled>1</OSDEnabled><Authentication>yes</Authentication><Quant>9</Quant>",
                    0, set([](StreamProfile &p) {
                        // The message also has a Quant item. No line below answers it, so it is
                        // expected to change nothing.
                        std::strcpy(p.accessName, "cam1");
                        p.acceptStreaming = 0;
                        p.multicast = 1;
                        p.multicastGroup = htonl(0xEF010203);
                        p.videoPort = 5000;
                        p.audioPort = 5002;
                        p.ttl = 4;
                        p.video.source = 1;
                        // The message has no Type item, so the H264 profile number is not one of
                        // the items that wait for a matching Type.
                        p.video.profile = 77;
                        p.audioOn = 1;
                        p.video.osd = 1;
                        p.authentication = 1;
                    })},
        ProfileCase{"OnOffWordsOtherwise", h264_cbr,
                    "<AcceptStreaming>maybe</AcceptStreaming><AudioOn>1</AudioOn><Authentication>off</Authentication>",
                    0, set([](StreamProfile &p) { p.audioOn = 0; })},
        ProfileCase{"SquareBracketItems", h264_cbr, "[Type]h264[/Type][FPS]10[/FPS]", 0,
                    set([](StreamProfile &p) { p.video.fps = 10; })},
        ProfileCase{"H264RateItems", h264_cbr,
                    "<Type>H264</Type><Resolution>640x360</Resolution><FPS>10</FPS><IFramePeriod>2.5</IFramePeriod>"
                    "<bMode>vbrm</bMode><quality>5</quality><MaxQuality>9</MaxQuality><MinQuality>2</MinQuality>"
                    "<MaxBitRate>3000000</MaxBitRate><BitRate>400k</BitRate>",
                    0, set([](StreamProfile &p) {
                        p.video.width = 640;
                        p.video.height = 360;
                        p.video.fps = 10;
                        p.video.IFramePeriod = 2.5f;
                        // The base is in CBR mode, so this row also checks a change of mode by a
                        // lower-case word.
                        p.video.bMode = RATE_VBRM;
                        std::strcpy(p.video.quality, "5");
                        p.video.MaxQuality = 9;
                        p.video.MinQuality = 2;
                        // MaxBitRate is taken without a suffix. BitRate is not: in
                        // PlainBitRateChangesNothing the text 400000 leaves 1500000 in place and
                        // is only logged.
                        p.video.MaxBitRate = 3000000;
                        // The suffix k multiplies by 1000, not 1024.
                        p.video.bitrate = 400000;
                    })},
        ProfileCase{"RateSuffixes", h264_cbr, "<Type>H264</Type><BitRate>1.5M</BitRate><MaxBitRate>2m</MaxBitRate>", 0,
                    set([](StreamProfile &p) {
                        p.video.bitrate = 1500000;
                        // A lower-case m counts as M, so 2m is 2 times 1000000.
                        p.video.MaxBitRate = 2000000;
                    })},
        ProfileCase{"PlainBitRateChangesNothing", h264_cbr, "<Type>H264</Type><BitRate>400000</BitRate>", 0, nullptr,
                    "BitRate=400000"},
        ProfileCase{"ZeroKiloBitIsZero", h264_cbr, "<Type>H264</Type><BitRate>0k</BitRate>", 0,
                    set([](StreamProfile &p) { p.video.bitrate = 0; })},
        ProfileCase{"CodecToJpegThenItsItems", h264_cbr,
                    "<Type>MJPEG</Type><Codec>mjpeg</Codec><quality>3</quality><FPS>5</FPS>", 0,
                    set([](StreamProfile &p) {
                        // Type MJPEG does not fit the H264 base. The quality and FPS items still
                        // apply, because the Codec item has made the record JPEG by the time they
                        // are checked.
                        std::strcpy(p.video.codecName, "JPEG");
                        p.video.codecId = CODEC_ID_JPEG;
                        // No bMode item is in the message; the change to JPEG itself moves the
                        // record from CBR to VBR.
                        p.video.bMode = RATE_VBR;
                        std::strcpy(p.video.quality, "3");
                        p.video.fps = 5;
                    })},
        ProfileCase{"CbrOnlyWithTypeH264", jpeg, "<Type>MJPEG</Type><bMode>cbr</bMode>", 0, nullptr},
        ProfileCase{"OtherCodecsItemsSkipped", jpeg,
                    "<Type>H264</Type><Resolution>640x360</Resolution><FPS>10</FPS><BitRate>1M</BitRate>", 0, nullptr,
                    "Codec JPEG is not active(H264)"},
        ProfileCase{"NoTypeNoCodecBoundItem", h264_cbr, "<FPS>10</FPS><UMedia>x</UMedia>", 0,
                    set([](StreamProfile &p) { std::strcpy(p.accessName, "x"); }), "Codec H264 is not active()"},
        ProfileCase{"IFramePeriodOnlyForH264", jpeg, "<Type>MJPEG</Type><IFramePeriod>3</IFramePeriod>", 0, nullptr},
        ProfileCase{"InvalidTypeDropsThePart", h264_cbr, "<Type>VP8</Type><UMedia>x</UMedia>", -1, nullptr,
                    "invalid Type(VP8)"},
        ProfileCase{"BadSizeChangesNothing", h264_cbr, "<Type>H264</Type><Resolution>0x720</Resolution>", 0, nullptr,
                    "Error width & height"},
        ProfileCase{"MalformedNumbersChangeNothing", h264_cbr,
                    "<Type>H264</Type><FPS>x</FPS><VideoPort>70000</VideoPort><ttl>t</ttl><multicast>1a</multicast>"
                    "<IPAddress>1.2.3</IPAddress><MaxBitRate>k</MaxBitRate><BitRate>-5k</BitRate>"
                    "<IFramePeriod>1s</IFramePeriod><Source>-1</Source>",
                    0, nullptr, "FPS=x"},
        ProfileCase{"FrameRateBelowOneRefusedAboveCaptureClamped", h264_cbr, "<Type>H264</Type><FPS>0</FPS>", 0,
                    nullptr, "FPS=0"},
        ProfileCase{"FrameRateAboveCaptureClamped", h264_cbr, "<Type>H264</Type><FPS>60</FPS>", 0,
                    set([](StreamProfile &p) { p.video.fps = 30; })},
        ProfileCase{"AudioProfileLookedUp", h264_cbr, "<aprofile>line</aprofile>", 0,
                    set([](StreamProfile &p) { p.audio.source = 1; })},
        ProfileCase{"UnknownCodecChangesNothing", h264_cbr, "<Codec>VP9</Codec>", 0, nullptr, "Codec=VP9"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed lookup refuses the whole part, so the valid UMedia item next to it must not take effect
// either. A name that is merely unknown gives an index and no failure.
TEST(ProfileItems, AnAudioProfileThatCannotBeLookedUpDropsThePart)
{
    StreamProfile copy = h264_cbr();
    // The return type is written out because a bare std::nullopt would make the lambda return
    // std::nullopt_t.
    auto unreadable = [](const char *) -> std::optional<int32_t> { return std::nullopt; };
    EXPECT_EQ(stream_cgi_apply_profile("<UMedia>x</UMedia><aprofile>mic</aprofile>", &copy, unreadable), -1);
}

// A missing index and an unusable one both give -1, so a caller cannot tell them apart. Both
// bracket styles are read.
TEST(ProfileIndex, OnlyZeroToNine)
{
    struct {
        const char *message;
        int index;
    } cases[] = {{"<index>0</index>", 0}, {"<index>9</index>", 9}, {"<index>10</index>", -1},
                 {"<index>-1</index>", -1}, {"<index>x</index>", -1}, {"<index></index>", -1},
                 {"<FPS>1</FPS>", -1},     {"[index]3[/index]", 3}};
    for (const auto &c : cases)
        EXPECT_EQ(stream_cgi_profile_index(c.message), c.index) << c.message;
}

// An item out of range counts as not sent: the RTSP port must lie in 1 to 65535, and a start port
// of 1024 is refused while 1025 is taken. The range that results is put in ascending order.
TEST(ServerItems, RangesAndTheSwap)
{
    struct {
        const char *message;
        // Empty means that the message asks for no change of the port.
        std::optional<int32_t> port;
        RtpPortRange range; // from 6000-6999
    } cases[] = {
        {"<rtsp_port>8554</rtsp_port>", 8554, {6000, 6999}},
        {"<rtsp_port>0</rtsp_port><rtp_start>1024</rtp_start>", std::nullopt, {6000, 6999}},
        {"<rtsp_port>65536</rtsp_port><rtp_start>1025</rtp_start>", std::nullopt, {1025, 6999}},
        {"<rtsp_port>x</rtsp_port><rtp_end>7000</rtp_end>", std::nullopt, {6000, 7000}},
        {"<rtp_start>8000</rtp_start>", std::nullopt, {6999, 8000}},
        {"<rtp_end>5000</rtp_end>", std::nullopt, {5000, 6000}},
        {"<rtp_start>9000</rtp_start><rtp_end>9100</rtp_end>", std::nullopt, {9000, 9100}},
        {"<rtp_start>9100</rtp_start><rtp_end>9000</rtp_end>", std::nullopt, {9000, 9100}},
        {"<rtp_start>65536</rtp_start><rtp_end>70000</rtp_end>", std::nullopt, {6000, 6999}},
    };
    for (const auto &c : cases) {
        ProfileUpdateServerItems items = stream_cgi_server_items(c.message);
        EXPECT_EQ(items.rtspPort, c.port) << c.message;
        // The new ends replace the old ones first and are ordered afterwards. A start of 8000
        // alone meets the old end 6999 and gives 6999 to 8000, while 9000 with 9100 stays as sent
        // although 9000 is above the old end.
        RtpPortRange range = stream_cgi_rtp_range({6000, 6999}, items);
        EXPECT_EQ(range.start, c.range.start) << c.message;
        EXPECT_EQ(range.end, c.range.end) << c.message;
    }
}

// k and m in either case multiply by 1000 and 1000000. The text before the suffix must be a plain
// decimal number, so an exponent, a sign or a second point gives no rate. 5000M would be
// 5000000000, more than an int32_t holds, and is refused as well.
TEST(RateItem, Suffixes)
{
    struct {
        const char *text;
        // Tells the reader whether a number without a suffix is acceptable. With it 800000 is a
        // rate, without it the same text gives nothing; 1.9 is cut to 1, not rounded.
        bool plain;
        std::optional<int32_t> rate;
    } cases[] = {{"512k", false, 512000},   {"512K", false, 512000},     {"2.5M", false, 2500000},
                 {"3m", false, 3000000},    {"0k", false, 0},            {"800000", false, std::nullopt},
                 {"800000", true, 800000},  {"1.9", true, 1},            {"", true, std::nullopt},
                 {"k", true, std::nullopt}, {"5000M", true, std::nullopt}, {"1e3k", true, std::nullopt},
                 {"-1k", true, std::nullopt}, {"1.2.3k", true, std::nullopt}};
    for (const auto &c : cases)
        EXPECT_EQ(stream_cgi_parse_rate(c.text, c.plain), c.rate) << c.text << " plain " << c.plain;
}

// stream_cgi_apply_audio_codec returns true only when it changed the record. This needs a record
// with the same audio source as the message and a codec name that differs from the one it has.
TEST(AudioCodecPart, ExactComparisonPerSource)
{
    std::optional<ProfileUpdateAudio> audio = stream_cgi_audio_items("<asource>0</asource><acodec>g.711_u-law</acodec>");
    ASSERT_TRUE(audio);
    StreamProfile same_source = h264_cbr();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(stream_cgi_apply_audio_codec(3, &same_source, *audio));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("StreamProfile[3] audio codec AAC => g.711_u-law"),
              std::string::npos);
    EXPECT_STREQ(same_source.audio.codecName, "g.711_u-law");
    EXPECT_EQ(same_source.audio.codecId, CODEC_ID_G711_ULAW);
    EXPECT_FALSE(stream_cgi_apply_audio_codec(3, &same_source, *audio)) << "already that codec";

    StreamProfile other_source = h264_cbr();
    // The message names source 0, so a profile on source 1 keeps its codec.
    other_source.audio.source = 1;
    EXPECT_FALSE(stream_cgi_apply_audio_codec(0, &other_source, *audio));

    // Only the first 15 characters count; a name not in the table keeps the id.
    audio = stream_cgi_audio_items("<asource>0</asource><acodec>aac-with-a-long-name</acodec>");
    StreamProfile cut = h264_cbr();
    EXPECT_TRUE(stream_cgi_apply_audio_codec(0, &cut, *audio));
    // The name keeps 15 characters: aac- is 4, with- makes 9, a- makes 11 and long makes 15.
    EXPECT_STREQ(cut.audio.codecName, "aac-with-a-long");
    EXPECT_EQ(cut.audio.codecId, CODEC_ID_AAC);

    EXPECT_FALSE(stream_cgi_audio_items("<index>0</index>")) << "no asource: a profile part";
    audio = stream_cgi_audio_items("<asource>0</asource>");
    ASSERT_TRUE(audio);
    StreamProfile without_codec = h264_cbr();
    EXPECT_FALSE(stream_cgi_apply_audio_codec(0, &without_codec, *audio)) << "no acodec: nothing";
    audio = stream_cgi_audio_items("<asource>x</asource><acodec>AMR</acodec>");
    // The part still counts as an audio part although its source is no number, so it is not read
    // as a profile part instead.
    ASSERT_TRUE(audio);
    EXPECT_FALSE(stream_cgi_apply_audio_codec(0, &without_codec, *audio)) << "asource not a number: nothing";
}

// --- Applying a pending record to a running profile --------------------------------

struct DiffCase {
    const char *name;
    StreamProfile (*base)();
    std::function<void(StreamProfile &)> change; // the pending record's difference
    // In the order in which they are sent; the items of one group, such as mode and bit rate,
    // share a single string.
    std::vector<std::string> commands;
    // The restart mark of the profile itself, apart from the reload asked for in
    // g_streamReloadPending. A change of audio sets the first without the second.
    int restart;
    bool reload;
    // Applied to the base, not to the pending record. Null therefore expects every compared field
    // to be taken over, while a function that does nothing expects the record to stay as it was.
    std::function<void(StreamProfile &)> copied = nullptr; // the record afterwards, if not the pending one
};

void PrintTo(const DiffCase &c, std::ostream *out) { *out << c.name; }

std::vector<std::string> g_commands;

int record_command(void *, const char *text, int length)
{
    // Builds the string from pointer and length, so nothing depends on a terminating zero.
    g_commands.emplace_back(text, static_cast<std::size_t>(length));
    // Reports the whole text as taken.
    return length;
}

// Puts a thread record with a recording source into slot 2 of the table, without starting a
// thread, so the test itself makes the call that applies the pending record.
class PendingRecord : public ::testing::TestWithParam<DiffCase> {
protected:
    void SetUp() override
    {
        source_.name = "recorder";
        source_.Command = record_command;
        thread_.source = &source_;
        thread_.sourceData = &source_;
        thread_.index = 2;
        thread_.profile = &g_streamInfo.profiles[2];
        // Stream_Profile_Update returns -1 for a thread record that is not in this table.
        g_profileThread[2] = &thread_;
        g_commands.clear();
        g_streamReloadPending = 0;
    }
    // thread_ goes away with the fixture, so the table must not keep pointing at it.
    void TearDown() override { g_profileThread[2] = nullptr; }
    StreamSource source_{};
    ProfileThread thread_{};
};

TEST_P(PendingRecord, SendsCopiesAndMarks)
{
    const DiffCase &c = GetParam();
    g_streamInfo.profiles[2] = c.base();
    StreamProfile pending = c.base();
    c.change(pending);
    // Without a copied function the running record must end up equal to the pending one, apart
    // from the restart mark set below.
    StreamProfile expected = pending;
    if (c.copied) {
        expected = c.base();
        c.copied(expected);
    }
    expected.restart = c.restart;
    // The pending record lives on the stack here, so the update may read it but must not free it.
    thread_.ptModifiedInfo = &pending;
    // The profile's mutex is held around the update, since it changes the record in the shared
    // table.
    std::lock_guard<std::mutex> lock(profileMutex[2]);
    EXPECT_EQ(Stream_Profile_Update(&thread_), 0);
    // thread_ outlives the local record, so the pointer is taken back before the test ends.
    thread_.ptModifiedInfo = nullptr;
    EXPECT_EQ(g_commands, c.commands);
    EXPECT_EQ(settings(g_streamInfo.profiles[2]), settings(expected));
    EXPECT_EQ(g_streamReloadPending.load(), c.reload ? 1 : 0);
}

using Commands = std::vector<std::string>;

// Differences fall into three groups. Frame rate, I-frame period and bit rate of H264 go to the
// source as commands and need no restart. Codec, source, size, addressing and the like set both
// the restart mark and the reload. Audio changes set the restart mark only. The same field can
// differ by codec: a new frame rate is live for H264 but restarts JPEG.
INSTANTIATE_TEST_SUITE_P(
    Rows, PendingRecord,
    ::testing::Values(
        DiffCase{"Codec", h264_cbr,
                 set([](StreamProfile &p) {
                     std::strcpy(p.video.codecName, "MPEG4");
                     // Name and id change together, but the source is sent only the name.
                     p.video.codecId = CODEC_ID_MPEG4;
                 }),
                 Commands{"<codec>MPEG4</codec>"}, 1, true},
        DiffCase{"Source", h264_cbr, set([](StreamProfile &p) { p.video.source = 1; }), Commands{"<source>1</source>"},
                 1, true},
        DiffCase{"Size", h264_cbr, set([](StreamProfile &p) { p.video.height = 360; }), Commands{}, 1, true},
        DiffCase{"FrameRateOfH264Live", h264_cbr, set([](StreamProfile &p) { p.video.fps = 10; }),
                 Commands{"<fps>10</fps>"}, 0, false},
        DiffCase{"FrameRateOfJpegRestarts", jpeg, set([](StreamProfile &p) { p.video.fps = 10; }),
                 Commands{"<fps>10</fps>"}, 1, true},
        DiffCase{"IFramePeriod", h264_cbr, set([](StreamProfile &p) { p.video.IFramePeriod = 2.5f; }),
                 Commands{"<iperiod>2.500000</iperiod>"}, 0, false},
        DiffCase{"Gop", h264_cbr, set([](StreamProfile &p) { p.video.gop = 50; }), Commands{"<gop>50</gop>"}, 0, false},
        DiffCase{"CbrBitRate", h264_cbr, set([](StreamProfile &p) { p.video.bitrate = 2000000; }),
                 Commands{"<bMode>1</bMode><bitrate>2000000</bitrate>"}, 0, false},
        DiffCase{"ZeroBitRateAsksTheDefault", h264_cbr, set([](StreamProfile &p) { p.video.bitrate = 0; }),
                 Commands{"<bMode>1</bMode><bitrate>8388608</bitrate>"}, 0, false,
                 set([](StreamProfile &p) { p.video.bitrate = 8388608; })},
        DiffCase{"ModeChangeRestarts", h264_cbr,
                 set([](StreamProfile &p) {
                     // A change of mode sends the whole rate group, so the unchanged bit rate
                     // 1500000 is in the command too.
                     p.video.bMode = RATE_VBR;
                     std::strcpy(p.video.quality, "6");
                     // Zero asks for the default, as it does for the bit rate in the row before.
                     p.video.MaxBitRate = 0;
                 }),
                 Commands{"<bMode>0</bMode><quality>6</quality><bitrate>1500000</bitrate><MaxBitRate>67108864</MaxBitRate>"},
                 1, true,
                 set([](StreamProfile &p) {
                     p.video.bMode = RATE_VBR;
                     std::strcpy(p.video.quality, "6");
                     // The default that went out in the command is also what the record keeps, not
                     // the zero that was asked for.
                     p.video.MaxBitRate = 67108864;
                 })},
        DiffCase{"JpegQualityRestarts", jpeg, set([](StreamProfile &p) { std::strcpy(p.video.quality, "3"); }),
                 Commands{"<bMode>0</bMode><quality>3</quality>"}, 1, true},
        DiffCase{"Osd", h264_cbr, set([](StreamProfile &p) { p.video.osd = 1; }), Commands{}, 1, true},
        DiffCase{"AudioOnMarksOnly", h264_cbr, set([](StreamProfile &p) { p.audioOn = 1; }), Commands{}, 1, false},
        DiffCase{"AudioSourceMarksOnly", h264_cbr, set([](StreamProfile &p) { p.audio.source = 1; }), Commands{}, 1,
                 false},
        DiffCase{"Authentication", h264_cbr, set([](StreamProfile &p) { p.authentication = 1; }), Commands{}, 1, true},
        DiffCase{"AccessName", h264_cbr, set([](StreamProfile &p) { std::strcpy(p.accessName, "cam"); }), Commands{},
                 1, true},
        DiffCase{"Multicast", h264_cbr, set([](StreamProfile &p) { p.multicast = 1; }), Commands{}, 1, true},
        DiffCase{"MulticastGroup", h264_cbr, set([](StreamProfile &p) { p.multicastGroup = 0x010000EF; }), Commands{},
                 1, true},
        DiffCase{"VideoPort", h264_cbr, set([](StreamProfile &p) { p.videoPort = 5000; }), Commands{}, 1, true},
        DiffCase{"AudioPort", h264_cbr, set([](StreamProfile &p) { p.audioPort = 5002; }), Commands{}, 1, true},
        DiffCase{"Ttl", h264_cbr, set([](StreamProfile &p) { p.ttl = 2; }), Commands{}, 1, true},
        DiffCase{"StreamingOffRestarts", h264_cbr, set([](StreamProfile &p) { p.acceptStreaming = 0; }), Commands{}, 1,
                 true},
        DiffCase{"NotComparedItemsStayForAReload", h264_cbr,
                 set([](StreamProfile &p) {
                     // These two fields differ from the running record, yet no command is sent and
                     // no mark is set. The empty copied function says that the record keeps its
                     // old values.
                     p.video.MaxQuality = 9;
                     p.video.profile = 66;
                 }),
                 Commands{}, 0, false, set([](StreamProfile &) {})}),
    [](const auto &info) { return std::string(info.param.name); });

// A lookup by pointer finds only the slots of configured profiles. The same record is tried
// outside the table, in the playback slot and in slot 4, and only the last gives an index.
TEST(PendingRecordThread, OnlyThreadsInTheTableAreUpdated)
{
    ProfileThread stray{};
    StreamProfile pending = h264_cbr();
    stray.ptModifiedInfo = &pending;
    EXPECT_EQ(Stream_Find_ThreadIndex(&stray), -1);
    EXPECT_EQ(Stream_Profile_Update(&stray), -1);
    g_profileThread[kPlaybackProfileIndex] = &stray;
    EXPECT_EQ(Stream_Find_ThreadIndex(&stray), -1) << "the playback slot is not a configured profile";
    EXPECT_EQ(Stream_Profile_Update(&stray), -1);
    g_profileThread[kPlaybackProfileIndex] = nullptr;
    g_profileThread[4] = &stray;
    EXPECT_EQ(Stream_Find_ThreadIndex(&stray), 4);
    // The record is local, so its slot is emptied before the test returns.
    g_profileThread[4] = nullptr;
}

// --- The update path of the profile-update thread -------------------------------------

class UpdatePath : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        mkdir((root_.path() + "/tmp").c_str(), 0755);
        g_streamInfo.profileCount = 3;
        for (int n = 0; n < 3; ++n)
            g_streamInfo.profiles[n] = h264_cbr();
        g_streamInfo.rtpPortStart = 6000;
        g_streamInfo.rtpPortEnd = 6999;
        // Inside the port range but not at its start, so a test can see when the next port is set
        // back.
        g_streamInfo.rtpPortNext = 6010;
        g_streamReloadPending = 0;
        // With no client connected, a change in the table may ask for a reload at once.
        g_streamTotalClients = 0;
        source_.Command = record_command;
        thread_.source = &source_;
        thread_.sourceData = &source_;
        thread_.index = 0;
        thread_.profile = &g_streamInfo.profiles[0];
        g_commands.clear();
    }
    void TearDown() override
    {
        // Every slot is emptied because thread_ ends with the fixture.
        for (auto &slot : g_profileThread)
            slot = nullptr;
        // Stream_Cgi_Apply allocates the pending record, so one that is still attached is freed
        // here; deleting null does nothing.
        delete thread_.ptModifiedInfo;
        unsetenv("CAMERA_ROOT");
    }
    TempDir root_;
    StreamSource source_{};
    ProfileThread thread_{};
};

TEST_F(UpdatePath, TwoUpdatesBeforeTheThreadsNextPassBothTakeEffect)
{
    g_profileThread[0] = &thread_;
    Stream_Cgi_Apply("<index>0</index><Type>H264</Type><BitRate>400k</BitRate>");
    // The second message has to start from the pending record of the first. Started from the
    // running record, it would bring back the old bit rate of 1500000.
    Stream_Cgi_Apply("<index>0</index><Type>H264</Type><FPS>10</FPS>");
    ASSERT_NE(thread_.ptModifiedInfo, nullptr);
    EXPECT_EQ(g_streamInfo.profiles[0].video.fps, 25) << "a running profile's record waits for its thread";
    // The saved file already holds both changes while the running record still has the old frame
    // rate.
    std::string file = read_file(root_.path() + "/tmp/profile0");
    EXPECT_NE(file.find("<fps>10</fps>"), std::string::npos) << file;
    EXPECT_NE(file.find("<bitrate>400000</bitrate>"), std::string::npos) << file;
    {
        std::lock_guard<std::mutex> lock(profileMutex[0]);
        EXPECT_EQ(Stream_Profile_Update(&thread_), 0);
    }
    // The commands follow the order of the comparison, not of the messages: the frame rate goes
    // out first although it was sent second.
    EXPECT_EQ(g_commands, (Commands{"<fps>10</fps>", "<bMode>1</bMode><bitrate>400000</bitrate>"}));
    EXPECT_EQ(g_streamInfo.profiles[0].video.fps, 10);
    EXPECT_EQ(g_streamInfo.profiles[0].video.bitrate, 400000);
    EXPECT_EQ(g_streamInfo.profiles[0].restart, 0) << "both are live changes";
}

TEST_F(UpdatePath, AProfileWithoutThreadChangesInTheTableAndAsksForAReloadWhenNobodyIsConnected)
{
    Stream_Cgi_Apply("<index>1</index><UMedia>other</UMedia>");
    EXPECT_STREQ(g_streamInfo.profiles[1].accessName, "other");
    EXPECT_EQ(g_streamReloadPending.load(), 1);

    g_streamReloadPending = 0;
    // One client anywhere, not just on this profile, holds back the reload; the record in the
    // table is changed all the same.
    g_streamTotalClients = 1;
    Stream_Cgi_Apply("<index>1</index><UMedia>third</UMedia>");
    EXPECT_STREQ(g_streamInfo.profiles[1].accessName, "third");
    EXPECT_EQ(g_streamReloadPending.load(), 0) << "a client is connected somewhere";
}

TEST_F(UpdatePath, DroppedPartsChangeNothingButServerItemsStay)
{
    const std::string before = settings(g_streamInfo.profiles[0]);
    // The first two messages have no usable index. The third has an invalid Type, which drops the
    // profile part, but its rtp_start lies outside that part and still counts.
    for (const char *message : {"<index>10</index><UMedia>x</UMedia>", "<index>x</index><UMedia>x</UMedia>",
                                "<rtp_start>7000</rtp_start><index>0</index><Type>VP8</Type><UMedia>x</UMedia>"})
        Stream_Cgi_Apply(message);
    EXPECT_EQ(settings(g_streamInfo.profiles[0]), before);
    EXPECT_EQ(read_file(root_.path() + "/tmp/profile0"), "") << "nothing saved";
    EXPECT_EQ(g_streamInfo.rtpPortStart, 6999) << "7000 is above the end: swapped";
    EXPECT_EQ(g_streamInfo.rtpPortEnd, 7000);
    // It was 6010, which is no longer inside the new range, so it goes back to the start.
    EXPECT_EQ(g_streamInfo.rtpPortNext, 6999);
}

// A new RTSP port concerns the server and not one profile, so the server is marked for reopening
// and the profiles that have a thread are marked for a restart. Nothing is saved in the profile
// files.
TEST_F(UpdatePath, ServerItemsMarkEveryRunningProfile)
{
    g_profileThread[0] = &thread_;
    g_streamInfo.servers[0].port = 554;
    Stream_Cgi_Apply("<rtsp_port>8554</rtsp_port>");
    EXPECT_EQ(g_streamInfo.servers[0].port, 8554);
    EXPECT_EQ(g_streamInfo.servers[0].reopen, 1);
    EXPECT_EQ(g_streamInfo.profiles[0].restart, 1);
    EXPECT_EQ(g_streamInfo.profiles[1].restart, 0) << "not running";
    EXPECT_EQ(read_file(root_.path() + "/tmp/profile0"), "") << "no stream-profile file written";
}

TEST_F(UpdatePath, AudioCodecPartChangesTheProfilesOfItsSourceAndRestartsTheRunningOnes)
{
    // Moves profile 1 to another audio source, so it must keep its codec while 0 and 2 change.
    g_streamInfo.profiles[1].audio.source = 1;
    g_profileThread[0] = &thread_;
    // The message carries an audio part and a profile part at once; asource makes it an audio
    // message, and the index and UMedia items are then left unread.
    Stream_Cgi_Apply("<asource>0</asource><acodec>AMR</acodec><index>1</index><UMedia>x</UMedia>");
    EXPECT_STREQ(g_streamInfo.profiles[0].audio.codecName, "AMR");
    EXPECT_EQ(g_streamInfo.profiles[0].restart, 1) << "running: its audio source sends the old codec";
    EXPECT_STREQ(g_streamInfo.profiles[1].audio.codecName, "AAC") << "another source";
    EXPECT_STREQ(g_streamInfo.profiles[2].audio.codecName, "AMR");
    EXPECT_EQ(g_streamInfo.profiles[2].restart, 0) << "not running";
    EXPECT_STREQ(g_streamInfo.profiles[1].accessName, "live1") << "no profile part with an audio part";
    EXPECT_NE(read_file(root_.path() + "/tmp/profile2"), "") << "saved";
}

// The socket reader: a message in pieces arrives whole, a silent sender ends at the
// deadline, a longer message is refused whole.
TEST(UpdateRead, PiecesDeadlineAndLength)
{
    // One byte more than the longest message, for the terminating zero that the string comparison
    // below relies on.
    char buffer[kProfileUpdateMax + 1];
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::thread writer([fd = fds[1]] {
            send(fd, "<index>0</index>", 16, 0);
            // The pause separates the two pieces, so the reader has to go on after a first read
            // that did not bring the whole message.
            usleep(100 * 1000);
            send(fd, "<FPS>5</FPS>", 12, 0);
            // Closing this end tells the reader that the message is complete.
            close(fd);
        });
        // 16 bytes of the first piece and 12 of the second.
        EXPECT_EQ(Stream_Cgi_Read(fds[0], buffer, 20000), 28);
        EXPECT_STREQ(buffer, "<index>0</index><FPS>5</FPS>");
        writer.join();
        close(fds[0]);
    }
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The other end stays open, so no end of input arrives and only the deadline can stop the
        // read.
        EXPECT_EQ(Stream_Cgi_Read(fds[0], buffer, 100), -1) << "silent until the deadline";
        close(fds[0]);
        close(fds[1]);
    }
    // The longest message that is accepted and one that is a single byte longer.
    for (std::size_t size : {std::size_t(kProfileUpdateMax), std::size_t(kProfileUpdateMax + 1)}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Made longer than needed and then cut, so the text has exactly the wanted size whatever
        // the prefix takes.
        std::string text = "<index>0</index><UMedia>" + std::string(size, 'a');
        text.resize(size);
        ASSERT_EQ(send(fds[1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        // Closed before the read starts: the bytes already sent can still be read, and the end of
        // input follows them directly.
        close(fds[1]);
        // The longer message gives -1 and is not cut to fit, since a cut text could lose items or
        // end inside one.
        EXPECT_EQ(Stream_Cgi_Read(fds[0], buffer, 20000), size == kProfileUpdateMax ? int(size) : -1) << size;
        close(fds[0]);
    }
}

} // namespace
