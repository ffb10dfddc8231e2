// The profile threads end to end with the real tavrind: its stream server takes live
// video from its own video command socket, the event daemon and web front end stand-ins
// run as processes, and the clients are HTTP push clients (curl-like raw sockets).
#include "daemon_process.h"
#include "interop_camera.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

int count_fds(pid_t pid) { return count_open_descriptors(pid); }

// Bytes that arrive on the connection within the wait (at least `want`), or fewer.
std::string receive(int fd, std::size_t want, int timeout_ms = 20000)
{
    std::string got;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::size_t occurrences(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

class LiveProfiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera_ = std::make_unique<interop::Camera>("", 2);
        ASSERT_TRUE(camera_->started()) << camera_->log_tail();
        tavrind_ = &camera_->tavrind();
        port_ = camera_->rtsp_port();
        fds_idle_ = count_fds(tavrind_->pid());
    }
    void TearDown() override { EXPECT_EQ(camera_->stop(), 0) << camera_->log_tail(); }

    int push_client(int port, const std::string &path)
    {
        int fd = connect_tcp(port);
        std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
        if (fd >= 0)
            send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        return fd;
    }
    std::string events() const { return read_file(root() + "/var/log/event.log"); }
    // Video commands that the stream server's live source sent (one per profile start).
    std::size_t video_commands() const { return occurrences(tavrind_->output(), "GetVideoCommand - VCommand:"); }
    void expect_no_leak()
    {
        EXPECT_TRUE(wait_until([&] { return count_fds(tavrind_->pid()) == fds_idle_; }))
            << "descriptors idle " << fds_idle_ << ", now " << count_fds(tavrind_->pid());
    }

    std::string root() const { return camera_->root(); }
    // Stops the camera and starts a fresh one (another root, other ports).
    void restart_camera(const std::string &extra_config = "", int debug_level = 2)
    {
        ASSERT_EQ(camera_->stop(), 0) << camera_->log_tail();
        camera_ = std::make_unique<interop::Camera>(extra_config, debug_level);
        ASSERT_TRUE(camera_->started()) << camera_->log_tail();
        tavrind_ = &camera_->tavrind();
        port_ = camera_->rtsp_port();
    }

    std::unique_ptr<interop::Camera> camera_;
    DaemonProcess *tavrind_ = nullptr;
    int port_ = 0, fds_idle_ = 0;
};

TEST_F(LiveProfiles, TwoClientsOneVideoConnectionStartAndStopEvents)
{
    int a = push_client(port_, "/stream?uri=live1");
    int b = push_client(port_, "/stream?uri=live1");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_GT(receive(a, 4096).size(), 4096u) << tavrind_->output();
    EXPECT_GT(receive(b, 4096).size(), 4096u);
    EXPECT_EQ(video_commands(), 1u) << "two clients of one profile: one video command connection";
    EXPECT_TRUE(wait_until([&] { return events() == "EVENT: EVT_TRIGGER_OP Type=T0:/\n"; })) << events();
    close(a);
    close(b);
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    EXPECT_TRUE(wait_until([&] {
        return events() == "EVENT: EVT_TRIGGER_OP Type=T0:/\nEVENT: EVT_TRIGGER_OP Type=T0:\\\n";
    })) << events();
    expect_no_leak();
}

