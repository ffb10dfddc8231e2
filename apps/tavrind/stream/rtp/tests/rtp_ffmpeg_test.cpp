// Interoperability of the packetisers and the description with a real receiver: ffmpeg
// reads our SDP text, receives our RTP on loopback and must decode every frame without
// an error (-xerror).
#include "coded_frames.h"
#include "protocol_rtsp.h"
#include "rtp_h264.h"
#include "rtp_jpeg.h"
#include "rtp_test_util.h"
#include "rtsp_sdp.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace rtp_test;

extern char **environ;

namespace {

// Starts a process with its output (and errors) in `output_file`; its pid, -1 when it cannot start.
int spawn(const std::vector<std::string> &argv, const std::string &output_file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool have_ffmpeg() { return system("ffmpeg -hide_banner -version > /dev/null 2>&1") == 0; }

// The bytes waiting in the receive queue of the UDP socket bound to the port (any address)
// on this host; nothing when no socket is bound to it.
std::optional<unsigned long> udp_receive_queue(int port)
{
    std::ifstream f("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    while (std::getline(f, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue ...", local "0100007F:1F90".
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        words >> slot >> local >> remote >> state >> queues;
        if ((local + " ").find(hex) != std::string::npos) {
            auto colon = queues.find(':');
            return colon == std::string::npos ? 0 : std::strtoul(queues.c_str() + colon + 1, nullptr, 16);
        }
    }
    return std::nullopt;
}

bool udp_port_bound(int port) { return udp_receive_queue(port).has_value(); }

// Our description of the client's track, with the receiver's port in its media line.
std::string sdp_for(TestClient &c, int port)
{
    c.client.trackCount = 1;
    c.client.tracks[0] = c.video;
    char text[kSdpMaxLength];
    int length = Rtsp_Describe_Sdp(&c.client, text, sizeof text);
    if (length <= 0)
        return {};
    std::string sdp(text, static_cast<size_t>(length));
    auto at = sdp.find("m=video 0 ");
    if (at != std::string::npos)
        sdp.replace(at, 10, "m=video " + std::to_string(port) + " ");
    return sdp;
}

// What ffmpeg decoded and complained about; how it ended is not judged.
struct FfmpegRun {
    std::string log; // its complaints ("-loglevel error")
    int frames = 0;
};

// Runs ffmpeg on the SDP file while `frames` are sent at 30 frames a second.
FfmpegRun receive_with_ffmpeg(TestClient &c, const std::string &sdp, const std::vector<std::vector<uint8_t>> &frames,
                              int port, int want)
{
    testing_support::TempDir dir;
    std::string sdp_file = dir.file("/live.sdp"), md5 = dir.file("/frames.md5"), log = dir.file("/ffmpeg.log");
    testing_support::write_file(sdp_file, sdp);
    FfmpegRun run;
    int pid = spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-xerror", "-protocol_whitelist",
                     "file,udp,rtp", "-i", sdp_file, "-frames:v", std::to_string(want), "-f", "framemd5", md5},
                    log);
    if (pid <= 0)
        return run;
    bool bound = testing_support::wait_until([&] { return udp_port_bound(port); });
    int status = 0;
    bool exited = false;
    for (size_t i = 0; bound && i < frames.size() * 3 && !exited; ++i) {
        const auto &frame = frames[i % frames.size()];
        uint64_t us = i * 33333;
        c.send(0, frame, static_cast<uint32_t>(100 + us / 1000000), static_cast<uint32_t>(us % 1000000));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        // The next frame once ffmpeg has taken this one from its socket: on a loaded
        // machine a receiver that is not scheduled for a while lost packets from its full
        // socket buffer, the machine's doing and not the packetiser's.
        testing_support::wait_until([&] { return udp_receive_queue(port).value_or(0) == 0; },
                                    std::chrono::seconds(20), std::chrono::milliseconds(1));
        exited = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!exited) {
        testing_support::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    run.log = testing_support::read_file(log);
    std::istringstream lines(testing_support::read_file(md5));
    std::string line;
    while (std::getline(lines, line))
        run.frames += !line.empty() && line[0] != '#';
    return run;
}

class FfmpegReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ffmpeg())
            GTEST_SKIP() << "ffmpeg is not installed";
        c.info.rtpPortStart = 45000 + (getpid() % 300) * 20;
        c.info.rtpPortEnd = c.info.rtpPortStart + 998;
        c.client.peer.sin_family = AF_INET;
        c.client.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        c.client.profile = &profile;
        // The receiver's port: a free even port that ffmpeg binds with the next one.
        UdpPair probe;
        port = probe.rtpPort();
    }
    void open_session()
    {
        sockaddr_in destination = c.client.peer;
        destination.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), 0);
        c.priv.sessions[0].ssrc = 0x1234;
    }
    TestClient c;
    StreamProfile profile{};
    int port = 0;
};

TEST_F(FfmpegReceiver, DecodesH264WithParameterSetsFromTheDescription)
{
    auto frames = encode_h264(640, 360, 30, 15, 2500);
    ASSERT_EQ(frames.size(), 30u);
    // The codec-configuration reply of the live source: the first frame's SPS and PPS.
    int slice = skip_non_frame_header(0, frames[0].data(), static_cast<int>(frames[0].size()));
    ASSERT_GT(slice, 0);
    char *reply = c.video.codecReply;
    int pos = 0;
    for (int i = 0; i < 2; ++i) {
        int start = h264_get_nal_start(frames[0].data() + pos, slice - pos, 0) + pos + 4;
        int next = h264_get_nal_start(frames[0].data() + start, slice - start, 0);
        int end = next < 0 ? slice : start + next;
        uint32_t length = static_cast<uint32_t>(end - start);
        int at = i == 0 ? 0 : 4 + static_cast<int>(reinterpret_cast<uint32_t &>(reply[0]));
        std::memcpy(reply + at, &length, 4);
        std::memcpy(reply + at + 4, frames[0].data() + start, length);
        pos = end;
    }
    c.client.skipParameterSets = 1; // the parameter sets travel only in the description
    std::string sdp = sdp_for(c, port);
    ASSERT_NE(sdp.find("sprop-parameter-sets="), std::string::npos) << sdp;
    open_session();
    FfmpegRun run = receive_with_ffmpeg(c, sdp, frames, port, 45);
    EXPECT_EQ(run.log, "") << sdp;
    EXPECT_EQ(run.frames, 45) << run.log;
}

TEST_F(FfmpegReceiver, DecodesMotionJpegWithTablesInBand)
{
    c.video.codecId = CODEC_ID_JPEG;
    c.video.width = 640;
    c.video.height = 480;
    c.video.fps = 30;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 10; ++i)
        frames.push_back(encode_jpeg_picture(640, 480, i, 80));
    std::string sdp = sdp_for(c, port);
    ASSERT_NE(sdp.find("RTP/AVP 26"), std::string::npos) << sdp;
    open_session();
    c.priv.sessions[0].maxPayload -= kRtpJpegHeaderSize; // as SETUP leaves it for JPEG over UDP
    c.priv.sessions[0].payloadType = 26;
    FfmpegRun run = receive_with_ffmpeg(c, sdp, frames, port, 20);
    EXPECT_EQ(run.log, "") << sdp;
    EXPECT_EQ(run.frames, 20) << run.log;
}

} // namespace
