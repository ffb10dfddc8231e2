// The camera's live view with the clients people use: ffmpeg, GStreamer and VLC play the
// demo profiles from the real tavrind over RTP on UDP, interleaved TCP and RTSP tunnelled
// in HTTP, with and without authentication, and tshark checks the RTP and RTCP on the
// wire. Each test runs its own camera on free ports under its own root.
#include "interop_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace interop;
using testing_support::write_file;

namespace {

constexpr int kSeconds = 3; // of video each client decodes
constexpr int kGstPictures = 30; // GStreamer decodes this many pictures, then ends

struct Stream {
    const char *name; // access name in the demo configuration
    const char *depay;
    const char *decoder;
};
const Stream kH264{"live2", "rtph264depay", "avdec_h264"};
const Stream kMjpeg{"mjpeg", "rtpjpegdepay", "jpegdec"};

std::vector<std::string> gst_args(const std::string &url, const std::string &protocols, const Stream &stream,
                                  const std::vector<std::string> &source_extra = {})
{
    std::vector<std::string> args = {"-e", "-v", "rtspsrc", "location=" + url, "protocols=" + protocols,
                                     "latency=200"};
    args.insert(args.end(), source_extra.begin(), source_extra.end());
    for (const char *element : {"!", stream.depay, "!", stream.decoder, "!", "fakesink", "silent=false"})
        args.emplace_back(element);
    args.push_back("num-buffers=" + std::to_string(kGstPictures));
    return args;
}

struct FfmpegCase {
    const char *transport;
    const char *name;
    bool tunnel;
};

void PrintTo(const FfmpegCase &c, std::ostream *out) { *out << c.transport << " " << c.name; }

class FfmpegPlays : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FfmpegPlays, DecodesWithoutErrors)
{
    const FfmpegCase &c = GetParam();
    Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log();
    std::string url = c.tunnel ? camera.tunnel_url(c.name) : camera.url(c.name);
    ClientRun run = camera.run("ffmpeg", ffmpeg_args(url, c.transport, kSeconds));
    EXPECT_TRUE(ffmpeg_decoded(run, 2)) << "\ntavrind:\n" << camera.log_tail();
}

INSTANTIATE_TEST_SUITE_P(Transports, FfmpegPlays,
                         ::testing::Values(FfmpegCase{"udp", "live2", false}, FfmpegCase{"tcp", "live2", false},
                                           FfmpegCase{"http", "live2", true}, FfmpegCase{"udp", "mjpeg", false},
                                           FfmpegCase{"tcp", "mjpeg", false}, FfmpegCase{"http", "mjpeg", true},
                                           FfmpegCase{"tcp", "live1", false}),
                         [](const auto &info) { return std::string(info.param.transport) + "_" + info.param.name; });

struct GstCase {
    const char *protocols;
    const Stream *stream;
};

void PrintTo(const GstCase &c, std::ostream *out) { *out << c.protocols << " " << c.stream->name; }

class GstreamerPlays : public ::testing::TestWithParam<GstCase> {};

TEST_P(GstreamerPlays, DecodesToTheEnd)
{
    if (!program_exists("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps)";
    const GstCase &c = GetParam();
    Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log();
    ClientRun run = camera.run("gst-launch-1.0", gst_args(camera.url(c.stream->name), c.protocols, *c.stream));
    EXPECT_TRUE(gst_played(run, kGstPictures)) << "\ntavrind:\n" << camera.log_tail();
    for (const char *failure : {"bye bye cause Send fail", "bye bye cause parsing"})
        EXPECT_EQ(camera.log().find(failure), std::string::npos) << "the server dropped the client:\n"
                                                                  << camera.log_tail();
}

INSTANTIATE_TEST_SUITE_P(Protocols, GstreamerPlays,
                         ::testing::Values(GstCase{"udp", &kH264}, GstCase{"tcp", &kH264}, GstCase{"udp", &kMjpeg},
                                           GstCase{"tcp", &kMjpeg}),
                         [](const auto &info) {
                             return std::string(info.param.protocols) + "_" + info.param.stream->name;
                         });

// VLC announces itself as "LibVLC/..."; its clients get the parameter sets in band with
// every key frame. A decoder that sends that User-Agent still decodes every frame.
TEST(VlcClient, ItsUserAgentGetsParameterSetsInBandAndDecodes)
{
    Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log();
    for (const char *transport : {"udp", "tcp"}) {
        ClientRun run = camera.run(
            "ffmpeg", ffmpeg_args(camera.url("live2"), transport, kSeconds,
                                  {"-user_agent", "LibVLC/3.0.18 (LIVE555 Streaming Media v2016.11.28)"}));
        EXPECT_TRUE(ffmpeg_decoded(run, 5)) << transport;
    }
    EXPECT_NE(camera.log().find("noskip sps/pps header for I frame"), std::string::npos);
}

// VLC itself. Its RTSP client is the LIVE555 module; a VLC built without it (Debian's own
// packages) cannot open rtsp:// at all, and VLC refuses to run as root.
TEST(VlcClient, CvlcRecordsTheLiveStream)
{
    if (!program_exists("cvlc"))
        GTEST_SKIP() << "cvlc is not installed (scripts/install-deps)";
    Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log();
    std::vector<std::string> prefix;
    if (geteuid() == 0)
        prefix = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "cvlc"};
    std::string runner = geteuid() == 0 ? "setpriv" : "cvlc";
    std::vector<std::string> list = prefix;
    list.insert(list.end(), {"--list"});
    ClientRun modules = camera.run(runner, list);
    if (modules.output.find("live555") == std::string::npos)
        GTEST_SKIP() << "this VLC has no RTSP client (its live555 module is missing)";

    std::string out = "/tmp/vlc." + std::to_string(getpid()) + ".ts";
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"-I", "dummy", "--no-audio", camera.url("live2"), "--run-time=4",
                             "--sout=#std{access=file,mux=ts,dst=" + out + "}", "vlc://quit"});
    // What VLC wrote is judged, not how it quit.
    ClientRun run = camera.run(runner, args);
    ClientRun probe = camera.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-i", out, "-f",
                                            "framecrc", "-"});
    unlink(out.c_str());
    EXPECT_GT(framecrc_frames(probe.output), 5) << probe.output.substr(0, 2000) << "\nVLC:\n" << run.output.substr(0, 2000);
}