TEST_F(LiveProfiles, AVanishedClientIsRemovedAndTheOtherGoesOn)
{
    int stays = push_client(port_, "/stream?uri=live2");
    int leaves = push_client(port_, "/stream?uri=live2");
    ASSERT_GT(receive(stays, 4096).size(), 4096u) << tavrind_->output();
    ASSERT_GT(receive(leaves, 4096).size(), 4096u);
    linger hard{1, 0};
    setsockopt(leaves, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(leaves);
    EXPECT_TRUE(tavrind_->wait_output("bye bye cause")) << tavrind_->output();
    EXPECT_GT(receive(stays, 65536).size(), 65536u) << "the other client keeps its stream";
    close(stays);
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    expect_no_leak();
}

TEST_F(LiveProfiles, AProfileWhoseVideoSideGoesAwayEndsCleanly)
{
    int client = push_client(port_, "/stream?uri=mjpeg");
    ASSERT_GT(receive(client, 4096).size(), 4096u) << tavrind_->output();
    // The image's stream settings are reloaded: the video side ends every stream of it.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root() + "/tmp/video.sck";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    std::string reload = "<index>2</index><command>reload</command>"; // the MJPEG profile's image
    send(fd, reload.data(), reload.size(), MSG_NOSIGNAL);
    close(fd);
    EXPECT_TRUE(closed_by_peer(client)) << tavrind_->output();
    EXPECT_TRUE(tavrind_->wait_output("Stream_Process Stream_Source_Read Error")) << tavrind_->output();
    close(client);
    expect_no_leak();
}

TEST_F(LiveProfiles, AConnectionHandedOverByTheFrontEndJoinsItsProfile)
{
    int direct = push_client(port_, "/stream?uri=live1");
    ASSERT_GT(receive(direct, 4096).size(), 4096u) << tavrind_->output();
    int handed = push_client(camera_->web_port(), "/stream?uri=live1");
    ASSERT_GE(handed, 0);
    EXPECT_GT(receive(handed, 4096).size(), 4096u) << camera_->web_log() << tavrind_->output();
    EXPECT_TRUE(tavrind_->wait_output("SS_HTTP_CONNECTION"));
    EXPECT_EQ(video_commands(), 1u);
    close(direct);
    close(handed);
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    expect_no_leak();
}

TEST_F(LiveProfiles, AnInterleavedClientsRtcpReportsDoNotHideItsLaterRequests)
{
    // An RTCP receiver report on the RTSP connection holds zero bytes; the requests that
    // follow it are answered all the same.
    int fd = connect_tcp(port_);
    ASSERT_GE(fd, 0);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live1";
    auto request = [&](const std::string &text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    std::string got;
    request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    ASSERT_TRUE(receive_until(fd, got, "CSeq: 1")) << got;
    request("SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    ASSERT_TRUE(receive_until(fd, got, "Reconnect:")) << got;
    std::size_t at = got.find("Session: ");
    ASSERT_NE(at, std::string::npos) << got;
    const std::string session = got.substr(at + 9, 16);
    request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\n\r\n");
    ASSERT_TRUE(receive_until(fd, got, "CSeq: 3")) << got;
    got.clear();
    ASSERT_TRUE(receive_until(fd, got, std::string("$\0", 2))) << "no interleaved video";

    // A receiver report (version 2, one block, type 201, 32 bytes) on channel 1.
    std::string report = {'$', 1, 0, 32, char(0x81), char(201), 0, 7};
    report.append(28, '\0');
    request(report);
    request("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n");
    EXPECT_TRUE(receive_until(fd, got, "RTSP/1.0 200 OK\r\nCSeq: 4\r\n")) << "GET_PARAMETER after a report";
    request(report);
    request("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: " + session + "\r\n\r\n");
    EXPECT_TRUE(receive_until(fd, got, "RTSP/1.0 200 OK\r\nCSeq: 5\r\n")) << "TEARDOWN after a report";
    close(fd);
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    expect_no_leak();
}

TEST_F(LiveProfiles, ClientsSendingTheirRequestsSlowlyDoNotHoldUpTheViewers)
{
    // Three clients of live2 send their second request a byte at a time; a push viewer of
    // the same profile keeps getting its frames (25 a second) meanwhile.
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live2";
    std::vector<int> slow;
    for (int k = 0; k < 3; ++k) {
        int fd = connect_tcp(port_);
        ASSERT_GE(fd, 0);
        std::string describe = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        send(fd, describe.data(), describe.size(), MSG_NOSIGNAL);
        std::string got;
        ASSERT_TRUE(receive_until(fd, got, "a=control")) << got;
        slow.push_back(fd);
    }
    int viewer = push_client(port_, "/stream?uri=live2");
    ASSERT_GT(receive(viewer, 4096).size(), 4096u) << tavrind_->output();

    const std::string options = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    std::string pushed;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
        for (int fd : slow)
            send(fd, options.data() + i % options.size(), 1, MSG_NOSIGNAL);
        pushed += receive(viewer, 1 << 20, 60);
    }
    std::size_t parts = occurrences(pushed, "--myboundary");
    EXPECT_GE(parts, 25u) << "the viewer got " << parts << " frames in 3 s";
    for (int fd : slow)
        close(fd);
    close(viewer);
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    expect_no_leak();
}


// One RTSP viewer of a profile on its own connection: requests with a running CSeq,
// each reply read up to the next request's CSeq line.
class RtspViewer {
public:
    // `receive_buffer` > 0: the connection's receive buffer, set before it connects (a
    // small one makes a viewer that stops reading fill up soon).
    RtspViewer(int port, const std::string &profile, int receive_buffer = 0)
        : fd_(connect_tcp(port, receive_buffer)),
          url_("rtsp://127.0.0.1:" + std::to_string(port) + "/" + profile)
    {
    }
    ~RtspViewer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    // Sends the request without waiting for its reply.
    void send_request(const std::string &method, const std::string &suffix, const std::string &headers = "")
    {
        std::string text = method + " " + url_ + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" +
                           headers;
        if (!session_.empty())
            text += "Session: " + session_ + "\r\n";
        text += "\r\n";
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    }
    // Sends the request and waits for its reply; the reply's text, or "" when none came.
    std::string ask(const std::string &method, const std::string &suffix, const std::string &headers = "")
    {
        send_request(method, suffix, headers);
        std::string cseq = "CSeq: " + std::to_string(cseq_) + "\r\n";
        got_.clear();
        if (!receive_until(fd_, got_, cseq) || !receive_until(fd_, got_, "\r\n\r\n"))
            return "";
        std::size_t at = got_.find("Session: ");
        if (session_.empty() && at != std::string::npos)
            session_ = got_.substr(at + 9, got_.find_first_of(";\r", at) - at - 9);
        std::size_t length = got_.find("Content-Length: ");
        if (length != std::string::npos) {
            std::size_t body = got_.find("\r\n\r\n") + 4;
            std::size_t want = body + std::stoul(got_.substr(length + 16));
            if (got_.size() < want)
                got_ += receive(fd_, want - got_.size());
        }
        return got_;
    }
    const std::string &session() const { return session_; }
    // What came after the last reply's header (the first interleaved packets after PLAY).
    std::string after_reply() const
    {
        std::size_t end = got_.find("\r\n\r\n");
        return end == std::string::npos ? "" : got_.substr(end + 4);
    }
    // The SSRC of the first interleaved RTP packet after PLAY (0 when none came).
    uint32_t first_interleaved_ssrc()
    {
        std::string rest = got_.substr(got_.find("\r\n\r\n") + 4);
        if (!receive_until(fd_, rest, std::string("$\0", 2)))
            return 0;
        rest = rest.substr(rest.find(std::string("$\0", 2)));
        if (rest.size() < 16)
            rest += receive(fd_, 16 - rest.size());
        if (rest.size() < 16)
            return 0;
        auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(rest[i])); };
        return byte(12) << 24 | byte(13) << 16 | byte(14) << 8 | byte(15);
    }

private:

    int fd_;
    std::string url_;
    int cseq_ = 0;
    std::string session_, got_;
};

