// vexa-recv (the SDK's stream receiver and decoders) against the camera's own tavrind over
// every transport: interleaved TCP, the HTTP tunnel through the web front end, UDP
// unicast and, in a network namespace of its own, source-specific multicast. The received
// video is read by ffmpeg and the SDK's decoded pictures compared with ffmpeg's.
#include "interop_camera.h"
#include "program_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The video the checker wants, by the frames' own time stamps: the tool ends once it has
// that much, however slowly a loaded machine (or Wine) decodes; the wall seconds only bound
// a run that never gets there.
constexpr const char *kVideoSeconds = "3";

bool g_namespace_ready = false;
std::string g_namespace_error;

struct Receive {
    std::vector<std::string> options;
    std::string path;
    std::string size;
};

std::vector<std::string> split_words(const std::string &text)
{
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// Runs the tool (natively, or the .exe under the emulator) and the checker on its output.
void receive_and_check(const interop::Camera &camera, const Receive &r, const std::string &name, bool decode)
{
    std::string out = camera.root() + "/" + name;
    std::filesystem::create_directories(out);
    // VEXA_RECV_COMMAND in the environment: another build of the tool (the .exe under Wine).
    const char *override = std::getenv("VEXA_RECV_COMMAND");
    std::vector<std::string> command = split_words(override != nullptr ? override : VEXA_RECV_COMMAND);
    std::string program = command.front();
    std::vector<std::string> args(command.begin() + 1, command.end());
    args.insert(args.end(), r.options.begin(), r.options.end());
    if (decode)
        args.push_back("--decode");
    for (std::string a : {std::string("127.0.0.1"), std::to_string(camera.rtsp_port()), r.path, out})
        args.push_back(a);
    interop::ClientRun run = camera.run(program, args, std::chrono::seconds(120));
    std::ofstream(out + "/output.txt") << run.output;
    ASSERT_EQ(run.status, 0) << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0)
                             << camera.log_tail();
    std::vector<std::string> check = {RECV_CHECK, out, "--size", r.size, "--min-seconds", kVideoSeconds};
    if (decode)
        check.push_back("--decoded");
    interop::ClientRun checked = camera.run("/usr/bin/python3", check, std::chrono::seconds(300));
    EXPECT_EQ(checked.status, 0) << checked.output;
    std::cout << checked.output;
}

std::vector<std::string> with_seconds(std::vector<std::string> options)
{
    options.insert(options.end(), {"--video-seconds", kVideoSeconds, "--seconds", "60"});
    return options;
}

TEST(RecvInterop, H264OverTcpDecodedLikeFfmpeg)
{
    interop::Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    receive_and_check(camera, {with_seconds({"--transport", "tcp"}), "live2", "640x360"}, "tcp", true);
}

TEST(RecvInterop, H264ThroughTheHttpTunnel)
{
    interop::Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    receive_and_check(camera,
                      {with_seconds({"--transport", "http", "--http-port", std::to_string(camera.web_port())}), "live2",
                       "640x360"},
                      "http", true);
}

TEST(RecvInterop, H264OverUdp)
{
    interop::Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    receive_and_check(camera, {with_seconds({"--transport", "udp"}), "live2", "640x360"}, "udp", true);
}

TEST(RecvInterop, MjpegOverTcpDecodedLikeFfmpeg)
{
    interop::Camera camera("StreamProfile.S2.Codec.MJPEG.Resolution=640x360\n");
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    receive_and_check(camera, {with_seconds({"--transport", "tcp"}), "mjpeg", "640x360"}, "mjpeg", true);
}

TEST(RecvInterop, H264OverSourceSpecificMulticast)
{
    if (!g_namespace_ready)
        GTEST_SKIP() << g_namespace_error;
    int port = interop::free_udp_port_pair();
    interop::Camera camera("Network.Streaming.Multicast.M1.Enabled=yes\n"
                           "Network.Streaming.Multicast.M1.IPAddress=232.0.1.11\n"
                           "Network.Streaming.Multicast.M1.Video.RTP=" +
                           std::to_string(port) + "\nNetwork.Streaming.Multicast.M1.TTL=1\n");
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    receive_and_check(camera, {with_seconds({"--transport", "multicast"}), "live2", "640x360"}, "multicast", false);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Under Wine (8.0) the source-specific join reaches Linux with its fields in Windows'
    // order, so no group datagram is delivered (windows/tools/CMakeLists.txt).
    if (std::getenv("VEXA_RECV_NO_NAMESPACE") != nullptr)
        g_namespace_error = "Wine passes the source-specific multicast join in Windows' field order";
    else
        g_namespace_error = interop::enter_multicast_namespace();
    // Source-specific groups need the camera's datagrams to carry its address, not 0.0.0.0.
    if (g_namespace_error.empty() && std::system("ip route add 232.0.0.0/8 dev lo src 127.0.0.1") != 0)
        g_namespace_error = "cannot route source-specific multicast on the loopback device";
    g_namespace_ready = g_namespace_error.empty();
    return RUN_ALL_TESTS();
}
