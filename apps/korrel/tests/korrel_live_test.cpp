// korrel's live source end to end: the real tavrind (its sensor grained so that a profile
// spends its bit rate), the event and storage daemon stand-ins and the real korrel under a
// temporary camera root. The rings are read through korrel's own "MEDIA: DEBUG SESS_FPS"
// dump; its Pause and Continue reports through the event daemon's log. The reconnect count
// uses the stand-in video server, which can drop a connection at once.
#include "daemon_process.h"
#include "fake_video_server.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace testing_support;

namespace {

// Medium 0 keeps 5 s before an event of profile 1 (1280x720, 25 fps, 2 Mbit/s constant);
// the line file adds a JPEG track to the same profile's session.
const char kMedium[] = "StreamProfile.S1.Codec.H264.RateControl=cbr\nStreamProfile.S1.Codec.H264.BitRate=2M\n"
                       "Media.M0.Name=EventClip\nMedia.M0.Type=VideoClip\nMedia.M0.StorageID=1\n"
                       "Media.M0.StreamProfile=1\nMedia.M0.PreEventTime=5\nMedia.M0.PostEventTime=5\n"
                       "Media.M0.FileFormat=mp4\nMedia.M0.FileNameFormat=%E_%T_%M-%H-%S\n";
const char kLineFile[] = "StreamProfile=1,JpgBuffer=1M\n";
const char kPause[] = "MEDIA: RECORDING_RET,Sid=1,Return=Pause";
const char kContinue[] = "MEDIA: RECORDING_RET,Sid=1,Return=Continue";

struct TrackLine {
    int track = -1;
    unsigned frames = 0;
    double seconds = 0;
};

// What one dump and the fps lines that follow it in korrel's output say.
struct Dump {
    std::vector<TrackLine> tracks; // of session 0
    std::vector<int> fps;          // "profile=1, fps=N"
    const TrackLine *track(int t) const
    {
        for (const TrackLine &l : tracks)
            if (l.track == t)
                return &l;
        return nullptr;
    }
};

Dump parse_dump(const std::string &text)
{
    Dump d;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find("sess 0 track[");
        if (at != std::string::npos) {
            TrackLine l;
            if (std::sscanf(line.c_str() + at, "sess 0 track[%d], frames=%u, used %*fkbytes, free %*fkbytes, media length %lf",
                            &l.track, &l.frames, &l.seconds) == 3)
                d.tracks.push_back(l);
        }
        at = line.find("profile=1, fps=");
        if (at != std::string::npos)
            d.fps.push_back(std::atoi(line.c_str() + at + 15));
    }
    return d;
}