std::string line_of(const std::string &text, const std::string &start)
{
    std::size_t at = text.find(start);
    return at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) - at);
}

TEST_F(LiveProfiles, EachStartAnswersItsOwnSessionIdOriginAndSsrc)
{
    // Two cameras (or two starts of one) that answered alike would collide on a network
    // and let a stranger guess the session of a viewer.
    struct Answers {
        std::string session, origin;
        uint32_t ssrc = 0;
    } answers[2];
    for (Answers &a : answers) {
        if (&a != answers)
            ASSERT_NO_FATAL_FAILURE(restart_camera());
        RtspViewer viewer(port_, "live2");
        ASSERT_GE(viewer.fd(), 0);
        a.origin = line_of(viewer.ask("DESCRIBE", ""), "o=");
        ASSERT_FALSE(viewer.ask("SETUP", "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").empty());
        a.session = viewer.session();
        ASSERT_NE(viewer.ask("PLAY", "").find("200 OK"), std::string::npos) << tavrind_->output();
        a.ssrc = viewer.first_interleaved_ssrc();
        ASSERT_NE(a.ssrc, 0u) << "no interleaved video";
        ASSERT_FALSE(a.origin.empty());
        ASSERT_EQ(a.session.size(), 16u) << a.session;
    }
    EXPECT_NE(answers[0].session, answers[1].session);
    EXPECT_NE(answers[0].origin, answers[1].origin);
    EXPECT_NE(answers[0].ssrc, answers[1].ssrc);
}

