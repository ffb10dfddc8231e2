// korrel end to end: the real tavrind (video and, from the audio daemon stand-in, G.711
// audio), the storage and event daemon stand-ins and korrel under a temporary root. Event
// clips, action clips, recordings and snapshots are asked for as the camera's peers ask,
// the replies read where they go, and the files judged with ffprobe and ffmpeg.
#include "daemon_process.h"
#include "frame_counter.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"
#include "text_listener.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

double probe_number(const std::string &file, const std::string &entries)
{
    ToolRun r = run("ffprobe -v error " + entries + " -of csv=p=0 '" + file + "'");
    return std::atof(r.output.c_str());
}

std::string item(const std::string &text, const std::string &key)
{
    std::size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return {};
    std::size_t start = at + key.size() + 1;
    return text.substr(start, text.find_first_of(",\n", start) - start);
}

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Video frames of a file as ffprobe decodes them (0 when it cannot read the file).
long probe_frames(const std::string &file)
{
    return std::atol(run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of "
                         "csv=p=0 '" + file + "'")
                         .output.c_str());
}

// Video frames of a file that GStreamer's own demuxer and decoder deliver to their sink.
long gstreamer_frames(const std::string &file)
{
    std::string out = run("gst-launch-1.0 -v filesrc location='" + file +
                          "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink silent=false").output;
    long frames = 0;
    for (std::size_t at = 0; (at = out.find("last-message = chain", at)) != std::string::npos; ++at)
        ++frames;
    return frames;
}

constexpr const char *kMedia =
    "Media.M0.Name=EventClip\nMedia.M0.Type=VideoClip\nMedia.M0.StorageID=1\nMedia.M0.StreamProfile=1\n"
    "Media.M0.PreEventTime=2\nMedia.M0.PostEventTime=2\nMedia.M0.FileFormat=mp4\n"
    "Media.M0.FileNameFormat=%E_%T_%M-%H-%S\n"
    "Media.M1.Name=EventSnapshot\nMedia.M1.Type=SnapShot\nMedia.M1.StorageID=1\nMedia.M1.StreamProfile=2\n"
    "Media.M1.PostEventTime=2\nMedia.M1.FileFormat=jpg\nMedia.M1.FileNameFormat=snap_%C\n"
    "Media.M2.Name=Log\nMedia.M2.Type=systemlog\n";

constexpr const char *kAudio =
    "Properties.Audio.Enabled=yes\nAudio.Count=1\nAudio.Prifix=A\nAudio.A0.Name=mic\nAudio.A0.Codec.Type=G711\n"
    "Audio.A0.Codec.G711.Mode=ulaw\nStreamProfile.S1.Appearance.AudioOn=yes\nStreamProfile.S1.Appearance.Audio=mic\n"
    "StreamProfile.S0.Appearance.AudioOn=off\nStreamProfile.S2.Appearance.AudioOn=off\n"
    "StreamProfile.S1.Codec.H264.FPS=30\n"; // the sensor's rate

