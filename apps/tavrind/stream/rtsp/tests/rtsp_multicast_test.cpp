// Multicast live view: each test process runs in a network namespace of its own, whose
// loopback device carries multicast (a route for 224.0.0.0/4), so that the camera and its
// clients meet on a group without touching the host's network. Needs root; skipped
// otherwise.
#include "interop_camera.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace interop;

namespace {

bool g_namespace_ready = false;
std::string g_namespace_error;

constexpr const char *kGroup = "239.0.0.11";

// live2 (profile 1) multicast on, mjpeg (profile 2) off.
std::string multicast_config(int port)
{
    return "Network.Streaming.Multicast.M1.Enabled=yes\n"
           "Network.Streaming.Multicast.M1.IPAddress=" +
           std::string(kGroup) + "\nNetwork.Streaming.Multicast.M1.Video.RTP=" + std::to_string(port) +
           "\nNetwork.Streaming.Multicast.M1.TTL=1\n"
           "Network.Streaming.Multicast.M2.Enabled=no\n";
}

class Multicast : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_namespace_ready)
            GTEST_SKIP() << g_namespace_error;
        port_ = free_udp_port_pair();
        camera_ = std::make_unique<Camera>(multicast_config(port_));
        ASSERT_TRUE(camera_->started()) << camera_->log();
    }
    int port_ = 0;
    std::unique_ptr<Camera> camera_;
};

// A bare RTSP connection for the steps that the clients do not show one by one.
class RtspConnection {
public:
    explicit RtspConnection(const std::string &url) : url_(url)
    {
        int port = std::atoi(url.c_str() + url.rfind(':') + 1);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RtspConnection() { drop(); }
    void drop()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    // Sends a request and returns the reply head (and body).
    std::string request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" +
                           (session_.empty() ? "" : "Session: " + session_ + "\r\n") + headers + "\r\n";
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        char buf[4096];
        testing_support::wait_until([&] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    reply.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t end = reply.find("\r\n\r\n");
            if (end == std::string::npos)
                return false;
            std::size_t length = reply.find("Content-Length: ");
            return length == std::string::npos || reply.size() >= end + 4 + std::atoi(reply.c_str() + length + 16);
        });
        std::size_t at = reply.find("Session: ");
        if (at != std::string::npos && session_.empty())
            session_ = reply.substr(at + 9, reply.find_first_of(";\r", at) - at - 9);
        return reply;
    }
    static int status(const std::string &reply) { return reply.size() > 9 ? std::atoi(reply.c_str() + 9) : -1; }

    // DESCRIBE and a multicast SETUP of the video track; the SETUP's status.
    int setup_multicast()
    {
        request("DESCRIBE", url_, "Accept: application/sdp\r\n");
        return status(request("SETUP", url_ + "/trackID=0", "Transport: RTP/AVP;multicast\r\n"));
    }

    bool connected_ = false;

private:
    std::string url_;
    int fd_ = -1;
    int cseq_ = 0;
    std::string session_;
};

// A member of the group on its RTP port, counting what arrives.
class GroupMember {
public:
    explicit GroupMember(int port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, kGroup, &address.sin_addr);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
        ip_mreq membership{};
        inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership), 0)
            << std::strerror(errno);
    }
    ~GroupMember() { close(fd_); }

    // Datagrams that arrive within the time.
    int received(int ms)
    {
        int count = 0;
        char buf[2048];
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0)
                ++count;
        }
        return count;
    }

private:
    int fd_ = -1;
};

TEST_F(Multicast, FfmpegDecodesTheGroup)
{
    ClientRun run = camera_->run("ffmpeg", ffmpeg_args(camera_->url("live2"), "udp_multicast", 3));
    EXPECT_TRUE(ffmpeg_decoded(run, 5)) << "\ntavrind:\n" << camera_->log_tail();
}

TEST_F(Multicast, GstreamerDecodesTheGroup)
{
    if (!program_exists("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps)";
    ClientRun run = camera_->run("gst-launch-1.0", {"-e", "-v", "rtspsrc", "location=" + camera_->url("live2"),
                                                    "protocols=udp-mcast", "!", "rtph264depay", "!", "avdec_h264", "!",
                                                    "fakesink", "silent=false", "num-buffers=30"});
    EXPECT_TRUE(gst_played(run, 30)) << "\ntavrind:\n" << camera_->log_tail();
}

TEST_F(Multicast, ProfileWithMulticastOffRefusesTheTransport)
{
    RtspConnection rtsp(camera_->url("mjpeg"));
    ASSERT_TRUE(rtsp.connected_);
    EXPECT_EQ(rtsp.setup_multicast(), 461);
    ClientRun run = camera_->run("ffmpeg", ffmpeg_args(camera_->url("mjpeg"), "udp_multicast", 2));
    EXPECT_EQ(framecrc_frames(run.output), 0) << run.output;
    EXPECT_NE(run.output.find("461"), std::string::npos) << run.output;
}

// The group belongs to the profile: its first viewer (whose sessions feed it) leaving,
// by TEARDOWN or by closing its connection, does not end it while another watches; it
// ends with its last viewer, however many PLAYs the viewers sent.
TEST_F(Multicast, GroupOutlivesItsFirstViewerAndEndsWithItsLast)
{
    GroupMember member(port_);
    std::string url = camera_->url("live2");
    for (bool teardown : {true, false}) {
        SCOPED_TRACE(teardown ? "first viewer sends TEARDOWN" : "first viewer's connection closes");
        RtspConnection first(url), second(url);
        ASSERT_EQ(first.setup_multicast(), 200);
        ASSERT_EQ(RtspConnection::status(first.request("PLAY", url)), 200);
        ASSERT_EQ(RtspConnection::status(first.request("PLAY", url)), 200); // once more
        ASSERT_EQ(second.setup_multicast(), 200);
        ASSERT_EQ(RtspConnection::status(second.request("PLAY", url)), 200);
        ASSERT_TRUE(testing_support::wait_until([&] { return member.received(200) > 0; })) << camera_->log();

        if (teardown)
            ASSERT_EQ(RtspConnection::status(first.request("TEARDOWN", url)), 200);
        else
            first.drop();
        member.received(500); // what was on its way
        int after = 0;
        EXPECT_TRUE(testing_support::wait_until([&] { return (after += member.received(200)) > 10; }))
            << "the group goes on for the second viewer: " << after << " datagrams";

        ASSERT_EQ(RtspConnection::status(second.request("TEARDOWN", url)), 200);
        // A frame the sender was cutting may still go out, however late a loaded machine lets
        // it run; a group that goes on is never quiet for a second.
        EXPECT_TRUE(testing_support::wait_until([&] { return member.received(1000) == 0; }, std::chrono::seconds(60)))
            << "the group ends with its last viewer";
        EXPECT_EQ(member.received(1500), 0) << "the group ends with its last viewer";
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_namespace_error = enter_multicast_namespace();
    g_namespace_ready = g_namespace_error.empty();
    return RUN_ALL_TESTS();
}