TEST_F(LiveProfiles, AViewersRtcpByeStopsItsStreamAndItsTeardownIsAnswered)
{
    // A player that leaves says BYE on RTCP and TEARDOWN on its RTSP connection, in that
    // order; the connection must still be there to answer it.
    int port = interop::free_udp_port_pair();
    ASSERT_GT(port, 0);
    auto bound = [](int p) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    };
    int rtp = bound(port), rtcp = bound(port + 1);
    RtspViewer viewer(port_, "live2");
    ASSERT_GE(viewer.fd(), 0);
    ASSERT_FALSE(viewer.ask("DESCRIBE", "").empty());
    std::string setup = viewer.ask("SETUP", "/trackID=0",
                                   "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                                       std::to_string(port + 1) + "\r\n");
    std::string server_port = line_of(setup, "Transport:");
    std::size_t at = server_port.find("server_port=");
    ASSERT_NE(at, std::string::npos) << setup;
    int server_rtcp = std::stoi(server_port.substr(at + 12)) + 1;
    ASSERT_NE(viewer.ask("PLAY", "").find("200 OK"), std::string::npos) << tavrind_->output();
    pollfd p{rtp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "no RTP arrived";

    // A receiver report followed by a BYE, from the viewer's RTCP port.
    const uint8_t bye[] = {0x80, 201, 0, 1, 0, 0, 0, 9, 0x81, 203, 0, 1, 0, 0, 0, 9};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(server_rtcp));
    ASSERT_EQ(sendto(rtcp, bye, sizeof bye, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof bye));
    EXPECT_TRUE(tavrind_->wait_output("RTCP BYE: the client's stream stops")) << tavrind_->output();
    EXPECT_NE(viewer.ask("TEARDOWN", "").find("RTSP/1.0 200 OK"), std::string::npos)
        << "the TEARDOWN behind the BYE finds its connection";
    close(rtp);
    close(rtcp);
}