class KorrelClips : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        std::istringstream in(read_file(path("/etc/device.conf")));
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Media.", 0) != 0 && line.rfind("StreamProfile.S1.Codec.H264.FPS=", 0) != 0)
                kept += line + "\n";
        }
        rtsp_port_ = free_tcp_port();
        kept += "Network.Streaming.RTSP.Port=" + std::to_string(rtsp_port_) + "\n";
        kept += "Network.HTTP.Port=" + std::to_string(free_tcp_port()) + "\n";
        write_file(path("/etc/device.conf"), kept + kMedia + kAudio);
        write_file(path("/etc/korrel.conf"), "");
        write_file(path("/var/log/syslog"), "Dec 14 12:00:00 camera kernel: booted\n");
        events_ = daemon(EVENT_DAEMON_PATH, {}, "event.out", "listening");
        storage_ = daemon(STORAGE_DAEMON_PATH, {}, "storage.out", "listening");
        audio_ = daemon(AUDIO_DAEMON_PATH, {}, "audio.out", "listening on");
        start_tavrind();
        iaction_ = std::make_unique<TextListener>(path("/tmp/iaction.sck"));
        korrel_ = daemon(KORREL_PATH, {}, "korrel.out", "Korrel is ready");
    }

    std::unique_ptr<DaemonProcess> daemon(const char *program, std::vector<std::string> args, const std::string &log,
                                          const std::string &ready)
    {
        auto d = std::make_unique<DaemonProcess>(program, args, root_.path(), path("/" + log));
        EXPECT_TRUE(d->wait_output(ready, std::chrono::seconds(60))) << log << ": " << d->output();
        return d;
    }
    void start_tavrind()
    {
        tavrind_ = daemon(TAVRIND_PATH, {"-s", path("/tmp/video.sck"), "-a", path("/tmp/audio.sck"), "-d", "1"},
                          "tavrind" + std::to_string(++tavrind_starts_) + ".out",
                          "RTSP Over HTTP Tunneling for stream started.");
    }

    std::string path(const std::string &rel) const { return root_.path() + rel; }
    // Video frames that ffmpeg receives when tavrind plays a recording of the card.
    long tavrind_frames(const std::string &card_rel, const std::string &seek = "0")
    {
        ToolRun r = run("ffmpeg -hide_banner -nostdin -v error -rtsp_transport tcp -ss " + seek + " -i 'rtsp://127.0.0.1:" +
                        std::to_string(rtsp_port_) + "/file/mnt/sd0/" + card_rel +
                        "' -map 0:v -fps_mode passthrough -f framemd5 -");
        long frames = 0;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);)
            frames += line.rfind("0,", 0) == 0;
        return frames;
    }
    std::string events() const { return read_file(path("/var/log/event.log")); }

    // One request with its NUL, as the camera's daemons send it; what korrel answers.
    std::string request(const std::string &text)
    {
        return unix_exchange(path("/tmp/korrel.sck"), std::string(text.c_str(), text.size() + 1));
    }

    // The first line of the event log (or the action listener) that starts with `head`
    // and contains `needle`, waited for.
    std::string wait_text(const std::string &needle, bool action = false,
                          std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::string found;
        wait_until(
            [&] {
                std::istringstream in(action ? iaction_->joined() : events());
                for (std::string line; std::getline(in, line);) {
                    std::erase(line, '\0');
                    if (line.find(needle) != std::string::npos) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            limit, std::chrono::milliseconds(50));
        return found;
    }

    // Waits until profile 1's video ring holds `seconds` of frames (the session dump).
    void wait_ring(double seconds)
    {
        bool filled = wait_until(
            [&] {
                request("MEDIA: DEBUG SESS");
                std::string out = korrel_->output();
                std::size_t at = out.rfind("track[0], frames=");
                if (at == std::string::npos)
                    return false;
                std::size_t length = out.find("media length ", at);
                return length != std::string::npos && std::atof(out.c_str() + length + 13) >= seconds;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(500));
        ASSERT_TRUE(filled) << korrel_->output().substr(korrel_->output().size() > 3000 ? korrel_->output().size() - 3000 : 0);
    }

    TempDir root_;
    std::unique_ptr<DaemonProcess> events_, storage_, audio_, tavrind_, korrel_;
    std::unique_ptr<TextListener> iaction_;
    int tavrind_starts_ = 0;
    int rtsp_port_ = 0;
};

TEST_F(KorrelClips, AnEventClipFromAMediumIsAMovWithVideoAndAudio)
{
    wait_ring(3.0);
    int64_t trigger = now_us();
    request("MEDIA: EVENT_OP Eid=7,Mid=0,Media=start,EventName=motion,TriggerType=md,TriggerTime=" +
            std::to_string(trigger));
    std::string reply = wait_text("MEDIA: EVENT_RET,Eid=7,Mid=0,");
    ASSERT_NE(reply.find("Return=Success,FilePath=/tmp/e7_m0,FileFormat=mp4,FileSize="), std::string::npos) << reply;
    EXPECT_NE(reply.find(",StreamProfile=1,FileName=motion_md_"), std::string::npos) << reply;
    std::string file = path("/tmp/e7_m0/" + item(reply, "FileName"));
    ASSERT_TRUE(fs::exists(file)) << reply;
    EXPECT_EQ(std::to_string(fs::file_size(file)), item(reply, "FileSize"));

    std::string why;
    EXPECT_TRUE(plays(file, &why)) << why;
    ToolRun streams = run("ffprobe -v error -show_entries format=format_name:stream=codec_name,sample_rate,channels -of "
                      "compact=p=0:nk=1 '" + file + "'");
    EXPECT_NE(streams.output.find("h264"), std::string::npos) << streams.output;
    EXPECT_NE(streams.output.find("pcm_s16le|8000|1"), std::string::npos) << streams.output;
    EXPECT_NE(run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + file + "'").output.find("mov"),
              std::string::npos);
    // "qt" brand: a MOV, as G.711 audio asks.
    EXPECT_EQ(read_file(file).substr(8, 4), "qt  ");
    ToolRun first = run("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries frame=key_frame -of csv=p=0 '" +
                    file + "'");
    EXPECT_EQ(first.output.substr(0, 1), "1") << "the clip starts at a key frame";
    double video = probe_number(file, "-select_streams v -show_entries stream=duration");
    double audio = probe_number(file, "-select_streams a -show_entries stream=duration");
    // Pre 2 s + post 2 s, up to one key-frame interval (2 s) longer.
    EXPECT_GE(video, 3.8);
    EXPECT_LE(video, 6.2);
    EXPECT_NEAR(audio, video, 0.25) << "audio keeps up with the video";
    double audio_start = probe_number(file, "-select_streams a -show_entries stream=start_time");
    EXPECT_LT(audio_start, 0.2) << "audio starts with the video";
}

// An event clip against a live client of the same profile (ffmpeg over RTSP): the clip's
// frames, told apart by the counter the sensor draws into every picture, are exactly the
// run of frames the client received from the clip's first to its last, none lost and none
// repeated (a frame the encoder itself skipped is missing from both).
TEST_F(KorrelClips, AnEventClipHoldsTheFramesALiveClientReceivedNoneLostOrRepeated)
{
    wait_ring(3.0);
    std::string reference = path("/reference.mkv");
    DaemonProcess client("/usr/bin/ffmpeg",
                         {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                          "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/live2", "-map", "0:v", "-c", "copy",
                          "-progress", path("/progress.txt"), "-f", "matroska", reference},
                         root_.path(), path("/client.out"));
    auto client_seconds = [&] {
        std::string progress = read_file(path("/progress.txt"));
        std::size_t at = progress.rfind("out_time_us=");
        return at == std::string::npos ? 0.0 : std::atof(progress.c_str() + at + 12) / 1e6;
    };
    // The clip reaches back up to 4 s (pre-event time and a key-frame interval).
    ASSERT_TRUE(wait_until([&] { return client_seconds() >= 6.0; }, std::chrono::seconds(60))) << client.output();
    request("MEDIA: EVENT_OP Eid=22,Mid=0,Media=start,EventName=ref,TriggerType=md,TriggerTime=" +
            std::to_string(now_us()));
    std::string reply = wait_text("MEDIA: EVENT_RET,Eid=22,Mid=0,");
    ASSERT_NE(reply.find("Return=Success"), std::string::npos) << reply;
    double received = client_seconds();
    ASSERT_TRUE(wait_until([&] { return client_seconds() >= received + 2.0; }, std::chrono::seconds(60)));
    client.signal(SIGINT);
    ASSERT_NE(client.wait_exit(), -1) << client.output(); // ffmpeg ends its file on SIGINT

    std::vector<long> clip = file_frame_counters(path("/tmp/e22_m0/" + item(reply, "FileName")));
    std::vector<long> seen = file_frame_counters(reference);
    ASSERT_FALSE(clip.empty());
    CounterRun run = counter_run(clip);
    EXPECT_EQ(run.unreadable, 0) << "every picture of the clip shows its counter";
    EXPECT_EQ(run.repeated, 0);
    ASSERT_TRUE(!seen.empty() && seen.front() >= 0 && seen.front() < run.first && seen.back() > run.last)
        << "the client received the clip's whole span: " << run.first << "-" << run.last << " within "
        << (seen.empty() ? -1 : seen.front()) << "-" << (seen.empty() ? -1 : seen.back());
    std::vector<long> expected;
    for (long c : seen)
        if (c >= run.first && c <= run.last)
            expected.push_back(c);
    EXPECT_EQ(clip, expected) << "the clip lost or repeated frames the client received (" << run.missing
                              << " counters missing)";
}

TEST_F(KorrelClips, ActionClipsAsPlimondAsksAndWhatAFailureRemoves)
{
    write_file(path("/mnt/sd0/keep/other.mp4"), "another task's file");
    request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=3,Mid=0,Aid=1,StorageCount=2,Storage0=8,Storage1=1,"
            "Path=/clips,Media=Start");
    std::string reply = wait_text("MEDIA: ACTION_RET Eid=3,Mid=0,Aid=1,", true);
    ASSERT_NE(reply.find("Return=Success,FileFormat=mp4,FileSize="), std::string::npos) << reply;
    std::string desc = item(reply, "Desc");
    EXPECT_EQ(desc.rfind("/mnt/sd0/clips/", 0), 0u) << reply;
    std::string why;
    EXPECT_TRUE(plays(path(desc), &why)) << why;
    EXPECT_EQ(std::to_string(fs::file_size(path(desc))), item(reply, "FileSize"));

    // Two storages the list does not know: the failure text at once.
    request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=4,Mid=0,Aid=2,StorageCount=2,Storage0=8,Storage1=9,"
            "Path=/,Media=Start");
    EXPECT_EQ(wait_text("Eid=4,", true), "MEDIA: ACTION_RET Eid=4,Mid=0,Aid=2,Return=Fail,Desc=Fail;00001;unknown fail");

    // An aborted action with Path "/" removes its own clip and nothing else of the card.
    request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=5,Mid=0,Aid=3,StorageCount=1,Storage0=1,Path=/,"
            "Media=Start");
    ASSERT_TRUE(wait_until([&] { return korrel_->output().find("Eid=5, Mid=0, Aid=3, Storage=1, action sink starting") !=
                                        std::string::npos; }));
    request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=5,Mid=0,Aid=3,StorageCount=1,Storage0=1,Path=/,Media=abort");
    EXPECT_EQ(wait_text("Eid=5,", true), "MEDIA: ACTION_RET Eid=5,Mid=0,Aid=3,Return=Fail,Desc=Fail;00001;unknown fail");
    EXPECT_TRUE(fs::exists(path("/mnt/sd0/keep/other.mp4")));
    EXPECT_TRUE(fs::exists(path(desc))) << "the first action's clip stays";
    int clips = 0;
    for (const auto &entry : fs::directory_iterator(path("/mnt/sd0")))
        clips += entry.is_regular_file();
    EXPECT_EQ(clips, 0) << "the aborted clip is gone";
    EXPECT_TRUE(fs::exists(path("/mnt/sd0"))) << "the mount stays";
}

