// The live media source against stand-ins of the video command socket and the audio
// daemon, driven through the session task manager as the request thread drives it.
#include "media_source_svc.h"
#include "recorder_session_manager.h"

#include "daemon_process.h"
#include "fake_video_server.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

constexpr const char *kH264Reply = "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>30</FPS>"
                                   "<RateControl>1</RateControl><BitRate>2000000</BitRate>"
                                   "<SPS>674D401F</SPS><PPS>68EF3C80</PPS>";

TEST(SvcRequests, TextsOfTheStreamAndSnapshotRequests)
{
    std::string profile = "<index>1</index><codec>H264</codec><profile>1</profile>";
    EXPECT_EQ(svc_stream_request(svc_profile_text(profile)), profile + "<Silent>1</Silent> ");
    // No file, no request text: a text of korrel's own would take some image's encoder
    // with settings that are not the profile's.
    EXPECT_EQ(svc_profile_text(""), "");
    EXPECT_EQ(svc_profile_text(profile + "\n<index>0</index>"), profile) << "one command, one line";
    std::string long_profile = profile + std::string(500, 'x');
    std::string snapshot = svc_snapshot_request(long_profile);
    EXPECT_EQ(snapshot, long_profile + "<squality>75</squality><single>1</single> ") << "never cut";
}

TEST(SvcCodecReply, ParsesVideoAndAudioOfTheProfile)
{
    struct Case {
        const char *what;
        const char *reply;
        const char *request;
        int result, codec, fps, extradata_len, audio, audio_source, audio_codec;
        const char *fmtp;
    } cases[] = {
        {"H.264", kH264Reply, "<index>0</index><codec>H264</codec>", 0, 1, 30, 16, 0, -1, -1,
         "profile-level-id=4D401F;sprop-parameter-sets=Z01AHw==,aO88gA=="},
        {"JPEG without parameter sets", "<Codec>JPEG</Codec><Resolution>640x360</Resolution><FPS>10</FPS>",
         "<codec>MJPEG</codec>", 0, 3, 10, 0, 0, -1, -1, ""},
        {"audio source 1 in u-law", kH264Reply, "<codec>H264</codec><asource>1</asource><acodec>g.711_u-law</acodec>",
         0, 1, 30, 16, 1, 1, 15, nullptr},
        {"frame rate 0 fails the request", "<Codec>H264</Codec><FPS>0</FPS>", "<codec>H264</codec>", -1, 1, 0, 0, 0,
         -1, -1, nullptr},
        {"frame rate missing fails the request", "<Codec>H264</Codec>", "<codec>H264</codec>", -1, 1, 0, 0, 0, -1, -1,
         nullptr},
    };
    for (const Case &c : cases) {
        StreamProfileInfo info{};
        char codec_name[32];
        EXPECT_EQ(svc_parse_codec_reply(c.reply, c.request, &info, codec_name), c.result) << c.what;
        EXPECT_EQ(info.video_codec, c.codec) << c.what;
        EXPECT_EQ(info.fps, c.fps) << c.what;
        EXPECT_EQ(info.extradata_len, c.extradata_len) << c.what;
        EXPECT_EQ(info.audio, c.audio) << c.what;
        EXPECT_EQ(info.audio_source, c.audio_source) << c.what;
        EXPECT_EQ(info.audio_codec, c.audio_codec) << c.what;
        if (c.fmtp)
            EXPECT_STREQ(info.fmtp, c.fmtp) << c.what;
    }
    StreamProfileInfo info{};
    char codec_name[32];
    svc_parse_codec_reply(kH264Reply, "<codec>H264</codec>", &info, codec_name);
    const uint8_t extradata[] = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0, 0, 0, 1, 0x68, 0xEF, 0x3C, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(info.extradata, info.extradata + 16), std::vector<uint8_t>(extradata, extradata + 16));
    EXPECT_STREQ(codec_name, "H264");
}

std::atomic<time_t> g_clock{1'000'000};
std::atomic<int> g_reboots{0};
time_t fake_now() { return g_clock; }
void fake_reboot() { ++g_reboots; }

std::vector<std::string> g_reports;
void collect_report(const char *text) { g_reports.emplace_back(text); }

int open_descriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

// One camera root with a fake video socket and a fake audio socket.
struct SvcFixture : ::testing::Test {
    TempDir root;
    std::unique_ptr<FakeVideoServer> video, audio;
    SessionTaskManager *manager = nullptr;