// The video of an interleaved viewer as the test reads it: the RTP packets of channel 0
// taken from the byte stream, a frame counted at each marker with its arrival, packets
// missing from the sequence counted.
class InterleavedVideo {
public:
    void take(const char *data, std::size_t n, int64_t now_ms)
    {
        bytes_.append(data, n);
        std::size_t at = 0;
        while (aligned_ && bytes_.size() - at >= 4) {
            if (bytes_[at] != '$') {
                aligned_ = false; // a cut packet or stray bytes
                break;
            }
            std::size_t length = byte(at + 2) << 8 | byte(at + 3);
            if (bytes_.size() - at < 4 + length)
                break;
            if (bytes_[at + 1] == 0 && length >= 12)
                packet(at + 4, now_ms);
            at += 4 + length;
        }
        bytes_.erase(0, at);
    }
    bool aligned() const { return aligned_; }
    int frames() const { return static_cast<int>(arrivals_.size()); }
    // Frames since the first packet, whatever restart_count forgot.
    int all_frames() const { return all_frames_; }
    int lost_packets() const { return lost_; }
    // Frames between the first and the last one received that never arrived, by their
    // time stamps (90 kHz, `interval` ticks apart).
    int frames_missing(uint32_t interval) const
    {
        int missing = 0;
        for (std::size_t i = 1; i < stamps_.size(); ++i)
            missing += std::max(0, static_cast<int>((stamps_[i] - stamps_[i - 1] + interval / 2) / interval) - 1);
        return missing;
    }
    // How much later than its time stamp says each frame arrived, measured from the frame
    // that came soonest.
    std::vector<double> lateness_ms() const
    {
        std::vector<double> offsets;
        if (arrivals_.empty())
            return offsets;
        for (std::size_t i = 0; i < arrivals_.size(); ++i)
            offsets.push_back(static_cast<double>(arrivals_[i]) - static_cast<double>(stamps_[i] - stamps_[0]) / 90.0);
        double soonest = *std::min_element(offsets.begin(), offsets.end());
        for (double &o : offsets)
            o -= soonest;
        return offsets;
    }
    // Forgets the frames counted so far (the packet stream stays followed).
    void restart_count()
    {
        arrivals_.clear();
        stamps_.clear();
        lost_ = 0;
    }

private:
    std::size_t byte(std::size_t i) const { return static_cast<uint8_t>(bytes_[i]); }
    void packet(std::size_t at, int64_t now_ms)
    {
        auto sequence = static_cast<uint16_t>(byte(at + 2) << 8 | byte(at + 3));
        auto stamp = static_cast<uint32_t>(byte(at + 4) << 24 | byte(at + 5) << 16 | byte(at + 6) << 8 | byte(at + 7));
        if (have_sequence_ && sequence != next_sequence_)
            lost_ += static_cast<uint16_t>(sequence - next_sequence_);
        have_sequence_ = true;
        next_sequence_ = static_cast<uint16_t>(sequence + 1);
        if ((byte(at + 1) & 0x80) != 0) {
            ++all_frames_;
            arrivals_.push_back(now_ms);
            stamps_.push_back(stamp);
        }
    }

    std::string bytes_;
    bool aligned_ = true;
    bool have_sequence_ = false;
    uint16_t next_sequence_ = 0;
    int lost_ = 0;
    int all_frames_ = 0;
    std::vector<int64_t> arrivals_;
    std::vector<uint32_t> stamps_;
};

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct InterleavedPlayer {
    std::unique_ptr<RtspViewer> viewer;
    InterleavedVideo video;
    // A slow player reads at most kSlowReadBytes each kSlowReadMs; 0: reads all it gets.
    int64_t nextRead = 0;
};

constexpr std::size_t kSlowReadBytes = 2048;
constexpr int kSlowReadMs = 50;