// Numbers from a request meet bounds: a stream profile the camera does not have gets a
// failure reply and makes no session (no stream asked of tavrind); a pre-event time of
// thousands of seconds gives a ring of bounded bytes.
TEST_F(KorrelClips, AnUnknownStreamProfileIsRefusedAndAPreEventTimeCannotGrowARingPastItsCap)
{
    request("MEDIA: RECORDING_OP Rid=31,Media=start,StreamProfile=7,FolderFormat=rec,FileFormat=mp4,"
            "FilenameFormat=r,StorageID=1");
    EXPECT_EQ(wait_text("Rid=31,"),
              "MEDIA: RECORDING_RET,Rid=31,Return=Fail,Desc=Fail;00012;can not create new recording job");
    request("MEDIA: EVENT_OP Eid=32,Mid=-1,Media=start,StreamProfile=1000000,Folder=/mnt/sd0/%F,FileFormat=mp4,"
            "FilenameFormat=e");
    EXPECT_EQ(wait_text("Eid=32,"),
              "MEDIA: EVENT_RET,Eid=32,Mid=-1,Return=Fail,Desc=Fail;00012;can not create new recording job");
    EXPECT_EQ(korrel_->output().find("profile=7 rings"), std::string::npos) << "no session for profile 7";
    EXPECT_EQ(korrel_->output().find("profile=1000000 rings"), std::string::npos);
    EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=0, Running=0");

    request("MEDIA: RECORDING_OP Rid=33,Media=start,StreamProfile=0,FolderFormat=rec,FileFormat=mp4,"
            "FilenameFormat=r,StorageID=1,PreEventTime=8000");
    ASSERT_TRUE(korrel_->wait_output("profile=0 rings: video="));
    std::string out = korrel_->output();
    unsigned long video = std::stoul(out.substr(out.find("profile=0 rings: video=") + 23));
    EXPECT_LE(video, 64ul << 20) << "the video ring's bytes are capped";
    request("MEDIA: RECORDING_OP Rid=33,Media=abort");
    EXPECT_NE(wait_text("Rid=33,"), "");
}