// The second (modulo 100) korrel wrote the line holding `at` in: "[file:line] function(NN): text".
int log_second(const std::string &text, std::size_t at)
{
    const std::size_t close = text.rfind("): ", at);
    const std::size_t open = close == std::string::npos ? std::string::npos : text.rfind('(', close);
    return open == std::string::npos ? -1000 : std::atoi(text.c_str() + open + 1);
}

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class KorrelLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        std::istringstream in(read_file(path("/etc/device.conf")));
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Media.", 0) != 0)
                kept += line + "\n";
        write_file(path("/etc/device.conf"), kept + kMedium + "Properties.Audio.Enabled=no\n"); // video only
        write_file(path("/etc/korrel.conf"), kLineFile);
        events_ = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                  path("/event.out"));
        ASSERT_TRUE(events_->wait_output("listening")) << events_->output();
        storage_ = std::make_unique<DaemonProcess>(STORAGE_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                   path("/storage.out"));
        ASSERT_TRUE(storage_->wait_output("listening")) << storage_->output();
    }

    std::string path(const std::string &rel) const { return root_.path() + rel; }

    void start_tavrind()
    {
        setenv("MPP_SENSOR_GRAIN", "8", 1); // the encoder spends its bit rate, as on a real scene
        tavrind_ = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", path("/tmp/video.sck")},
                                                   root_.path(), path("/tavrind" + std::to_string(++tavrind_starts_) + ".out"));
        unsetenv("MPP_SENSOR_GRAIN");
    }
    void start_korrel()
    {
        korrel_ = std::make_unique<DaemonProcess>(KORREL_PATH, std::vector<std::string>{}, root_.path(), path("/korrel.out"));
        ASSERT_TRUE(korrel_->wait_output("Korrel is ready")) << korrel_->output();
    }

    // Asks for a dump and the fps lines and returns what korrel printed for them.
    Dump dump()
    {
        const std::size_t from = korrel_->output().size();
        // No answer comes: the dump goes to korrel's output.
        unix_exchange(path("/tmp/korrel.sck"), std::string("MEDIA: DEBUG SESS_FPS") + '\0');
        Dump d;
        wait_until([&] {
            last_dump_ = korrel_->output().substr(from);
            d = parse_dump(last_dump_);
            return !d.tracks.empty() && d.fps.size() >= 3;
        }, std::chrono::seconds(10));
        return d;
    }
    // Dumps until `done` holds for one; the last dump.
    Dump dump_until(const std::function<bool(const Dump &)> &done, std::chrono::seconds limit = std::chrono::seconds(90))
    {
        Dump d;
        wait_until([&] { return done(d = dump()); }, limit, std::chrono::milliseconds(500));
        return d;
    }
    std::string events() const { return read_file(path("/var/log/event.log")); }

    TempDir root_;
    std::unique_ptr<DaemonProcess> events_, storage_, tavrind_, korrel_;
    int tavrind_starts_ = 0;
    std::string last_dump_; // korrel's output since the last dump was asked for
};

// Two of the three fps lines (the first counts from korrel's round, not a whole second)
// near the profile's rate: at most 20% above it, and not below 70% of it (a loaded machine
// may make the encoder late now and then).
bool near(const std::vector<int> &fps, int expected)
{
    int close = 0;
    for (int f : fps)
        close += f * 10 >= expected * 7 && f * 10 <= expected * 12;
    return close >= 2;
}

TEST_F(KorrelLive, RingsHoldThePreEventTimeAndAReloadPausesReconnectsAndContinues)
{
    start_tavrind();
    start_korrel();

    Dump d = dump_until([](const Dump &d) {
        const TrackLine *video = d.track(0), *jpeg = d.track(2);
        return video && video->seconds >= 5.0 && jpeg && jpeg->frames >= 4 && near(d.fps, 25);
    });
    ASSERT_NE(d.track(0), nullptr) << korrel_->output();
    EXPECT_GE(d.track(0)->seconds, 5.0) << "the video ring holds the pre-event time";
    ASSERT_NE(d.track(2), nullptr) << "the line's JPEG track";
    EXPECT_GE(d.track(2)->frames, 4u) << "one picture a second\n" << last_dump_;
    EXPECT_TRUE(near(d.fps, 25)) << ::testing::PrintToString(d.fps) << "\n" << last_dump_;
    EXPECT_TRUE(events().find(kPause) == std::string::npos) << events();
    // Made with size 0, the session's rings hold (10 + 2) s at 4 Mbit/s of video and of audio.
    EXPECT_NE(korrel_->output().find("profile=1 rings: video=6291456 audio=49152 "), std::string::npos)
        << "the sizes chosen are logged";

    // The profile changes and tavrind reloads it: korrel pauses, reconnects with the new
    // text and continues at the new rate.
    const std::string conf = read_file(path("/etc/device.conf"));
    write_file(path("/etc/device.conf"), conf + "StreamProfile.S1.Codec.H264.FPS=15\n");
    const std::size_t from = korrel_->output().size();
    tavrind_->signal(SIGTTOU);
    ASSERT_TRUE(korrel_->wait_output("stream profile1 reload", std::chrono::seconds(60))) << korrel_->output().substr(from);
    ASSERT_TRUE(wait_until([&] { return events().find(kContinue) != std::string::npos; }, std::chrono::seconds(60)))
        << events() << korrel_->output().substr(from);
    EXPECT_EQ(count(events(), kPause), 1) << events();
    EXPECT_EQ(count(events(), kContinue), 1) << events();
    const std::string after = korrel_->output().substr(from);
    const std::size_t sent = after.find("Send Msg:");
    ASSERT_NE(sent, std::string::npos) << "a new request: " << after;
    EXPECT_NE(after.substr(sent, after.find('\n', sent) - sent).find("<fps>15</fps>"), std::string::npos)
        << "the new profile text: " << after;
    EXPECT_EQ(after.find("Send Msg:"), after.rfind("Send Msg:")) << "one reconnect: " << after;
    const int waited = (log_second(after, sent) - log_second(after, after.find("stream profile1 reload")) + 100) % 100;
    EXPECT_GT(waited, 4) << "the reconnect comes more than 4 s after the reload closed the source: " << after;
    d = dump_until([](const Dump &d) { return near(d.fps, 15); });
    EXPECT_TRUE(near(d.fps, 15)) << ::testing::PrintToString(d.fps);
}

