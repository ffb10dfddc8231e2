// vexa-record.exe (VexaSDK.dll under Wine) against the camera's own tavrind and web front
// end stand-in, and against GStreamer's RTSP server with mu-law audio: the recordings are
// read by ffprobe and decoded by ffmpeg, the camera's event page starts an event
// recording (also when lighttpd serves the page), talk-back reaches the stand-in as a
// 440 Hz tone, and deleting the handle with every worker busy ends.
#include "event_page_peer.h"
#include "interop_camera.h"
#include "program_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char *kUser = "admin";
constexpr const char *kPassword = "secret";

std::vector<std::string> split_words(const std::string &text)
{
    std::istringstream words(text);
    std::vector<std::string> out;
    for (std::string word; words >> word;)
        out.push_back(word);
    return out;
}

// The tool's command: the .exe under Wine from VEXA_RECORD_COMMAND.
std::vector<std::string> tool_command()
{
    const char *command = std::getenv("VEXA_RECORD_COMMAND");
    return split_words(command != nullptr ? command : "");
}

// Paths as the Windows program sees them (Wine's drive Z: is the root).
std::string windows_path(const std::string &path)
{
    std::string out = "Z:" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}
std::string host_path(std::string path)
{
    if (path.rfind("Z:", 0) == 0)
        path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

struct Finished {
    std::string file;
    int len = -1;
    double wallSeconds = 0;
};

std::vector<Finished> finished_files(const std::string &output)
{
    std::vector<Finished> files;
    std::regex line(R"(record-finish (\S+) len=(-?\d+) start-ms=(\d+) end-ms=(\d+))");
    for (std::sregex_iterator at(output.begin(), output.end(), line), end; at != end; ++at) {
        Finished f;
        f.file = host_path((*at)[1]);
        f.len = std::stoi((*at)[2]);
        f.wallSeconds = (std::stol((*at)[4]) - std::stol((*at)[3])) / 1000.0;
        files.push_back(f);
    }
    return files;
}

// The end of a run's output for a failure message, without the tool's line per received
// video frame.
std::string tail(const std::string &text, std::size_t bytes = 3000)
{
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("video-frame ", 0) != 0)
            kept += line + "\n";
    return kept.substr(kept.size() > bytes ? kept.size() - bytes : 0);
}

void write_users(const interop::Camera &camera)
{
    // "admin:secret" in base64.
    std::ofstream(camera.root() + "/var/auth/secret.passwd") << "1 YWRtaW46c2VjcmV0\n";
}

class RecordInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (tool_command().empty())
            GTEST_SKIP() << "VEXA_RECORD_COMMAND names the Windows tool";
        setenv("VEXASDK_MIC_SOURCE", "sine", 1); // the microphone: a 440 Hz tone
    }

    // The tool's arguments after its program: `options`, then the stream and the run.
    static std::vector<std::string> ToolArgs(const interop::Camera &camera, const std::vector<std::string> &options,
                                             const std::string &path, const std::string &folder, int seconds,
                                             int port = 0)
    {
        std::vector<std::string> command = tool_command();
        std::vector<std::string> args(command.begin() + 1, command.end());
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string &a : {std::string("127.0.0.1"), std::to_string(port ? port : camera.rtsp_port()), path,
                                     windows_path(folder), std::to_string(seconds)})
            args.push_back(a);
        return args;
    }

    interop::ClientRun Run(const interop::Camera &camera, std::vector<std::string> options, const std::string &path,
                           const std::string &folder, int seconds, int port = 0)
    {
        return camera.run(tool_command().front(), ToolArgs(camera, options, path, folder, seconds, port),
                          std::chrono::seconds(seconds + 120));
    }

    void EventRecording(const interop::Camera &camera, int eventPort,
                        const std::function<void(const std::string &)> &sendLine);

    // ffprobe and ffmpeg on each finished file (record_check.py), its video frames against
    // the frames the library received (the tool's "video-frame" lines): judged by what the
    // file holds, not by how far the recording worker was behind the stream when it ended.
    void CheckFiles(const interop::Camera &camera, const std::string &output, const std::vector<std::string> &expect)
    {
        std::vector<Finished> files = finished_files(output);
        ASSERT_FALSE(files.empty()) << tail(output);
        const std::string received = camera.root() + "/received-" + std::to_string(++checked_) + ".txt";
        std::ofstream(received) << output;
        for (const Finished &f : files) {
            std::vector<std::string> check = {RECORD_CHECK, "avi", f.file, "--received", received, "--wall",
                                              std::to_string(f.wallSeconds), "--len", std::to_string(f.len)};
            check.insert(check.end(), expect.begin(), expect.end());
            interop::ClientRun checked = camera.run("/usr/bin/python3", check, std::chrono::seconds(300));
            EXPECT_EQ(checked.status, 0) << checked.output << tail(output);
            std::cout << checked.output;
        }
    }

