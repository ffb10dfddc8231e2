// The stream configuration read over fixture files, and the credential lookup.
#include "stream_config.h"

#include "cfg.h"
#include "stream_config_values.h"
#include "stream_state.h"
#include "stream_status_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// One H.264 profile "live1" with prefixes S (profiles) and R (access names).
const std::string kBase = "StreamProfile.Count=2\n"
                          "StreamProfile.Prifix=S\n"
                          "Network.Streaming.RTSP.Prifix=R\n"
                          "Image.Prifix=I\n"
                          "Image.I0.Source=4\n"
                          "Network.Streaming.RTSP.R0.AccessName=live1\n"
                          "StreamProfile.S0.Enabled=yes\n"
                          "StreamProfile.S0.Appearance.Video=0\n"
                          "StreamProfile.S0.Codec.Type=H264\n"
                          "StreamProfile.S0.Codec.H264.Resolution=1920x1080\n"
                          "StreamProfile.S0.Codec.H264.FPS=30\n"
                          "StreamProfile.S0.Codec.H264.RateControl=cbr\n";

// Gives a test its own camera root and one set of records in info_. The records live across reads,
// so a second read starts from what the first one left; a test that needs empty records puts a new
// StreamInfo into info_ and then loses the port and password path set in SetUp.
class StreamConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        write_file(root_.file("/tmp/.keep"), "");
        info_ = std::make_unique<StreamInfo>();
        // A known start port lets the tests tell a changed port from a kept one: kBase has no port
        // key, so 554 is still expected after reading it.
        info_->servers[0].port = 554;
        std::strcpy(info_->passwordFile, "/var/auth/secret.passwd");
    }
    void TearDown() override
    {
        // Has to come before unsetenv: the writer thread lives longer than the test and passes
        // environ to the script it starts, so the environment must not change while a run is still
        // queued.
        stream_status_flush(); // the notifications asked for belong to this test's root
        unsetenv("CAMERA_ROOT");
    }

    // Replaces the whole configuration file with text and reads it into info_, giving back the
    // reader's own result: 0, or -1 when the read is refused. It does not clear info_ first.
    int read(const std::string &text)
    {
        write_file(path(), text);
        return stream_config_read(info_.get(), path().c_str());
    }
    std::string path() const { return root_.path() + "/etc/device.conf"; }
    const StreamProfile &profile(int n) const { return info_->profiles[n]; }

    TempDir root_;
    std::unique_ptr<StreamInfo> info_;
};

TEST_F(StreamConfig, ReadsTheProfileAndTheGlobalKeys)
{
    ASSERT_EQ(read(kBase + "StreamProfile.MaxViewers=4\nNetwork.Streaming.RTSP.Port=8554\n"), 0);
    EXPECT_EQ(info_->clientLimit, 4);
    EXPECT_EQ(info_->profileCount, 2);
    EXPECT_EQ(info_->profileCount2, 2);
    EXPECT_EQ(info_->servers[0].port, 8554);
    EXPECT_EQ(info_->servers[0].reopen, 1);
    const StreamProfile &p = profile(0);
    EXPECT_STREQ(p.accessName, "live1");
    EXPECT_EQ(p.video.codecId, CODEC_ID_H264);
    EXPECT_STREQ(p.video.codecName, "H264");
    EXPECT_EQ(p.video.width, 1920);
    EXPECT_EQ(p.video.height, 1080);
    EXPECT_EQ(p.video.fps, 30);
    EXPECT_EQ(p.video.bMode, RATE_CBR);
    EXPECT_EQ(p.imageSource, 4);
    EXPECT_EQ(p.audioOn, 1);
    EXPECT_EQ(p.acceptStreaming, 1);
    EXPECT_EQ(p.checkAuth, stream_config_check_auth);
    // Profile 1 has no section: skipped, no file.
    EXPECT_STREQ(profile(1).accessName, "");
    EXPECT_FALSE(read_file(root_.path() + "/tmp/profile0").empty());
    EXPECT_EQ(read_file(root_.path() + "/tmp/profile1"), "");

    // The same port again does not ask for a reopen; port 0 becomes 554.
    info_->servers[0].reopen = 0;
    ASSERT_EQ(read(kBase + "Network.Streaming.RTSP.Port=8554\n"), 0);
    EXPECT_EQ(info_->servers[0].reopen, 0);
    ASSERT_EQ(read(kBase + "Network.Streaming.RTSP.Port=0\n"), 0);
    EXPECT_EQ(info_->servers[0].port, 554);
    EXPECT_EQ(info_->servers[0].reopen, 1);
}