TEST_F(KorrelLive, KillingTavrindPausesAndItsReturnContinuesAndRefillsTheRing)
{
    start_tavrind();
    start_korrel();
    const Dump flowing = dump_until([](const Dump &d) { return d.track(0) && d.track(0)->seconds >= 2.0; });
    ASSERT_TRUE(flowing.track(0) && flowing.track(0)->seconds >= 2.0) << korrel_->output();

    tavrind_->signal(SIGKILL);
    tavrind_->wait_exit();
    ASSERT_TRUE(wait_until([&] { return events().find(kPause) != std::string::npos; }, std::chrono::seconds(60)))
        << events() << korrel_->output();
    const Dump paused = dump();
    const unsigned frames_before = paused.track(0) ? paused.track(0)->frames : 0;

    start_tavrind();
    ASSERT_TRUE(wait_until([&] { return events().find(kContinue) != std::string::npos; }, std::chrono::seconds(90)))
        << events() << korrel_->output();
    EXPECT_EQ(count(events(), kPause), 1) << events();
    EXPECT_EQ(count(events(), kContinue), 1) << events();
    const Dump d = dump_until([&](const Dump &d) { return d.track(0) && d.track(0)->frames > frames_before + 50; });
    ASSERT_NE(d.track(0), nullptr);
    EXPECT_GT(d.track(0)->frames, frames_before + 50) << "the ring fills again";
}

int starts(const FakeVideoServer &video)
{
    int n = 0;
    for (const std::string &w : video.words())
        n += w == "START";
    return n;
}

// Twenty times the video side closes the stream; every reconnect leaves korrel's
// descriptor count where the first connection left it.
TEST_F(KorrelLive, TwentyReconnectsLeakNoDescriptors)
{
    write_file(path("/etc/korrel.conf"), "");
    // What the stream server writes for the profile that medium 0 records: korrel asks
    // for no stream without it.
    write_file(path("/tmp/profile1"), "<index>0</index><codec>H264</codec><resolution>1280x720</resolution><fps>25</fps>");
    FakeVideoServer video(path("/tmp/video.sck"));
    FakeVideoScript script;
    script.codec_text = "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>25</FPS>";
    video.set_script(script);
    start_korrel();
    ASSERT_TRUE(wait_until([&] { return starts(video) >= 1; }, std::chrono::seconds(30))) << korrel_->output();
    const int first = count_open_descriptors(korrel_->pid());
    ASSERT_GT(first, 0);
    const int first_connections = video.connections;
    int starts_before_last = 0;
    for (int i = 1; i <= 20; ++i) {
        starts_before_last = starts(video);
        video.drop_connections();
        ASSERT_TRUE(wait_until([&] { return video.connections >= first_connections + i && video.open >= 1; },
                               std::chrono::seconds(60)))
            << "reconnect " << i << "\n" << korrel_->output();
    }
    // The last connection is fully set up (its request read, "START" sent) before counting.
    // Connections dropped before their START never send one, so only the last one's counts.
    ASSERT_TRUE(wait_until([&] { return starts(video) > starts_before_last; }, std::chrono::seconds(60)))
        << korrel_->output();
    EXPECT_LE(count_open_descriptors(korrel_->pid()), first);
}

} // namespace