private:
    int checked_ = 0;
};

TEST_F(RecordInterop, TavrindH264AndMjpegProfiles)
{
    struct Case {
        const char *path;
        std::vector<std::string> expect;
    } cases[] = {
        {"live2", {"--codec", "h264", "--size", "1280x720", "--streams", "1"}},
        {"mjpeg", {"--codec", "mjpeg", "--size", "1280x720", "--streams", "1"}},
    };
    interop::Camera camera(interop::kImages1And2At1280x720);
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string folder = camera.root() + "/rec-" + c.path;
        fs::create_directories(folder);
        interop::ClientRun run = Run(camera, {}, c.path, folder, 12);
        ASSERT_EQ(run.status, 0) << tail(run.output) << camera.log_tail();
        EXPECT_NE(run.output.find("record-status 0"), std::string::npos) // manual
            << tail(run.output) << "\ntavrind:\n"
            << camera.log_tail();
        CheckFiles(camera, run.output, c.expect);
    }
}

TEST_F(RecordInterop, GstreamerH264WithMuLawAudio)
{
    interop::Camera camera; // only for its root and its client runner
    int port = interop::free_tcp_port();
    auto server =
        camera.start("/usr/bin/python3", {GST_RTSP_SERVER, std::to_string(port), "--tone", "mulaw"}, "gst-server.out");
    ASSERT_TRUE(server->wait_output("listening", std::chrono::seconds(60))) << server->output();
    std::string folder = camera.root() + "/rec-gst";
    fs::create_directories(folder);
    interop::ClientRun run = Run(camera, {}, "live", folder, 10, port);
    ASSERT_EQ(run.status, 0) << tail(run.output);
    CheckFiles(camera, run.output,
               {"--codec", "h264", "--size", "640x480", "--streams", "2", "--audio", "pcm_mulaw"});
}

void send_event_line(const interop::Camera &camera, const std::string &line)
{
    std::string path = camera.root() + "/tmp/eventcgi.sck";
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    sendto(sock, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address);
    close(sock);
}

// The event rule (motion 1) turns a trigger line on the camera's event page into an event
// recording of six seconds; the recording, event and talk-back workers are all busy when
// the handle is deleted. `eventPort` serves the event page, `sendLine` writes a trigger line
// to it.
void RecordInterop::EventRecording(const interop::Camera &camera, int eventPort,
                                   const std::function<void(const std::string &)> &sendLine)
{
    std::string folder = camera.root() + "/rec-event";
    fs::create_directories(folder);
    std::vector<std::string> command = tool_command();
    std::vector<std::string> args(command.begin() + 1, command.end());
    for (const std::string &a :
         {std::string("--http-port"), std::to_string(eventPort), std::string("--user"), std::string(kUser),
          std::string("--password"), std::string(kPassword), std::string("--events"), std::string("--talk"),
          std::string("--clock"), std::string("live2"), std::string("127.0.0.1"), std::to_string(camera.rtsp_port()),
          std::string("live2"), windows_path(folder),
          std::string("240")}) // a limit: the tool ends once the event's recording is done
        args.push_back(a);
    auto tool = camera.start(command.front(), args, "vexa-record-events.out");
    ASSERT_TRUE(tool->wait_output("event 0", std::chrono::seconds(90))) << tool->output();
    // The picture flows before the trigger: the event records six seconds from its next key
    // frame. (Beside stress-ng an event's recording once went on and off without finishing
    // a file, the tool not yet listing its frames; a camera that had sent no key frame within
    // the six seconds would do that.)
    ASSERT_TRUE(tool->wait_output(" key=1 ", std::chrono::seconds(120))) << tail(tool->output());
    // A trigger's first line only teaches its state; the second turns motion window 1 on.
    sendLine("M1_0:\\");
    sendLine("M1_0:/");
    // Limits, not paces.
    ASSERT_TRUE(tool->wait_output("event 2 1", std::chrono::seconds(120))) << tail(tool->output());
    ASSERT_TRUE(tool->wait_output("record-status 1", std::chrono::seconds(120))) << tail(tool->output());
    ASSERT_TRUE(tool->wait_output("record-finish", std::chrono::seconds(120))) << tail(tool->output());
    EXPECT_EQ(tool->wait_exit(std::chrono::seconds(240)), 0) << tail(tool->output());
    std::string output = tool->output();
    // Back to "not recording" once the event's six seconds have passed.
    std::size_t event = output.find("record-status 1");
    EXPECT_NE(output.find("record-status 3", event), std::string::npos) << tail(output);
    // VexaSDK_Delete with every worker busy, told in frames of live2 that a second handle
    // received meanwhile (25 a second): at most twelve seconds of the stream.
    std::smatch took;
    ASSERT_TRUE(std::regex_search(output, took,
                                  std::regex(R"(deleted after \d+ ms and (\d+) frames of the clock \((\d+) before, (\w+) after\))")))
        << tail(output);
    std::printf("%s\n", took[0].str().c_str());
    EXPECT_GT(std::stol(took[2]), 0) << "the clock ran before the delete";
    EXPECT_EQ(took[3], "more") << "the clock went on after the delete";
    EXPECT_LE(std::stol(took[1]), 12 * 25) << "VexaSDK_Delete with every worker busy";
    CheckFiles(camera, output, {"--codec", "h264", "--size", "1280x720", "--streams", "1"});
}