// A camera whose profiles ask for Basic authentication, with one account.
class Authenticated : public ::testing::Test {
protected:
    void SetUp() override
    {
        // admin:secret, as the web configuration writes it
        write_file(camera_.root() + "/var/auth/secret.passwd", "admin YWRtaW46c2VjcmV0\n");
        ASSERT_TRUE(camera_.started()) << camera_.log();
    }
    Camera camera_{"Network.Streaming.Authentication=on"};
};

TEST_F(Authenticated, EachClientPlaysWithCredentialsAndGets401Without)
{
    struct {
        const char *name;
        std::string credentials;
        bool plays;
    } cases[] = {
        {"right credentials", "admin:secret", true},
        {"no credentials", "", false},
        {"wrong password", "admin:guess", false},
    };
    for (const auto &c : cases) {
        ClientRun ffmpeg = camera_.run("ffmpeg", ffmpeg_args(camera_.url("live2", c.credentials), "tcp", kSeconds));
        if (c.plays) {
            EXPECT_TRUE(ffmpeg_decoded(ffmpeg, 5)) << c.name;
        } else {
            EXPECT_EQ(framecrc_frames(ffmpeg.output), 0) << c.name;
            EXPECT_NE(ffmpeg.output.find("401"), std::string::npos) << c.name << ": " << ffmpeg.output;
        }
        if (!program_exists("gst-launch-1.0"))
            continue;
        ClientRun gst = camera_.run("gst-launch-1.0", gst_args(camera_.url("mjpeg", c.credentials), "tcp", kMjpeg));
        if (c.plays) {
            EXPECT_TRUE(gst_played(gst, kGstPictures)) << c.name;
        } else {
            EXPECT_EQ(gst_sink_buffers(gst.output), 0) << c.name;
            EXPECT_FALSE(played_to_the_end(gst)) << c.name << ": " << gst.output.substr(0, 3000);
            EXPECT_NE(gst.output.find("Unauthorized"), std::string::npos) << c.name << ": " << gst.output;
        }
    }
}

TEST_F(Authenticated, ADescriptionNeedsTheLoginOfTheProfileItDescribes)
{
    // Whatever the URL adds to the profile's name (a query after '?' or '&'), and wherever
    // the connection was routed, describing a protected profile needs its login.
    for (const char *suffix : {"", "?codec=h264", "&x"}) {
        SCOPED_TRACE(suffix);
        int fd = testing_support::connect_tcp(camera_.rtsp_port());
        ASSERT_GE(fd, 0);
        std::string request = "DESCRIBE " + camera_.url("live2") + suffix + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        EXPECT_TRUE(testing_support::receive_until(fd, reply, "\r\n\r\n")) << reply;
        EXPECT_EQ(reply.rfind("RTSP/1.0 401 Unauthorized\r\n", 0), 0u) << reply;
        close(fd);
    }
}

// One captured packet: time, and the RTP or RTCP fields tshark decoded.
struct Captured {
    double time;
    long sequence = -1;
    unsigned long timestamp = 0;
    int marker = 0;
    int rtcp_type = -1;
};