// A storage count is the requester's word: a huge one must not hold the request thread.
TEST_F(KorrelClips, AHugeStorageCountIsAnsweredAtOnceAndTheRequestThreadGoesOn)
{
    request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=6,Mid=0,Aid=4,StorageCount=2147483647,Storage0=8,"
            "Path=/,Media=Start");
    EXPECT_EQ(wait_text("Eid=6,", true), "MEDIA: ACTION_RET Eid=6,Mid=0,Aid=4,Return=Fail,Desc=Fail;00001;unknown fail");
    EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=0, Running=0");
}

// korrel writes its replies only to the sockets its requesters listen on for them, and
// never echoes a value that could pass for another message there.
TEST_F(KorrelClips, RepliesGoOnlyToTheRequestKindsSocketAndCarryNoHeadFromTheRequest)
{
    // An event reply named to plimond's socket: refused (a systemlog medium answers at once).
    request("MEDIA: EVENT_OP Eid=34,Mid=2,Media=start,Socket=/tmp/iaction.sck");
    EXPECT_TRUE(korrel_->wait_output("reply socket '/tmp/iaction.sck' refused"));
    // A file name format holding a message head: refused, no task.
    request("MEDIA: EVENT_OP Eid=35,Mid=-1,Media=start,StreamProfile=1,Folder=/mnt/sd0/%F,FileFormat=jpg,"
            "FilenameFormat=ACTION: SYSTEM_ACTION_OP Action=Z0:_");
    EXPECT_TRUE(korrel_->wait_output("item FilenameFormat refused"));
    request("MEDIA: RECORDING_OP Rid=37,UniqueID=MEDIA: ACTION_RET,Media=stop");
    EXPECT_EQ(wait_text("Rid=37,"), "MEDIA: RECORDING_RET,Rid=37,Return=Fail,Desc=Fail;00013;stop;an unknown;Rid=37");
    // The requests after them are served as before, their replies where they belong.
    request("MEDIA: EVENT_OP Eid=36,Mid=2,Media=start");
    EXPECT_NE(wait_text("MEDIA: EVENT_RET,Eid=36,Mid=2,Return=Success"), "");
    EXPECT_EQ(iaction_->joined(), "") << "nothing reached plimond's socket";
    EXPECT_EQ(events().find("Eid=34,"), std::string::npos);
    EXPECT_EQ(events().find("Eid=35,"), std::string::npos);
    EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=0, Running=0");
}

// plimond's recording action against the real korrel: the event's Media action asks for a
// clip, korrel writes it and answers plimond, plimond reports the result with the clip.
TEST_F(KorrelClips, PlimondsRecordingActionGetsAClipThatPlays)
{
    iaction_.reset(); // plimond listens on "/tmp/iaction.sck"
    std::istringstream in(read_file(path("/etc/device.conf")));
    std::string config;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Event.E3.", 0) != 0)
            config += line + "\n";
    }
    write_file(path("/etc/device.conf"),
               config + "Event.E3.Enabled=yes\nEvent.E3.Name=Door\nEvent.E3.Actions.A0.Protocol=Media\n"
                        "Event.E3.Actions.A0.Media=0\nEvent.E3.Actions.A0.Storage0=1\nEvent.E3.Actions.A0.Storage1=-1\n"
                        "Event.E3.Actions.A0.Path=/rec\n");
    auto gpio = daemon(GPIO_DAEMON_PATH, {}, "gpio.out", "listening");
    auto plimond = daemon(PLIMOND_PATH, {}, "plimond.out", "init db finish!");
    unix_exchange(path("/tmp/iaction.sck"), "ACTION: ACTION_OP Socket=/tmp/event.sck,Eid=3,Mid=0,Aid=0,Type=Start,"
                                            "Action=Start,FilePath=/tmp/snap,MountPath=/mnt/sd0");
    std::string result = wait_text("ACTION: ACTION_RET Eid=3,Aid=0,Protocol=Media,");
    ASSERT_NE(result.find("Return=Success,FileFormat=mp4,FileSize="), std::string::npos)
        << result << "\n" << plimond->output() << korrel_->output().substr(korrel_->output().size() > 2000 ? korrel_->output().size() - 2000 : 0);
    std::string clip = item(result, "Desc");
    EXPECT_EQ(clip.rfind("/mnt/sd0/rec/", 0), 0u) << result;
    std::string why;
    EXPECT_TRUE(plays(path(clip), &why)) << why;
}