TEST_F(RecordInterop, MotionTriggerStartsAnEventRecordingAndDeleteEnds)
{
    interop::Camera camera(interop::kImages1And2At1280x720);
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    write_users(camera);
    EventRecording(camera, camera.web_port(), [&](const std::string &line) { send_event_line(camera, line + "\n"); });
}

// The same with the event page served by lighttpd (mod_auth Digest, the page streamed by a
// CGI) while tavrind sends the picture: talk-back has no page there and keeps retrying.
TEST_F(RecordInterop, MotionTriggerThroughLighttpdStartsAnEventRecording)
{
    interop::Camera camera(interop::kImages1And2At1280x720);
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    EventPagePeer lighttpd(std::string("/usr/bin/python3 ") + LIGHTTPD_EVENT_PEER + " camera " + kUser + " " + kPassword);
    ASSERT_TRUE(lighttpd.Ready());
    EventRecording(camera, lighttpd.port, [&](const std::string &line) { ASSERT_TRUE(lighttpd.Write(line)); });
}

// Talk-back with the sine source, the stand-in announcing A-law, mu-law and PCM in turn:
// each stored WAV holds the 440 Hz tone.
TEST_F(RecordInterop, TalkBackReachesTheCameraInEveryCodec)
{
    interop::Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    write_users(camera);
    std::string conf = camera.root() + "/etc/device.conf";
    std::string config;
    {
        std::ifstream in(conf);
        config.assign(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path talkback = camera.root() + "/var/talkback";
    std::set<fs::path> earlier; // the files of the rounds before
    for (const char *codec : {"alaw", "ulaw", "PCM"}) {
        SCOPED_TRACE(codec);
        std::ofstream(conf) << std::regex_replace(config, std::regex("AudioOutput\\.A0\\.Codec\\.Type=\\w+"),
                                                  std::string("AudioOutput.A0.Codec.Type=") + codec);
        std::string folder = camera.root() + "/rec-talk-" + codec;
        fs::create_directories(folder);
        // The tool talks until the stand-in holds two seconds of it in a file of this round
        // (its 120 s are a limit): on a loaded machine the library's connection and
        // microphone had once sent nothing within a fixed eight seconds.
        const std::string enough = camera.root() + "/talk-" + codec + ".enough";
        auto tool = camera.start(tool_command().front(),
                                 ToolArgs(camera,
                                          {"--http-port", std::to_string(camera.web_port()), "--user", kUser,
                                           "--password", kPassword, "--talk", "--until-file", windows_path(enough)},
                                          "live2", folder, 120),
                                 std::string("vexa-record-talk-") + codec + ".out");
        constexpr std::uintmax_t kTwoSeconds = 44 + 2 * 8000 * 2; // the WAV header and 16-bit samples
        fs::path talked;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
             talked.empty() && std::chrono::steady_clock::now() < deadline; usleep(100 * 1000)) {
            std::error_code absent;
            for (const auto &entry : fs::directory_iterator(talkback, absent))
                if (!earlier.contains(entry.path().filename()) && entry.file_size(absent) >= kTwoSeconds)
                    talked = entry.path();
        }
        std::ofstream(enough).flush();
        EXPECT_FALSE(talked.empty()) << "the stand-in got less than two seconds of talk-back";
        ASSERT_EQ(tool->wait_exit(std::chrono::seconds(150)), 0) << tail(tool->output());
        ASSERT_FALSE(talked.empty());
        // The stand-in completes the file when the connection ends.
        const std::string done = "/talkback/" + talked.filename().string() + " (" + codec + ",";
        std::string log;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             (log = camera.web_log()).find(done) == std::string::npos && std::chrono::steady_clock::now() < deadline;)
            usleep(100 * 1000);
        ASSERT_NE(log.find(done), std::string::npos) << tail(log) << tail(tool->output());
        interop::ClientRun checked =
            camera.run("/usr/bin/python3", {RECORD_CHECK, "wav", talked.string(), "--hz", "440"}, std::chrono::seconds(60));
        EXPECT_EQ(checked.status, 0) << checked.output;
        std::cout << checked.output;
        std::error_code absent;
        for (const auto &entry : fs::directory_iterator(talkback, absent))
            earlier.insert(entry.path().filename());
    }
}

} // namespace