// Packets toward the client's RTP port `port` and RTCP port `port` + 1.
std::vector<Captured> parse_capture(const std::string &text, int port)
{
    std::vector<Captured> out;
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|'))
            f.push_back(field);
        f.resize(6); // tshark leaves out the empty fields at the end of a line
        if (f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0])))
            continue;
        if (std::atoi(f[5].c_str()) != port && std::atoi(f[5].c_str()) != port + 1)
            continue; // the client's own packets toward the camera
        Captured c{std::atof(f[0].c_str())};
        if (!f[1].empty()) {
            c.sequence = std::atol(f[1].c_str());
            c.timestamp = std::strtoul(f[2].c_str(), nullptr, 10);
            c.marker = f[3] == "1" || f[3] == "True" ? 1 : 0;
        }
        if (!f[4].empty())
            c.rtcp_type = std::atoi(f[4].c_str()); // the first packet of a compound one
        out.push_back(c);
    }
    return out;
}

TEST(Wire, TsharkSeesWellFormedRtpAndSenderReportsFiveSecondsApart)
{
    if (!program_exists("tshark"))
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on the loopback device needs root";
    Camera camera;
    ASSERT_TRUE(camera.started()) << camera.log();
    int port = free_udp_port_pair();
    ASSERT_GT(port, 0);
    std::string p = std::to_string(port);
    std::string rtcp_port = std::to_string(port + 1);
    auto tshark = camera.start("tshark", {"-i", "lo", "-l", "-n", "-f", "udp portrange " + p + "-" + std::to_string(port + 3),
                                          "-a", "duration:120", "-d", "udp.port==" + p + ",rtp", "-d",
                                          "udp.port==" + rtcp_port + ",rtcp", "-T", "fields", "-E", "separator=|", "-e",
                                          "frame.time_epoch", "-e", "rtp.seq", "-e", "rtp.timestamp", "-e",
                                          "rtp.marker", "-e", "rtcp.pt", "-e", "udp.dstport"},
                               "tshark.out");
    ASSERT_TRUE(tshark->wait_output("Capturing on")) << tshark->output();
    ClientRun ffmpeg = camera.run("ffmpeg", ffmpeg_args(camera.url("live2"), "udp", 11,
                                                        {"-min_port", p, "-max_port", rtcp_port}));
    // What tshark saw tells a camera that sent nothing from a client that took nothing.
    ASSERT_TRUE(ffmpeg_decoded(ffmpeg, 5)) << "status " << ffmpeg.status << "\ntavrind:\n"
                                           << camera.log_tail() << "\ntshark:\n"
                                           << tshark->output().substr(0, 3000);
    // The capture ends once the client has played (its own limit only bounds a stuck run).
    // tshark prints the packets in order but can lag behind on a loaded machine, and an
    // interrupt drops what it has not printed: a last datagram of the test's own to a
    // captured port shows when every packet before it is out.
    const std::string last_port = std::to_string(port + 2);
    {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port + 2));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sendto(sock, "end", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
        close(sock);
    }
    EXPECT_TRUE(tshark->wait_output("|" + last_port + "\n", std::chrono::seconds(120))) << "tshark printed all";
    tshark->signal(SIGINT);
    tshark->wait_exit(std::chrono::seconds(60));

    std::vector<Captured> packets = parse_capture(tshark->output(), port);
    std::vector<Captured> rtp;
    std::vector<double> reports;
    for (const Captured &c : packets) {
        if (c.sequence >= 0)
            rtp.push_back(c);
        else if (c.rtcp_type == 200)
            reports.push_back(c.time);
    }
    ASSERT_GT(rtp.size(), 100u) << tshark->output().substr(0, 3000);
    int markers = 0;
    for (std::size_t i = 1; i < rtp.size(); ++i) {
        EXPECT_EQ((rtp[i - 1].sequence + 1) % 65536, rtp[i].sequence) << "sequence gap at packet " << i;
        if (rtp[i].timestamp != rtp[i - 1].timestamp) {
            EXPECT_EQ(rtp[i - 1].marker, 1) << "a frame's last packet carries the marker (packet " << i - 1 << ")";
        }
        markers += rtp[i].marker;
    }
    EXPECT_GT(markers, 20);
    double seconds = rtp.back().time - rtp.front().time;
    double ticks = static_cast<double>(static_cast<uint32_t>(rtp.back().timestamp - rtp.front().timestamp));
    ASSERT_GT(seconds, 4.0);
    EXPECT_NEAR(ticks / seconds, 90000.0, 90000.0 * 0.15) << "RTP time stamps run at 90 kHz";
    ASSERT_GE(reports.size(), 2u) << "sender reports in " << seconds << " s of video";
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i] - reports[i - 1], 4.98) << "sender reports at least 5 s apart";
}

} // namespace