// A k or M in either case multiplies by 1000 or 1000000, so 2.5M is 2500000; a bare number is
// taken as it stands. The refused texts include forms that strtod would accept, such as nan, inf
// or a leading blank, so a parser resting on strtod alone would not pass.
TEST_F(StreamConfig, BitRateRule)
{
    struct {
        const char *text;
        std::optional<int32_t> value;
    } cases[] = {
        {"512k", 512000}, {"512K", 512000}, {"2.5M", 2500000}, {"1m", 1000000}, {"800000", 800000},
        {"100M", 100000000},
        // Refused: out of the encoder's range, negative, not numbers, no digits.
        {"99999M", std::nullopt}, {"2147483648", std::nullopt}, {"1e9k", std::nullopt}, {"-5M", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"M", std::nullopt}, {"1.5", std::nullopt}, {"12", std::nullopt},
        {"2.5.1M", std::nullopt}, {"nanM", std::nullopt}, {"infk", std::nullopt}, {" 512k", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_config_parse_bitrate(c.text, kStreamVideoBitRateMin, kStreamVideoBitRateMax), c.value) << c.text;
    ASSERT_EQ(read(kBase + "StreamProfile.S0.Codec.H264.BitRate=512k\nStreamProfile.S0.Codec.H264.MaxBitRate=2.5M\n"),
              0);
    EXPECT_EQ(profile(0).video.bitrate, 512000);
    EXPECT_EQ(profile(0).video.MaxBitRate, 2500000);

    // Audio rates are written without a suffix, in thousands: 12.2 times 1000 gives 12200, and 64
    // gives 64000.
    EXPECT_EQ(stream_config_parse_audio_bitrate("12.2"), 12200);
    EXPECT_EQ(stream_config_parse_audio_bitrate("64"), 64000);
    for (const char *bad : {"-64", "abc", "99999999", "0", ""})
        EXPECT_EQ(stream_config_parse_audio_bitrate(bad), std::nullopt) << bad;
}

TEST_F(StreamConfig, PictureSizesAndNumbers)
{
    // One bad side is enough to refuse a size. Trailing text, a sign or a separator other than x
    // refuses it too, so 1280x720x3 is not cut down to 1280x720.
    struct {
        const char *text;
        bool ok;
    } sizes[] = {{"1920x1080", true}, {"64x64", true},       {"640x360", true},     {"0x720", false},
                 {"1280x0", false},   {"-1280x-720", false}, {"99999x99999", false}, {"1281x721", false},
                 {"1280x720x3", false}, {"x720", false},     {"1280*720", false},   {"+1280x720", false}};
    for (const auto &c : sizes)
        EXPECT_EQ(stream_config_parse_resolution(c.text).has_value(), c.ok) << c.text;
    // 2147483647 is the largest 32-bit int and 2147483648 is one too many. The 20-digit text is
    // too large even for 64 bits, so a range check on a wider result is not enough. 12a is refused
    // and not read as 12.
    EXPECT_EQ(stream_config_parse_int("-12"), -12);
    EXPECT_EQ(stream_config_parse_int("2147483647"), 2147483647);
    for (const char *bad : {"abc", "", "-", "12a", "2147483648", "99999999999999999999"})
        EXPECT_EQ(stream_config_parse_int(bad), std::nullopt) << bad;
}

// Values that cannot be used refuse the whole reload: the records and the profile file
// stay as they were, and the log names the key and the value. Clamped values are used
// corrected, with a line naming them.
TEST_F(StreamConfig, BadValuesAreRefusedAtReloadAndTheOldConfigurationKept)
{
    // The 8 and 4M serve as markers that must still be in the records after a refused reload. Each
    // bad line is appended behind these keys, and for a key given twice the later line counts, so
    // BitRate=99999M hides the 4M.
    const std::string good = kBase + "Image.Count=2\nStreamProfile.MaxViewers=8\nStreamProfile.S0.Codec.H264.BitRate=4M\n";
    ASSERT_EQ(read(good), 0);
    const std::string file_before = read_file(root_.path() + "/tmp/profile0");
    struct {
        const char *line;
        // The audio case needs several lines to reach the bad key, while the log names just that
        // key and its value, so it gives the expected text separately.
        const char *logged; // "" : same as the line
    } cases[] = {
        {"StreamProfile.S0.Codec.H264.BitRate=99999M", ""},
        {"StreamProfile.S0.Codec.H264.Resolution=1281x721", ""},
        {"StreamProfile.S0.Appearance.Video=9", ""},
        {"Network.Streaming.RTSP.Port=abc", ""},
        {"StreamProfile.S0.Appearance.AudioOn=yes\nAudio.Prifix=A\nAudio.A0.Codec.Type=AAC\n"
         "Audio.A0.Codec.AAC.BitRate=-64",
         "Audio.A0.Codec.AAC.BitRate=-64"},
    };
    for (const auto &c : cases) {
        // The log is read from standard output, so the capture has to end before the expectations,
        // whose own messages would otherwise be swallowed.
        testing::internal::CaptureStdout();
        write_file(path(), good + c.line + "\n");
        int result = stream_config_reload(info_.get(), path().c_str());
        std::string log = testing::internal::GetCapturedStdout();
        std::string logged = std::string(*c.logged ? c.logged : c.line) + " refused";
        EXPECT_EQ(result, -1) << c.line;
        EXPECT_NE(log.find(logged), std::string::npos) << c.line << "\n" << log;
        EXPECT_EQ(profile(0).video.bitrate, 4000000) << c.line;
        EXPECT_EQ(profile(0).video.width, 1920) << c.line;
        EXPECT_EQ(profile(0).video.source, 0) << c.line;
        EXPECT_EQ(profile(0).audioOn, 1) << c.line;
        EXPECT_EQ(info_->servers[0].port, 554) << c.line;
        EXPECT_EQ(read_file(root_.path() + "/tmp/profile0"), file_before) << c.line;
    }

    // No stream-profile keys at all (an empty or binary file): refused at reload.
    for (const std::string &text : {std::string(), std::string("\x7f" "ELF\x01\x02\x00\x00=\xff\n", 11)}) {
        testing::internal::CaptureStdout();
        write_file(path(), text);
        EXPECT_EQ(stream_config_reload(info_.get(), path().c_str()), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("holds no StreamProfile keys"), std::string::npos);
        EXPECT_EQ(info_->clientLimit, 8);
        EXPECT_EQ(info_->rtpPortEnd, 8000);
    }

    // Clamped, not refused.
    testing::internal::CaptureStdout();
    // Both appended lines win over the earlier 8 and 30. The viewer count is cut to
    // kStreamMaxViewersMax and the 100000 frames to 30, and the reload still returns 0, unlike for
    // the refused values.
    write_file(path(), good + "StreamProfile.MaxViewers=2147483647\nStreamProfile.S0.Codec.H264.FPS=100000\n");
    EXPECT_EQ(stream_config_reload(info_.get(), path().c_str()), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(info_->clientLimit, kStreamMaxViewersMax);
    EXPECT_EQ(profile(0).video.fps, 30);
    EXPECT_NE(log.find("StreamProfile.MaxViewers=2147483647 out of range"), std::string::npos) << log;
    EXPECT_NE(log.find("StreamProfile.S0.Codec.H264.FPS=100000 above the capture rate: using 30"), std::string::npos)
        << log;
}

// Qualities and the I-frame period are corrected here without refusing the read. A minimum above
// the maximum is moved below it: with maximum 5 a minimum of 9 becomes 2, and with maximum 2 a
// minimum of 7 becomes 1. A maximum of 11 becomes 8, while the minimum 4 stays. A period that is
// negative, infinite or no number becomes 1.0.
TEST_F(StreamConfig, QualityAndRateRules)
{
    struct {
        const char *name;
        std::string keys;
        int max_quality, min_quality;
        float iframe_period;
    } cases[] = {
        {"in range", "MaxQuality=7\nMinQuality=3\nIFramePeriod=2.5\n", 7, 3, 2.5f},
        {"min above max", "MaxQuality=5\nMinQuality=9\n", 5, 2, 0.0f},
        {"max 2, min above", "MaxQuality=2\nMinQuality=7\n", 2, 1, 0.0f},
        {"max out of range", "MaxQuality=11\nMinQuality=4\n", 8, 4, 0.0f},
        {"negative period", "IFramePeriod=-3\n", 0, 0, 1.0f},
        {"infinite period", "IFramePeriod=inf\n", 0, 0, 1.0f},
        {"period that is no number", "IFramePeriod=nan\n", 0, 0, 1.0f},
    };
    for (const auto &c : cases) {
        info_ = std::make_unique<StreamInfo>();
        std::string keys;
        // Puts the full key path in front of each line. With MaxQuality=7 first, end is 12 and the
        // next line begins at 13. A keys text must end with a newline: without one, find returns
        // npos, end + 1 wraps to 0 and the loop starts over without end.
        for (std::size_t at = 0; at < c.keys.size();) {
            std::size_t end = c.keys.find('\n', at);
            keys += "StreamProfile.S0.Codec.H264." + c.keys.substr(at, end + 1 - at);
            at = end + 1;
        }
        ASSERT_EQ(read(kBase + "StreamProfile.S0.Codec.H264.RateControl=vbrm\n" + keys), 0) << c.name;
        EXPECT_EQ(profile(0).video.bMode, RATE_VBRM) << c.name;
        EXPECT_EQ(profile(0).video.MaxQuality, c.max_quality) << c.name;
        EXPECT_EQ(profile(0).video.MinQuality, c.min_quality) << c.name;
        EXPECT_FLOAT_EQ(profile(0).video.IFramePeriod, c.iframe_period) << c.name;
    }
}

TEST_F(StreamConfig, CodecNamesAndTheirKeys)
{
    // mjpeg in lower case: name JPEG, id 10, keys looked up with "mjpeg".
    std::string mjpeg = "StreamProfile.Prifix=S\nImage.Prifix=I\n"
                        "StreamProfile.S0.Enabled=yes\nStreamProfile.S0.Codec.Type=mjpeg\n"
                        "StreamProfile.S0.Codec.mjpeg.Resolution=640x360\nStreamProfile.S0.Codec.mjpeg.Quality=5\n";
    ASSERT_EQ(read(mjpeg), 0);
    EXPECT_STREQ(profile(0).video.codecName, "JPEG");
    EXPECT_EQ(profile(0).video.codecId, CODEC_ID_JPEG);
    EXPECT_EQ(profile(0).video.width, 640);
    EXPECT_STREQ(profile(0).video.quality, "5");
    EXPECT_EQ(info_->profileCount, 10) << "the default count";

    // h264 in lower case: id 33, none of the H.264-only keys, gop untouched.
    info_->profiles[0].video.gop = 12;
    // The bogus rate control does not refuse this read, because the lower-case spelling skips the
    // H.264-only keys; under the name H264 an unknown rate control returns -1, as
    // RequiredVideoKeys shows. For the same reason the gop of 12 set by hand survives.
    std::string h264 = "StreamProfile.Prifix=S\nStreamProfile.S0.Enabled=yes\nStreamProfile.S0.Codec.Type=h264\n"
                       "StreamProfile.S0.Codec.h264.Resolution=640x360\nStreamProfile.S0.Codec.h264.RateControl=bogus\n";
    ASSERT_EQ(read(h264), 0);
    EXPECT_EQ(profile(0).video.codecId, CODEC_ID_H264);
    EXPECT_EQ(profile(0).video.gop, 12);

    int32_t id = 99;
    EXPECT_EQ(stream_config_codec_id(&id, "G.711_U-LAW"), 0);
    EXPECT_EQ(id, CODEC_ID_G711_ULAW);
    EXPECT_EQ(stream_config_codec_id(&id, "VP8"), -1);
    EXPECT_EQ(id, CODEC_ID_G711_ULAW);
    EXPECT_EQ(stream_config_codec_id(nullptr, "AAC"), -1);
    EXPECT_EQ(Stream_Codec_Type(CODEC_ID_H264), 0);
    EXPECT_EQ(Stream_Codec_Type(28), 0);
    EXPECT_EQ(Stream_Codec_Type(CODEC_ID_AMR_NB), 1);
    EXPECT_EQ(Stream_Codec_Type(0x10000), 1);
    EXPECT_EQ(Stream_Codec_Type(7), -1);
}

TEST_F(StreamConfig, AFailedReadChangesNothingAndGivesUpAfterTenAttempts)
{
    ASSERT_EQ(read(kBase), 0);
    std::string before = read_file(root_.path() + "/tmp/profile0");
    // FPS=0 is the bad value. Port=9000 would be fine alone, yet the port stays 554 because
    // nothing is taken over from a refused text.
    ASSERT_EQ(read(kBase + "StreamProfile.S0.Codec.H264.FPS=0\nNetwork.Streaming.RTSP.Port=9000\n"), -1);
    EXPECT_EQ(profile(0).video.fps, 30) << "the records keep their values";
    EXPECT_EQ(info_->servers[0].port, 554);
    EXPECT_EQ(read_file(root_.path() + "/tmp/profile0"), before);
    std::remove(path().c_str());
    // With the file gone no attempt can succeed; that the call comes back with -1 shows that the
    // retries end.
    EXPECT_EQ(stream_config_read(info_.get(), path().c_str()), -1);
}

// A reload that fails retries for about a second; the configuration lock, which the
// intake takes for every new connection, is free all that time.
TEST_F(StreamConfig, AFailingReloadLeavesTheConfigurationLockFree)
{
    ASSERT_EQ(read(kBase), 0);
    write_file(path(), kBase + "StreamProfile.S0.Codec.H264.Resolution=wide\n");
    std::atomic<bool> done{false};
    std::thread reload([&] {
        EXPECT_EQ(stream_config_reload(info_.get(), path().c_str()), -1);
        done = true;
    });
    int tries = 0, held = 0;
    while (!done) {
        std::unique_lock<std::mutex> lock(g_streamConfigMutex, std::try_to_lock);
        ++tries;
        held += lock.owns_lock() ? 0 : 1;
        // Gives the mutex back before the pause. Holding it while sleeping would block the reload
        // by the test's own doing.
        lock = {};
        usleep(5000);
    }
    reload.join();
    // At 5 ms a try, more than 10 tries mean that the reload lasted over about 50 ms; if it
    // returned at once, a held count of 0 would prove nothing.
    EXPECT_GT(tries, 10);
    EXPECT_EQ(held, 0) << "the lock was taken in " << held << " of " << tries << " tries during the retries";
}

// The broken line takes the place of the good one in kBase, so the text has the key just once and
// the result does not depend on which of two lines counts.
TEST_F(StreamConfig, RequiredVideoKeys)
{
    const char *broken[] = {
        "StreamProfile.S0.Codec.H264.Resolution=wide\n", // not WxH
        "StreamProfile.S0.Codec.H264.RateControl=fast\n", // unknown rate control
    };
    for (const char *keys : broken) {
        std::string text = kBase;
        std::string key(keys, std::strchr(keys, '=') - keys + 1);
        std::size_t at = text.find(key);
        // Cuts from the key through the newline. The key must occur in kBase, otherwise at is npos
        // and replace throws std::out_of_range.
        text.replace(at, text.find('\n', at) + 1 - at, keys);
        EXPECT_EQ(read(text), -1) << keys;
    }
}

// A count of 25 becomes 10 in both count fields, with sections S10 and S11 present in the text for
// a loop that would run past it; a negative count becomes 0 and is not an error.
TEST_F(StreamConfig, ProfileCountAboveTheTableIsClamped)
{
    std::string text = kBase + "StreamProfile.Count=25\n";
    for (int n = 10; n < 12; ++n)
        text += "StreamProfile.S" + std::to_string(n) + ".Enabled=no\n";
    ASSERT_EQ(read(text), 0);
    EXPECT_EQ(info_->profileCount, 10);
    EXPECT_EQ(info_->profileCount2, 10);
    ASSERT_EQ(read(kBase + "StreamProfile.Count=-4\n"), 0);
    EXPECT_EQ(info_->profileCount, 0);
}

// The range is put in order: start 9000 and end 7000 become 7000 to 9000. A start of 0 means the
// default 6000, even though the same records held 7000 after the case before. These reads also set
// rtpPortNext back to the start.
TEST_F(StreamConfig, RtpRange)
{
    struct {
        const char *keys;
        int start, end;
    } cases[] = {
        {"", 6000, 8000},
        {"Network.Streaming.RTSP.StartPort=9000\nNetwork.Streaming.RTSP.EndPort=7000\n", 7000, 9000},
        {"Network.Streaming.RTSP.StartPort=0\nNetwork.Streaming.RTSP.EndPort=6500\n", 6000, 6500},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(read(kBase + c.keys), 0);
        EXPECT_EQ(info_->rtpPortStart, c.start) << c.keys;
        EXPECT_EQ(info_->rtpPortEnd, c.end) << c.keys;
        EXPECT_EQ(info_->rtpPortNext, c.start) << c.keys;
    }
}

// Multicast is on only if Enabled is exactly yes and an address is given; a missing address turns
// it off without refusing the read. Without a TTL key the value is 16.
TEST_F(StreamConfig, Multicast)
{
    const std::string group = "Network.Streaming.Multicast.M0.IPAddress=239.1.2.3\n"
                              "Network.Streaming.Multicast.M0.Video.RTP=5000\n";
    struct {
        std::string keys;
        int multicast;
        int ttl;
    } cases[] = {
        {"Network.Streaming.Multicast.M0.Enabled=yes\n" + group, 1, 16},
        {"Network.Streaming.Multicast.M0.Enabled=YES\n" + group, 0, 16}, // case-sensitive
        {"Network.Streaming.Multicast.M0.Enabled=yes\n", 0, 0},          // no address: off
        {"Network.Streaming.Multicast.M0.Enabled=yes\nNetwork.Streaming.Multicast.M0.TTL=3\n" + group, 1, 3},
    };
    for (const auto &c : cases) {
        info_ = std::make_unique<StreamInfo>();
        ASSERT_EQ(read(kBase + c.keys), 0) << c.keys;
        EXPECT_EQ(profile(0).multicast, c.multicast) << c.keys;
        if (c.multicast) {
            EXPECT_EQ(profile(0).multicastGroup, inet_addr("239.1.2.3"));
            EXPECT_EQ(profile(0).videoPort, 5000);
            EXPECT_EQ(profile(0).audioPort, 0);
            EXPECT_EQ(profile(0).ttl, c.ttl);
        }
    }
}

TEST_F(StreamConfig, Audio)
{
    // The profile asks for its input by name: mic is the name of A1, so the codec keys are taken
    // from A1 and not from A0.
    const std::string audio = "StreamProfile.S0.Appearance.AudioOn=yes\nStreamProfile.S0.Appearance.Audio=mic\n"
                              "Audio.Count=2\nAudio.Prifix=A\nAudio.A0.Name=line\nAudio.A1.Name=mic\n";
    struct {
        std::string keys;
        int result;
        int audio_on;
        const char *codec;
        int bitrate;
    } cases[] = {
        {audio + "Audio.A1.Codec.Type=AAC\nAudio.A1.Codec.AAC.BitRate=64\n", 0, 1, "AAC", 64000},
        {audio + "Audio.A1.Codec.Type=AAC\n", -1, 0, nullptr, 0}, // AAC without its bit rate
        {audio + "Audio.A1.Codec.Type=G711\nAudio.A1.Codec.G711.Mode=alaw\n", 0, 1, "g.711_a-law", 0},
        {audio + "Audio.A1.Codec.Type=G711\n", -1, 0, nullptr, 0}, // first read: no codec id
        {"StreamProfile.S0.Appearance.AudioOn=off\nAudio.Prifix=A\nAudio.A0.Codec.Type=PCM\n", 0, 0, "PCM", 0},
        {audio + "Audio.A1.Codec.Type=PCM\nProperties.Audio.Enabled=No\n", 0, 0, "", 0}, // off globally
        {"", 0, 1, "", 0}, // no AudioOn key: on, settings not read
    };
    for (const auto &c : cases) {
        // New records make each case a first read. The G711 case without a Mode depends on it,
        // since it expects that no codec id is there yet.
        info_ = std::make_unique<StreamInfo>();
        ASSERT_EQ(read(kBase + c.keys), c.result) << c.keys;
        if (c.result != 0)
            continue;
        EXPECT_EQ(profile(0).audioOn, c.audio_on) << c.keys;
        EXPECT_STREQ(profile(0).audio.codecName, c.codec) << c.keys;
        EXPECT_EQ(profile(0).audio.bitrate, c.bitrate) << c.keys;
    }
    ASSERT_EQ(read(kBase + audio + "Audio.A1.Codec.Type=PCM\n"), 0);
    EXPECT_EQ(profile(0).audio.source, 1);
    // A count no camera has is searched no further than its inputs can go.
    info_ = std::make_unique<StreamInfo>();
    ASSERT_EQ(read(kBase + "StreamProfile.S0.Appearance.AudioOn=yes\nStreamProfile.S0.Appearance.Audio=none\n"
                           "Audio.Count=2147483647\nAudio.Prifix=A\nAudio.A16.Codec.Type=PCM\n"),
              0);
    // No input is named none, so the search finds nothing and stops at 16 despite the count of
    // 2147483647; the PCM settings then come from section A16.
    EXPECT_EQ(profile(0).audio.source, 16);
    EXPECT_EQ(profile(0).audio.codecId, CODEC_ID_PCM_L16);
}

// The switch accepts On with a capital letter, and a word it does not know turns it off: maybe
// replaces the 1 of the read before with 0, and the read still succeeds.
TEST_F(StreamConfig, AuthenticationSwitch)
{
    ASSERT_EQ(read(kBase + "Network.Streaming.Authentication=On\n"), 0);
    EXPECT_EQ(profile(0).authentication, 1);
    ASSERT_EQ(read(kBase + "Network.Streaming.Authentication=maybe\n"), 0);
    EXPECT_EQ(profile(0).authentication, 0);
}

// A password line is a first field, a blank and the credential; the part behind the blank is
// compared whole and exactly. The file is found below the camera root, although passwordFile holds
// the plain path.
TEST_F(StreamConfig, CredentialLookup)
{
    write_file(root_.file("/var/auth/secret.passwd"), "1 YWRtaW46YWRtaW4=\n"
                                                      "7 dXNlcjpwYXNz\n"
                                                      "bWFsbG9yeTpub2JsYW5r\n"
                                                      "3 last-line-without-newline");
    struct {
        const char *credential;
        int found;
    } cases[] = {
        {"YWRtaW46YWRtaW4=", 1},
        {"dXNlcjpwYXNz", 1},
        {"last-line-without-newline", 1},
        {"bWFsbG9yeTpub2JsYW5r", 0}, // a line without a blank never matches
        {"YWRtaW46YWRtaW4", 0},      // exact comparison
        {"", 0},
    };
    for (const auto &c : cases) {
        int found = 0;
        stream_config_check_auth(info_.get(), c.credential, &found);
        EXPECT_EQ(found, c.found) << c.credential;
    }
    std::remove(root_.file("/var/auth/secret.passwd").c_str());
    int found = 0;
    stream_config_check_auth(info_.get(), "YWRtaW46YWRtaW4=", &found);
    EXPECT_EQ(found, 0) << "no file: not found";
    // No result is checked: the call only has to return when there is no record.
    stream_config_check_auth(nullptr, "x", &found);
}

} // namespace