    void SetUp() override
    {
        make_camera_root(root.path());
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        media_source_svc_register();
        FakeVideoScript v;
        v.codec_text = kH264Reply;
        start_servers(v);
        g_reports.clear();
        g_reboots = 0;
    }
    void TearDown() override
    {
        rec_sess_manager_free(manager);
        media_source_svc_set_hooks({});
        video.reset();
        audio.reset();
        unsetenv("CAMERA_ROOT");
    }
    // The root's stand-in video server with the given script, and its audio server sending.
    void start_servers(const FakeVideoScript &video_script)
    {
        video = std::make_unique<FakeVideoServer>(root.path() + "/tmp/video.sck");
        video->set_script(video_script);
        audio = std::make_unique<FakeVideoServer>(root.path() + "/tmp/audio.sck");
        FakeVideoScript flowing;
        flowing.audio = true;
        audio->set_script(flowing);
    }
    void start(int profile, const std::string &profile_text, unsigned jpeg = 0)
    {
        write_file(root.path() + "/tmp/profile" + std::to_string(profile), profile_text);
        manager = rec_sess_manager_create();
        manager->report = collect_report;
        ASSERT_EQ(rec_sess_manager_add_task(manager, profile, 0, 0, jpeg), 0);
        rec_sess_manager_set_state(manager, profile, kSessionRunning);
    }
    // One round of the request thread (only the session sources); true when poll reported something.
    bool round(int wait_ms = 200)
    {
        std::vector<pollfd> set;
        rec_sess_manager_fill_pollset(manager, set);
        int ready = poll(set.data(), set.size(), wait_ms);
        if (ready > 0)
            rec_sess_manager_process(manager, set);
        return ready > 0;
    }
    RecorderTrack *track(int profile, int type)
    {
        return rec_sess_manager_task_session(rec_sess_manager_find_task(manager, profile))->track[type];
    }
    // Rounds until one in which poll reported something.
    bool reported_round()
    {
        for (int i = 0; i < 100; ++i)
            if (round())
                return true;
        return false;
    }
    template <class Pred> bool rounds_until(Pred pred, int limit = 3000)
    {
        for (int i = 0; i < limit; ++i) {
            if (pred())
                return true;
            round();
        }
        return pred();
    }
};

TEST_F(SvcFixture, VideoAndAudioFillTheSessionAndABrokenHeaderReconnectsBoth)
{
    std::string text = "<index>1</index><codec>H264</codec><asource>1</asource><acodec>g.711_u-law</acodec>";
    start(1, text);
    ASSERT_EQ(video->requests().size(), 1u);
    EXPECT_EQ(video->requests()[0], text + "<Silent>1</Silent> ");
    // The audio request has no answer: the stand-in may not have read it yet.
    ASSERT_TRUE(wait_until([&] { return !audio->requests().empty(); }));
    ASSERT_EQ(audio->requests().size(), 1u);
    EXPECT_EQ(audio->requests()[0], std::string("<asource>1</asource><Silent>1</Silent>") + '\0');
    SessionTask *task = rec_sess_manager_find_task(manager, 1);
    EXPECT_EQ(task->profile.audio_codec, 15);
    EXPECT_EQ(task->profile.fps, 30);
    EXPECT_TRUE(rounds_until([&] { return track(1, 0)->total_duration > 500 && track(1, 1)->total_duration > 500; }))
        << "video and audio frames reach their rings";

    // Broken frames: a wrong magic, then sizes of 0 and 100 MiB. Each closes both
    // channels (one Pause), and after the pause of 4 s the source reconnects (Continue).
    media_source_svc_set_hooks({fake_now, nullptr});
    struct Case {
        const char *what;
        int broken_at;
        int64_t announce;
    } cases[] = {{"wrong magic", 3, -1}, {"payload size 0", -1, 0}, {"payload size 100 MiB", -1, 100 << 20}};
    int before = open_descriptors();
    for (const Case &c : cases) {
        g_reports.clear();
        FakeVideoScript v;
        v.codec_text = kH264Reply;
        v.broken_at = c.broken_at;
        v.announce_size = c.announce;
        video->set_script(v);
        int connections = video->connections;
        video->drop_connections(); // the next connection follows the new script
        ASSERT_TRUE(rounds_until([&] { return rec_sess_manager_task_state(manager, 1) == -1; })) << c.what;
        g_clock += 5;
        v.broken_at = -1;
        v.announce_size = -1;
        video->set_script(v);
        ASSERT_TRUE(rounds_until([&] { return rec_sess_manager_task_state(manager, 1) == 1 && video->connections > connections; }))
            << c.what;
        EXPECT_EQ(g_reports, (std::vector<std::string>{"MEDIA: RECORDING_RET,Sid=1,Return=Pause",
                                                       "MEDIA: RECORDING_RET,Sid=1,Return=Continue"}))
            << c.what;
    }
    EXPECT_LE(open_descriptors(), before + 1) << "no descriptor left behind by reconnects";
    EXPECT_EQ(g_reboots, 0);
}