// An interleaved viewer of another profile than the one a test asks, whose frames measure
// how long a reply took: in frames, not in time, so that a loaded machine slows both alike.
class FrameClock {
public:
    // Plays `profile`; false when it could not.
    bool play(int port, const std::string &profile)
    {
        viewer_ = std::make_unique<RtspViewer>(port, profile);
        if (viewer_->fd() < 0 || viewer_->ask("DESCRIBE", "").empty() ||
            viewer_->ask("SETUP", "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").empty() ||
            viewer_->ask("PLAY", "").find("200 OK") == std::string::npos)
            return false;
        std::string first = viewer_->after_reply();
        video_.take(first.data(), first.size(), steady_ms());
        return true;
    }
    // Takes what the connection holds now and starts a new count: frames sent before a
    // request must not count as frames it waited through.
    void start_count()
    {
        while (take() > 0) {
        }
        video_.restart_count();
    }
    // Waits for a whole reply header on `fd` while counting the clock's frames. Whenever
    // both connections have something, `fd` is read first: every frame counted came before
    // the reply was seen, and a test thread that did not run for a while can only count
    // fewer. The reply, or "" when none came within the generous limit.
    std::string reply_on(int fd)
    {
        std::string reply;
        char buf[4096];
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {viewer_->fd(), POLLIN, 0}};
            if (poll(p, 2, 100) <= 0)
                continue;
            if (p[0].revents != 0) {
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return "";
                if (n > 0)
                    reply.append(buf, static_cast<std::size_t>(n));
                if (reply.find("\r\n\r\n") != std::string::npos)
                    return reply;
            } else if (take() == 0) {
                return ""; // the clock's connection ended: nothing left to count with
            }
        }
        return "";
    }
    // True once the clock has sent one more frame (within a generous limit): a count of
    // frames means something only if the clock ran throughout.
    bool goes_on()
    {
        const int seen = video_.all_frames();
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             video_.all_frames() == seen && std::chrono::steady_clock::now() < deadline;) {
            pollfd p{viewer_->fd(), POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && take() == 0)
                return false;
        }
        return video_.all_frames() > seen;
    }
    int frames() const { return video_.frames(); }
    bool aligned() const { return video_.aligned(); }
    void stop() { viewer_.reset(); }

private:
    // Reads what the connection holds, without waiting: recv's result.
    ssize_t take()
    {
        char buf[65536];
        ssize_t n = recv(viewer_->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            video_.take(buf, static_cast<std::size_t>(n), steady_ms());
        return n;
    }

    std::unique_ptr<RtspViewer> viewer_;
    InterleavedVideo video_;
};

} // namespace

TEST_F(LiveProfiles, ViewersJoiningAStreamingProfileAreAnsweredPromptly)
{
    // The profile's thread holds its mutex while it waits for each frame; a client that
    // joins needs that mutex too and must get it at the next pass, not after seconds.
    // The wait is counted in frames of another profile's stream.
    int streaming = push_client(port_, "/stream?uri=live1");
    ASSERT_GT(receive(streaming, 4096).size(), 4096u) << tavrind_->output();
    FrameClock clock;
    ASSERT_TRUE(clock.play(port_, "live2")) << tavrind_->output();
    ASSERT_TRUE(clock.goes_on()) << "the clock runs";
    int most_frames = 0;
    for (int k = 0; k < 20; ++k) {
        int fd = connect_tcp(port_);
        ASSERT_GE(fd, 0);
        clock.start_count();
        std::string options = "OPTIONS rtsp://127.0.0.1/live1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
        send(fd, options.data(), options.size(), MSG_NOSIGNAL);
        std::string reply = clock.reply_on(fd);
        ASSERT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << "joiner " << k << ": " << reply;
        most_frames = std::max(most_frames, clock.frames());
        close(fd); // one joiner at a time, well inside the viewer limit
        receive(streaming, 1, 0); // keep the streaming client reading
    }
    ASSERT_TRUE(clock.aligned());
    EXPECT_TRUE(clock.goes_on()) << "the clock went on after the joiners";
    // live2 sends 25 frames a second: a second of its stream.
    EXPECT_LE(most_frames, 25) << "the slowest of 20 joiners waited through " << most_frames
                               << " frames of another stream for its first reply";
    close(streaming);
    clock.stop();
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(30)));
    expect_no_leak();
}