TEST_F(KorrelClips, ARecordingStopsWithItsPostEventTimeAndLeavesTheTemporaryFolder)
{
    request("MEDIA: RECORDING_OP Rid=4,UniqueID=u4,Media=start,StreamProfile=1,FolderFormat=rec/%F,TempFolder=/,"
            "FileFormat=mp4,FilenameFormat=rec_%M-%H-%S,StorageID=1,MaxFileLength=0");
    // Stopped once frames are in the temporary file (a stop before the first frame leaves
    // nothing to play).
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(path("/mnt/sd0/recording/R4"), error))
            if (entry.is_regular_file(error) && entry.file_size(error) > 65536)
                return true;
        return false;
    }, std::chrono::seconds(60))) << korrel_->output();
    EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=1, Running=1");
    request("MEDIA: RECORDING_OP Rid=4,Media=stop,PostEventTime=2");
    // PostEventTime of the stop request is not read: the task's own (0) ends it at once.
    std::string reply = wait_text("MEDIA: RECORDING_RET,UniqueID=u4,Rid=4,");
    ASSERT_NE(reply.find("Return=Success,Report=Stop,FilePath=/mnt/sd0/rec/"), std::string::npos) << reply;
    EXPECT_NE(reply.find(",StorageType=SD,FileSize="), std::string::npos) << reply;
    std::string map = item(reply, "MapPath");
    EXPECT_EQ(map.rfind("rec/", 0), 0u) << reply;
    std::string why;
    EXPECT_TRUE(plays(path("/mnt/sd0/" + map), &why)) << why;
    EXPECT_TRUE(fs::is_empty(path("/mnt/sd0/recording/R4")));

    // MaxFileLength 0 with the task's PostEventTime: stop ends it that much later, "finished".
    request("MEDIA: RECORDING_OP Rid=5,Media=start,StreamProfile=1,FolderFormat=rec,FileFormat=avi,"
            "FilenameFormat=r5_%H%M%S,StorageID=1,PostEventTime=2");
    ASSERT_TRUE(wait_until([&] { return korrel_->output().find("Rid=5 recording sink starting") != std::string::npos; }));
    request("MEDIA: RECORDING_OP Rid=5,Media=stop");
    EXPECT_TRUE(wait_until([&] { return korrel_->output().find("5, add post_event_time=2") != std::string::npos; }));
    reply = wait_text("MEDIA: RECORDING_RET,Rid=5,");
    ASSERT_NE(reply.find("Return=Success,Report=Stop"), std::string::npos) << reply;
    EXPECT_TRUE(plays(path("/mnt/sd0/" + item(reply, "MapPath")), &why)) << why;
    EXPECT_GE(probe_number(path("/mnt/sd0/" + item(reply, "MapPath")), "-show_entries format=duration"), 1.5);
}

// A recording stopped before its first frame reached a file has nothing to report: it
// fails and leaves neither an empty file nor a folder. Stopped at once on a card that
// takes files, the stop may also come after the first frames; then the file must play.
// On a full card the task waits for space and never opens a file.
TEST_F(KorrelClips, ARecordingStoppedBeforeItsFirstFrameFailsAndLeavesNothing)
{
    struct Case {
        const char *name;
        bool card_full;
    } cases[] = {{"stopped at once", false}, {"stopped while the card is full", true}};
    int rid = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++rid;
        if (c.card_full) {
            // korrel reads the storages' state before it is ready.
            korrel_->signal(SIGTERM);
            ASSERT_EQ(korrel_->wait_exit(), 0);
            write_file(path("/etc/storage.conf"), "SD 1 Exist=yes Mount=/mnt/sd0 Full=yes Action=stop\n");
            korrel_ = daemon(KORREL_PATH, {}, "korrel-full.out", "Korrel is ready");
        }
        std::string id = std::to_string(rid);
        request("MEDIA: RECORDING_OP Rid=" + id + ",UniqueID=u" + id + ",Media=start,StreamProfile=1,FolderFormat=s" +
                id + "/%F,TempFolder=/,FileFormat=mp4,FilenameFormat=s" + id + "_%H%M%S,StorageID=1,MaxFileLength=60");
        request("MEDIA: RECORDING_OP Rid=" + id + ",Media=stop");
        std::string reply = wait_text("MEDIA: RECORDING_RET,UniqueID=u" + id + ",Rid=" + id + ",");
        ASSERT_NE(reply, "") << korrel_->output();
        EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=0, Running=0");
        if (!c.card_full && reply.find("Return=Success,Report=Stop,") != std::string::npos) {
            // The first frames were in before the stop: a file that plays, of the size told.
            std::string file = path("/mnt/sd0/" + item(reply, "MapPath"));
            std::string why;
            EXPECT_TRUE(plays(file, &why)) << reply << why;
            EXPECT_EQ(item(reply, "FileSize"), std::to_string(fs::exists(file) ? fs::file_size(file) : 0)) << reply;
            continue;
        }
        EXPECT_NE(reply.find("Return=Fail,Report=Stop,"), std::string::npos) << reply;
        EXPECT_FALSE(fs::exists(path("/mnt/sd0/s" + id))) << "no folder for a file that was never written";
        EXPECT_FALSE(fs::exists(path("/mnt/sd0/recording/R" + id))) << "no temporary folder left";
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(path("/mnt/sd0"), error))
            EXPECT_NE(entry.path().filename().string().rfind("s" + id + "_", 0), 0u) << entry.path();
    }
}