// The stream server writes its profile files after it starts listening: a source that
// opens before the file exists asks for nothing, and takes the file's text as soon as it
// appears, whenever that is.
TEST_F(SvcFixture, ASourceWaitsForItsProfileFileAndTakesItsTextWhenItAppears)
{
    manager = rec_sess_manager_create();
    manager->report = collect_report;
    ASSERT_EQ(rec_sess_manager_add_task(manager, 2, 0, 0, 0), 0);
    rec_sess_manager_set_state(manager, 2, kSessionRunning);
    for (int i = 0; i < 10; ++i)
        round(100);
    EXPECT_EQ(video->requests().size(), 0u) << "no request before the profile file exists";

    // Written as the stream server writes it: a new file renamed over the name.
    std::string text = "<index>1</index><codec>H264</codec><resolution>1280x720</resolution><fps>30</fps>";
    write_file(root.path() + "/tmp/profile2.new", text);
    ASSERT_EQ(rename((root.path() + "/tmp/profile2.new").c_str(), (root.path() + "/tmp/profile2").c_str()), 0);
    ASSERT_TRUE(rounds_until([&] { return !video->requests().empty(); }));
    EXPECT_EQ(video->requests()[0], text + "<Silent>1</Silent> ");
    EXPECT_TRUE(rounds_until([&] { return track(2, 0)->total_duration > 500; })) << "frames reach the ring";

    // A later change of the file is taken too: the source asks again with the new text.
    media_source_svc_set_hooks({fake_now, nullptr});
    std::string changed = "<index>1</index><codec>H264</codec><resolution>640x360</resolution><fps>30</fps>";
    write_file(root.path() + "/tmp/profile2.new", changed);
    ASSERT_EQ(rename((root.path() + "/tmp/profile2.new").c_str(), (root.path() + "/tmp/profile2").c_str()), 0);
    ASSERT_TRUE(rounds_until([&] {
        g_clock += 1;
        return video->requests().size() >= 2;
    }));
    EXPECT_EQ(video->requests().back(), changed + "<Silent>1</Silent> ");
}

TEST_F(SvcFixture, ASilentAudioDaemonNeverRebootsButASilentVideoChannelDoes)
{
    media_source_svc_set_hooks({fake_now, fake_reboot});
    FakeVideoScript quiet;
    quiet.audio = true;
    quiet.send_frames = false;
    audio->set_script(quiet);
    start(0, "<index>0</index><codec>H264</codec><asource>0</asource><acodec>g.711_a-law</acodec>");
    for (int i = 0; i < 200; ++i) { // 800 s of the injected clock, video flowing
        round();
        g_clock += 4;
    }
    EXPECT_EQ(g_reboots, 0);
    EXPECT_GT(audio->connections, 2) << "the quiet audio channel is closed and connected again";

    // Now video goes silent while audio flows: a silent period is a round of the request
    // thread, with poll reporting the audio, more than 3 s after the last one counted; the
    // first twenty are borne, the 21st reboots.
    FakeVideoScript flowing;
    flowing.audio = true;
    audio->set_script(flowing);
    audio->drop_connections();
    FakeVideoScript silent;
    silent.codec_text = kH264Reply;
    silent.send_frames = false;
    video->set_script(silent);
    const int connections = video->connections;
    video->drop_connections();
    ASSERT_TRUE(rounds_until([&] {
        if (video->connections > connections && rec_sess_manager_task_state(manager, 0) == 1)
            return true;
        g_clock += 1; // past the pause after the stop
        return false;
    }));
    for (int period = 1; period <= 21; ++period) {
        EXPECT_EQ(g_reboots, 0) << "before silent period " << period;
        g_clock += 4;
        ASSERT_TRUE(reported_round()) << "audio keeps poll reporting";
        ASSERT_TRUE(reported_round()) << "a second round in the same period counts nothing";
    }
    EXPECT_EQ(g_reboots, 1);
}

// The reboot itself: the camera's reboot helper (the root's stand-in records it), then
// korrel ends with status 255.
TEST_F(SvcFixture, TheRebootRunsTheRebootHelperAndExitsWith255)
{
    // The child forks from this process, so the stand-ins' threads stop first and the child
    // starts its own: a thread holding the allocator's lock at the fork left it locked in
    // the child, whose leak check at exit then waited forever (about one run in a hundred
    // under load).
    video.reset();
    audio.reset();
    EXPECT_EXIT(
        {
            FakeVideoScript silent;
            silent.codec_text = kH264Reply;
            silent.send_frames = false;
            start_servers(silent);
            media_source_svc_set_hooks({fake_now, nullptr});
            start(0, "<index>0</index><codec>H264</codec><asource>0</asource><acodec>g.711_a-law</acodec>");
            for (int period = 0; period < 100; ++period) { // audio flowing keeps poll reporting
                g_clock += 4;
                reported_round();
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EQ(read_file(root.path() + "/var/log/reboot.log"), "reboot\n");
}

TEST_F(SvcFixture, AJpegRingGetsOnePictureASecond)
{
    start(2, "<index>2</index><codec>H264</codec>", 1 << 20);
    media_source_svc_set_hooks({fake_now, nullptr});
    ASSERT_TRUE(rounds_until([&] { return track(2, 0)->total_duration > 0; }));
    for (int second = 0; second < 3; ++second) {
        g_clock += 1;
        rounds_until([&] { return rec_track_usage(track(2, 2)).frames > static_cast<uint32_t>(second + 1); }, 200);
    }
    EXPECT_EQ(rec_track_usage(track(2, 2)).frames, 4u) << "three pictures (frames counts one more)";
    bool single = false;
    for (const std::string &r : video->requests())
        single |= r == "<index>2</index><codec>H264</codec><squality>75</squality><single>1</single> ";
    EXPECT_TRUE(single);
}

} // namespace