TEST_F(LiveProfiles, RequestsAreAnsweredPromptlyWhileAHundredViewersPlay)
{
    // A hundred UDP viewers of live2 (their packets all go to one receiver the test never
    // reads: the server does the work of every viewer). The profile's thread answers a
    // viewer's requests as they arrive, not behind its wait for the next frame. The wait is
    // counted in frames of another profile's stream (live1, 30 a second).
    ASSERT_NO_FATAL_FAILURE(restart_camera("StreamProfile.MaxViewers=120", 1));
    int port = interop::free_udp_port_pair();
    ASSERT_GT(port, 0);
    const std::string transport =
        "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
    std::vector<std::unique_ptr<RtspViewer>> viewers;
    for (int k = 0; k < 100; ++k) {
        auto viewer = std::make_unique<RtspViewer>(port_, "live2");
        ASSERT_GE(viewer->fd(), 0) << k;
        ASSERT_FALSE(viewer->ask("DESCRIBE", "").empty()) << k;
        ASSERT_FALSE(viewer->ask("SETUP", "/trackID=0", transport).empty()) << k;
        ASSERT_NE(viewer->ask("PLAY", "").find("200 OK"), std::string::npos) << k << camera_->log_tail();
        viewers.push_back(std::move(viewer));
    }
    FrameClock clock;
    ASSERT_TRUE(clock.play(port_, "live1")) << camera_->log_tail();
    ASSERT_TRUE(clock.goes_on()) << "the clock runs";
    std::vector<int> frames;
    for (int k = 0; k < 21; ++k) {
        clock.start_count();
        viewers[k * 4]->send_request("GET_PARAMETER", "");
        std::string reply = clock.reply_on(viewers[k * 4]->fd());
        ASSERT_NE(reply.find("200 OK"), std::string::npos) << reply;
        frames.push_back(clock.frames());
    }
    ASSERT_TRUE(clock.aligned());
    EXPECT_TRUE(clock.goes_on()) << "the clock went on after the requests";
    std::sort(frames.begin(), frames.end());
    std::printf("GET_PARAMETER beside 100 viewers: the median request waited through %d frames, the slowest %d\n",
                frames[10], frames.back());
    // A tenth of a second of live1's stream.
    EXPECT_LE(frames[10], 3) << "the median request waited through " << frames[10] << " frames";
    viewers.clear();
    clock.stop();
    EXPECT_TRUE(tavrind_->wait_output("No connection more than 5 sec", std::chrono::seconds(60)));
}