TEST_F(KorrelClips, ARecordingIsCutAtEachFullMinuteWithOneContinueReportPerFile)
{
    request("MEDIA: RECORDING_OP Rid=10,Media=start,StreamProfile=1,FolderFormat=cut,TempFolder=/,FileFormat=mp4,"
            "FilenameFormat=c_%H%M%S,StorageID=1,MaxFileLength=60");
    std::string cut = wait_text("MEDIA: RECORDING_RET,Sid=1,Rid=10,Return=Success,Report=Continue,FilePath=/mnt/sd0/cut/c_",
                                false, std::chrono::seconds(100));
    ASSERT_NE(cut, "") << korrel_->output().substr(korrel_->output().size() > 3000 ? korrel_->output().size() - 3000 : 0);
    EXPECT_NE(cut.find(",StorageType=SD,FileSize="), std::string::npos) << cut;
    EXPECT_EQ(item(cut, "MapPath").rfind("cut/c_", 0), 0u) << cut;
    std::string first = path("/mnt/sd0/" + item(cut, "MapPath"));
    std::string why;
    EXPECT_TRUE(plays(first, &why)) << why;
    // The next file begins at the first key frame at or after the full minute (key frames
    // every 2 s), in the temporary folder until it is committed.
    std::string next;
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(path("/mnt/sd0/recording/R10"), error))
            next = entry.path().filename().string();
        return !next.empty();
    }));
    ASSERT_EQ(next.size(), std::string("c_HHMMSS.mp4").size()) << next;
    EXPECT_LE(std::stoi(next.substr(6, 2)), 3) << next;
    request("MEDIA: RECORDING_OP Rid=10,Media=stop");
    std::string stop = wait_text("MEDIA: RECORDING_RET,Rid=10,Return=Success,Report=Stop");
    EXPECT_NE(stop.find("/cut/" + next), std::string::npos) << stop;
    EXPECT_TRUE(plays(path("/mnt/sd0/cut/" + next), &why)) << why;
    // The counters run on across the cut: the next file begins with the frame after the
    // first file's last.
    std::vector<long> before = file_frame_counters(first), after = file_frame_counters(path("/mnt/sd0/cut/" + next));
    ASSERT_FALSE(before.empty() || after.empty());
    EXPECT_EQ(after.front(), before.back() + 1);
    EXPECT_EQ(events().find("Report=Continue", events().find("Report=Continue") + 1), std::string::npos)
        << "one report per finished file";
}

TEST_F(KorrelClips, SigtermFinishesARunningRecording)
{
    request("MEDIA: RECORDING_OP Rid=6,Media=start,StreamProfile=1,FolderFormat=rec,FileFormat=mp4,"
            "FilenameFormat=r6_%H%M%S,StorageID=1");
    ASSERT_TRUE(wait_until([&] { return korrel_->output().find("Rid=6 recording sink starting") != std::string::npos; }));
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(path("/mnt/sd0/rec"), error))
            if (entry.file_size(error) > 100000)
                return true;
        return false;
    }, std::chrono::seconds(60)));
    korrel_->signal(SIGTERM);
    EXPECT_EQ(korrel_->wait_exit(), 0);
    std::string reply = wait_text("MEDIA: RECORDING_RET,Rid=6,");
    ASSERT_NE(reply.find("Return=Success,Report=Stop"), std::string::npos) << reply;
    std::string why;
    std::string file = path("/mnt/sd0/" + item(reply, "MapPath"));
    EXPECT_TRUE(plays(file, &why)) << why;
    long frames = probe_frames(file);
    EXPECT_GT(frames, 30);
    EXPECT_EQ(gstreamer_frames(file), frames) << "GStreamer plays the finished file";
    EXPECT_EQ(tavrind_frames(item(reply, "MapPath")), frames) << "tavrind plays the finished file to its end";
    // A seek to 1 s from the end starts at the key frame there (one every 2 s) or before it.
    double seconds = probe_number(file, "-show_entries format=duration");
    long tail = tavrind_frames(item(reply, "MapPath"), std::to_string(seconds - 1.0));
    EXPECT_GT(tail, 0) << seconds;
    EXPECT_LT(tail, frames) << seconds;
}

TEST_F(KorrelClips, SnapshotsAreOneJpegPerPictureNamedApartByTheCounter)
{
    request("MEDIA: EVENT_OP Eid=9,Mid=1,Media=start,EventName=snap,TriggerType=di");
    std::string reply = wait_text("MEDIA: EVENT_RET,Eid=9,Mid=1,");
    ASSERT_NE(reply.find("Return=Success,FilePath=/tmp/e9_m1,FileFormat=jpg"), std::string::npos) << reply;
    int pictures = 0;
    for (const auto &entry : fs::directory_iterator(path("/tmp/e9_m1"))) {
        ++pictures;
        EXPECT_EQ(entry.path().filename().string().rfind("snap_", 0), 0u);
        std::string why;
        EXPECT_TRUE(plays(entry.path().string(), &why)) << entry.path() << why;
    }
    EXPECT_GE(pictures, 2) << "one picture a second for 2 s";
}