TEST_F(LiveProfiles, ViewersThatStopReadingHoldUpNoOtherViewer)
{
    // Ten interleaved viewers of live1 (30 frames a second), first alone, then beside two
    // that never read again after PLAY and two that read far slower than the stream
    // comes. The ten get every frame, whole and in sequence, as fast as they did alone.
    ASSERT_NO_FATAL_FAILURE(restart_camera("StreamProfile.MaxViewers=40", 2));
    const std::string interleaved = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    auto play = [&](int receive_buffer) {
        auto viewer = std::make_unique<RtspViewer>(port_, "live1", receive_buffer);
        EXPECT_GE(viewer->fd(), 0);
        EXPECT_FALSE(viewer->ask("DESCRIBE", "").empty());
        EXPECT_FALSE(viewer->ask("SETUP", "/trackID=0", interleaved).empty());
        EXPECT_NE(viewer->ask("PLAY", "").find("200 OK"), std::string::npos) << camera_->log_tail();
        return viewer;
    };
    std::vector<InterleavedPlayer> normal(10), slow(2);
    for (InterleavedPlayer &p : normal) {
        p.viewer = play(0);
        std::string first = p.viewer->after_reply();
        p.video.take(first.data(), first.size(), steady_ms());
    }
    ASSERT_FALSE(HasFatalFailure());

    // Reads what the players have for `ms`: the normal ones all of it, the slow ones a
    // little at a time.
    auto pump = [&](int ms) {
        char buf[65536];
        for (int64_t end = steady_ms() + ms, now; (now = steady_ms()) < end;) {
            std::vector<pollfd> polled;
            std::vector<InterleavedPlayer *> owner;
            int64_t next_slow = end;
            for (auto *group : {&normal, &slow}) {
                for (InterleavedPlayer &p : *group) {
                    if (p.viewer == nullptr)
                        continue;
                    if (p.nextRead > now) {
                        next_slow = std::min(next_slow, p.nextRead);
                        continue;
                    }
                    polled.push_back({p.viewer->fd(), POLLIN, 0});
                    owner.push_back(&p);
                }
            }
            if (poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(1, std::min(end, next_slow) - now))) <= 0)
                continue;
            now = steady_ms();
            for (std::size_t k = 0; k < polled.size(); ++k) {
                if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                    continue;
                InterleavedPlayer &p = *owner[k];
                bool is_slow = &p >= slow.data() && &p < slow.data() + slow.size();
                ssize_t n = recv(p.viewer->fd(), buf, is_slow ? kSlowReadBytes : sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    p.video.take(buf, static_cast<std::size_t>(n), now);
                if (is_slow)
                    p.nextRead = now + kSlowReadMs;
            }
        }
    };
    struct Figures {
        int frames = 0, missing = 0, lost = 0;
        std::vector<double> lateness; // of every frame of every normal viewer, sorted
        double late(int percent) const
        {
            return lateness.empty() ? 0 : lateness[lateness.size() * static_cast<std::size_t>(percent) / 100];
        }
    };
    auto measure = [&](int ms) {
        for (InterleavedPlayer &p : normal)
            p.video.restart_count();
        pump(ms);
        Figures f;
        for (InterleavedPlayer &p : normal) {
            EXPECT_TRUE(p.video.aligned()) << "a normal viewer read a cut packet";
            f.frames += p.video.frames();
            f.missing += p.video.frames_missing(3000);
            f.lost += p.video.lost_packets();
            std::vector<double> late = p.video.lateness_ms();
            f.lateness.insert(f.lateness.end(), late.begin(), late.end());
        }
        std::sort(f.lateness.begin(), f.lateness.end());
        return f;
    };
    pump(1000);
    const Figures alone = measure(4000);
    ASSERT_GT(alone.frames, 10 * 4 * 5) << "the viewers alone got too few frames to compare";

    std::vector<std::unique_ptr<RtspViewer>> stalled;
    for (int k = 0; k < 2; ++k)
        stalled.push_back(play(4096));
    for (InterleavedPlayer &p : slow)
        p.viewer = play(8192);
    ASSERT_FALSE(HasFatalFailure());
    pump(2000); // the stalled viewers' connections fill up
    const Figures beside = measure(4000);

    std::printf("ten viewers alone: %d frames, %d missing, lateness p50/p95/p99 %.0f/%.0f/%.0f ms; beside "
                "stalled and slow ones: %d frames, %d missing, lateness %.0f/%.0f/%.0f ms\n",
                alone.frames, alone.missing, alone.late(50), alone.late(95), alone.late(99), beside.frames,
                beside.missing, beside.late(50), beside.late(95), beside.late(99));
    EXPECT_EQ(beside.lost, 0) << "packets missing from the sequence of normal viewers";
    EXPECT_LE(beside.missing, alone.missing + 10) << "frames never sent to normal viewers";
    EXPECT_GE(beside.frames * 10, alone.frames * 8) << "the normal viewers' frame rate fell";
    // A pass that waited on the stalled ones held every frame of the others back by a tenth
    // of a second and more; the limit is generous for a loaded machine.
    EXPECT_LE(beside.late(95), alone.late(95) + 75) << "the normal viewers' frames came late";
    for (InterleavedPlayer &p : slow)
        EXPECT_TRUE(p.video.aligned()) << "a slow viewer whose frames were skipped read a cut packet";

    // The frames not sent to the stalled and slow viewers are counted in the debug log.
    EXPECT_TRUE(tavrind_->wait_output("profile 0: ", std::chrono::seconds(20)));
    EXPECT_TRUE(tavrind_->wait_output("frames skipped in the last 5 s", std::chrono::seconds(20)));
    // The stalled viewers are dropped once their connections took nothing for the stall
    // limit; the others stay.
    EXPECT_TRUE(tavrind_->wait_output("took nothing for", std::chrono::seconds(40))) << camera_->log_tail();
}