TEST_F(KorrelClips, RequestTablesAnswerWithTheirExactTexts)
{
    struct Case {
        const char *request;
        const char *reply; // "" none
    } cases[] = {
        {"MEDIA: EVENT_OP Eid=11,Mid=0,Media=cancel",
         "MEDIA: EVENT_RET,Eid=11,Mid=0,Return=Fail,Desc=Fail;00013;cancel;an unknown;Eid=11"},
        {"MEDIA: RECORDING_OP Rid=12,UniqueID=x,Media=stop",
         "MEDIA: RECORDING_RET,UniqueID=x,Rid=12,Return=Fail,Desc=Fail;00013;stop;an unknown;Rid=12"},
        {"MEDIA: RECORDING_OP Rid=13,Media=abort",
         "MEDIA: RECORDING_RET,Rid=13,Return=Fail,Desc=Fail;00013;abort;an unknown;Rid=13"},
        {"MEDIA: STREAM_OP fd=5,Media=start",
         "MEDIA: STREAM_RET,fd=5,Return=Fail,Desc=Fial:start for unknown fd=5"},
        {"MEDIA: EVENT_OP Eid=14,Mid=2,Media=start",
         "MEDIA: EVENT_RET,Eid=14,Mid=2,Return=Success,FilePath=/tmp/e14_m2,FileFormat=,FileSize="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        request(c.request);
        std::string head = std::string(c.reply).substr(0, std::string(c.reply).find(",Return"));
        std::string got = wait_text(head + ",");
        EXPECT_EQ(got.substr(0, std::strlen(c.reply)), c.reply);
    }
    EXPECT_EQ(read_file(path("/tmp/e14_m2/syslog")), read_file(path("/var/log/syslog")));

    // MaxFileLength 30 is refused without a reply; no task is made.
    request("MEDIA: RECORDING_OP Rid=15,Media=start,StreamProfile=1,FolderFormat=rec,FileFormat=mp4,"
            "FilenameFormat=r,StorageID=1,MaxFileLength=30");
    EXPECT_TRUE(korrel_->wait_output("max file length should be 60~86400"));
    EXPECT_EQ(request("MEDIA: QUERY"), "MEDIA: QUERY_RET Total=0, Running=0");

    // A second start of the same Eid and Mid while the first runs.
    wait_ring(1.0);
    std::string start = "MEDIA: EVENT_OP Eid=16,Mid=0,Media=start,EventName=e,TriggerType=t";
    request(start);
    request(start);
    EXPECT_EQ(wait_text("Eid=16,Mid=0,Return=Fail"),
              "MEDIA: EVENT_RET,Eid=16,Mid=0,Return=Fail,Reason=AlreadyExist,Desc=Fail;00012;can not create new recording job");
    EXPECT_NE(wait_text("Eid=16,Mid=0,Return=Success"), "");

    // An event that names its own folder and profile (Mid=-1): a clip under the day folder.
    request("MEDIA: EVENT_OP Eid=17,Mid=-1,Media=start,StreamProfile=1,Folder=/mnt/sd0/%F,FileFormat=avi,"
            "FilenameFormat=ev_%H%M%S,PostEventTime=1");
    std::string own = wait_text("MEDIA: EVENT_RET,Eid=17,Mid=-1,");
    ASSERT_NE(own.find("Return=Success,FilePath=//mnt/sd0/"), std::string::npos) << own;
    std::string why;
    EXPECT_TRUE(plays(path(item(own, "FilePath") + "/" + item(own, "FileName")), &why)) << own << why;

    // A stream init is refused (no stream sink) and keeps no descriptor.
    int before = count_open_descriptors(korrel_->pid());
    for (int i = 0; i < 5; ++i)
        request("MEDIA: STREAM_OP Media=init,StreamProfile=1,Name=s");
    EXPECT_TRUE(wait_until([&] { return count_open_descriptors(korrel_->pid()) <= before; }))
        << count_open_descriptors(korrel_->pid()) << " descriptors, " << before << " before";
}

// The MP4 file a recording is writing under `folder`, once some of its frames are on disk.
std::string wait_written(const std::string &folder)
{
    std::string found;
    wait_until([&] {
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(folder, error))
            if (entry.path().extension() == ".mp4" && entry.file_size(error) > 200000)
                found = entry.path().string();
        return !found.empty();
    }, std::chrono::seconds(60));
    return found;
}

// korrel killed in the middle of MP4 recordings, one written in place and one in the
// temporary folder: what is on disk plays up to the kill, and the next start puts the
// file where the recording names it and reports the recording's end. A left-over file of
// the temporary folder that no recording names is still moved aside.
TEST_F(KorrelClips, AKilledRecordingsFilePlaysAndTheNextStartReportsItsEnd)
{
    struct Case {
        const char *name;
        int rid;
        const char *items;   // of the start request
        const char *written; // the folder the file is written in
        const char *head;    // of the report
    } cases[] = {
        {"written in place", 8, "", "/mnt/sd0/rec8", "MEDIA: RECORDING_RET,Rid=8,"},
        {"written in the temporary folder", 9, ",UniqueID=u9,TempFolder=/", "/mnt/sd0/recording/R9",
         "MEDIA: RECORDING_RET,UniqueID=u9,Rid=9,"},
    };
    for (const Case &c : cases) {
        std::string id = std::to_string(c.rid);
        request("MEDIA: RECORDING_OP Rid=" + id + c.items + ",Media=start,StreamProfile=1,FolderFormat=rec" + id +
                ",FileFormat=mp4,FilenameFormat=r" + id + "_%H%M%S,StorageID=1");
    }
    std::vector<std::string> files;
    for (const Case &c : cases) {
        files.push_back(wait_written(path(c.written)));
        ASSERT_NE(files.back(), "") << c.name << ": " << korrel_->output();
    }
    korrel_->signal(SIGKILL);
    korrel_->wait_exit();
    std::vector<long> frames;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        frames.push_back(probe_frames(files[i]));
        EXPECT_GE(frames[i], 30) << "ffprobe decodes what was written before the kill";
        EXPECT_EQ(gstreamer_frames(files[i]), frames[i]) << "GStreamer plays the same frames";
    }
    write_file(path("/mnt/sd0/recording/R77/left.mp4"), "a file of no recording");

    korrel_ = daemon(KORREL_PATH, {}, "korrel2.out", "Korrel is ready");
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        std::string reply = wait_text(c.head);
        ASSERT_NE(reply.find("Return=Fail,Report=Stop,FilePath=/mnt/sd0/rec" + std::to_string(c.rid) + "/r"),
                  std::string::npos) << reply << korrel_->output();
        EXPECT_NE(reply.find(",StorageType=SD,FileSize="), std::string::npos) << reply;
        std::string file = path("/mnt/sd0/" + item(reply, "MapPath"));
        EXPECT_EQ(fs::path(file).filename(), fs::path(files[i]).filename()) << reply;
        ASSERT_TRUE(fs::exists(file)) << reply;
        EXPECT_EQ(item(reply, "FileSize"), std::to_string(fs::file_size(file))) << reply;
        EXPECT_EQ(probe_frames(file), frames[i]);
        std::string why;
        EXPECT_TRUE(plays(file, &why)) << why;
        EXPECT_EQ(tavrind_frames(item(reply, "MapPath")), frames[i]) << "tavrind plays it to its end";
    }
    EXPECT_FALSE(fs::exists(path("/mnt/sd0/recording/R9"))) << "the temporary folder is moved aside";
    std::string moved;
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(path("/mnt/sd0/.temp"), error))
            if (entry.path().filename() == "left.mp4")
                moved = entry.path().string();
        return !moved.empty();
    }));
    EXPECT_NE(moved.find("/R77/left.mp4"), std::string::npos) << moved;
}

// The SD card a 2 MiB tmpfs in korrel's own mount namespace (seen through /proc/<pid>/root).
TEST_F(KorrelClips, AFullCardFailsTheWriteRemovesItsFileAndLaterTasksWork)
{
    if (getuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
    korrel_->signal(SIGTERM);
    ASSERT_EQ(korrel_->wait_exit(), 0);
    korrel_ = daemon("/usr/bin/unshare",
                     {"-m", "sh", "-c", "mount -t tmpfs -o size=2m none \"$0/mnt/sd0\" && exec \"$1\"", root_.path(),
                      KORREL_PATH},
                     "korrel-card.out", "Korrel is ready");
    auto card = [&](const std::string &rel) {
        return "/proc/" + std::to_string(korrel_->pid()) + "/root" + path("/mnt/sd0" + rel);
    };
    auto action = [&](int eid) {
        request("MEDIA: ACTION_OP Socket=/tmp/iaction.sck,Eid=" + std::to_string(eid) +
                ",Mid=0,Aid=1,StorageCount=1,Storage0=1,Path=/a" + std::to_string(eid) + ",Media=Start");
        return wait_text("MEDIA: ACTION_RET Eid=" + std::to_string(eid) + ",", true);
    };
    std::string first = action(20);
    ASSERT_NE(first.find("Return=Success"), std::string::npos) << first;
    // Most of the card is taken by a file of the test's, so that the recording meets the full
    // card after a few seconds instead of a minute. The room left holds three clips like the
    // first, so the later clip still finds room once the recording's broken file is gone.
    const std::string first_clip = card(item(first, "Desc").substr(8));
    struct statvfs card_space {};
    ASSERT_EQ(statvfs(first_clip.c_str(), &card_space), 0) << std::strerror(errno);
    const std::uintmax_t room = 3 * fs::file_size(first_clip) + 64 * 1024;
    const std::uintmax_t available = std::uintmax_t{card_space.f_bavail} * card_space.f_frsize;
    if (available > room)
        write_file(card("/filler"), std::string(available - room, 'f'));

    request("MEDIA: RECORDING_OP Rid=7,Media=start,StreamProfile=1,FolderFormat=rec,FileFormat=mp4,"
            "FilenameFormat=full,StorageID=1");
    std::string reply = wait_text("MEDIA: RECORDING_RET,Rid=7,", false, std::chrono::seconds(120));
    ASSERT_NE(reply.find("Return=Fail,Report=Stop,FilePath="), std::string::npos) << reply;
    EXPECT_NE(korrel_->output().find("Rid=7 recording sink closed"), std::string::npos);
    EXPECT_FALSE(fs::exists(card("/rec/full.mp4"))) << "a file without its end would not play";
    std::string why;
    EXPECT_TRUE(plays(card(item(first, "Desc").substr(8)), &why)) << why;

    std::string later = action(21);
    ASSERT_NE(later.find("Return=Success"), std::string::npos) << later;
    EXPECT_TRUE(plays(card(item(later, "Desc").substr(8)), &why)) << why;
}

} // namespace
