// The profile-update socket end to end: the real tavrind under a temporary root, the test
// playing the web configuration (keys written to etc/device.conf, then one message on the
// socket), RTSP viewers on raw sockets and ffprobe as the clients that see the result.
// The sensor's grain makes every picture hard to code, so a CBR profile fills its rate.
#include "daemon_process.h"
#include "interop_camera.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"
#include "unique_fd.h"
#include "web_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace interop;
using namespace testing_support;

namespace {

// One RTSP connection: requests and their replies, then the interleaved video of PLAY.
class Viewer {
public:
    // A failed connection leaves fd_ negative; request() then returns an empty reply, which
    // status() turns into -1.
    Viewer(int port, std::string url) : fd_(connect_tcp(port)), url_(std::move(url)) {}
    ~Viewer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor twice.
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;

    // The reply to one request (empty when none came).
    std::string request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
                           "\r\n";
        // A partly sent request counts as a failure. MSG_NOSIGNAL keeps a connection closed by the
        // camera from ending the test program with SIGPIPE.
        if (fd_ < 0 || send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return "";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string reply;
        // Bytes already buffered are tried before the socket is read. Video packets that arrive
        // between request and reply are counted on the way.
        while (!take_reply(reply) && std::chrono::steady_clock::now() < deadline) {
            if (!read_some(200))
                break;
        }
        return reply;
    }
    // The status code starts after the nine characters of "RTSP/1.0 ", so "RTSP/1.0 200 OK" gives
    // 200. Anything too short to hold a code gives -1.
    static int status(const std::string &reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : -1; }

    // DESCRIBE, SETUP of the video over interleaved TCP, PLAY; true when all were answered 200.
    bool play()
    {
        if (status(request("DESCRIBE", url_, "Accept: application/sdp\r\n")) != 200)
            return false;
        // Channel 0 carries the RTP packets, the channel that take_media() counts; channel 1 is
        // for RTCP.
        std::string setup = request("SETUP", url_ + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        if (status(setup) != 200)
            return false;
        std::size_t at = setup.find("Session: ");
        // The session id runs from after the nine characters of "Session: " to a semicolon or the
        // line end, so "Session: 1234;timeout=60" gives 1234.
        std::string session = setup.substr(at + 9, setup.find_first_of(";\r", at + 9) - at - 9);
        return status(request("PLAY", url_, "Session: " + session + "\r\n")) == 200;
    }

    // Reads what arrives within `ms`; false once the connection has ended.
    bool read_some(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        // Silence is not an end: a timeout returns true, and callers go on until their own
        // deadline.
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        // Complete packets are stripped at once, which brings a reply behind them to the front of
        // the buffer.
        take_media();
        return true;
    }
    bool ended() const { return ended_; }
    // Reads on until the camera ends the connection (true) or the wait passes.
    bool ends()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Keeps draining the video while it waits, so that the end of the stream behind it can be
        // reached.
        while (!ended_ && std::chrono::steady_clock::now() < deadline)
            read_some(200);
        return ended_;
    }
    void forget_frames() { frames_.clear(); }

    // Frame rate and bit rate of the video of the last two seconds (on the RTP clock,
    // the camera's own capture times), once that much has arrived.
    bool rates(double *fps, double *bps) const
    {
        // The RTP video clock runs at 90000 ticks a second, so two seconds are 180000 ticks. The
        // stamps are unsigned, so their difference stays right when the clock wraps past 32 bits.
        if (frames_.size() < 3 || frames_.back().stamp - frames_.front().stamp < 2 * 90000)
            return false;
        std::size_t first = frames_.size() - 1;
        // Walks back from the newest frame to the oldest one that is at most two seconds earlier.
        while (first > 0 && frames_.back().stamp - frames_[first - 1].stamp <= 2 * 90000)
            --first;
        double seconds = (frames_.back().stamp - frames_[first].stamp) / 90000.0;
        std::size_t bytes = 0;
        // The first frame only marks the start of the span, so its bytes are left out and
        // intervals are counted rather than frames. At 25 fps, 51 frames span two seconds: 50 / 2
        // gives 25 fps, and 375000 bytes in the other 50 give 1500000 bit/s.
        for (std::size_t k = first + 1; k < frames_.size(); ++k)
            bytes += frames_[k].bytes;
        *fps = static_cast<double>(frames_.size() - 1 - first) / seconds;
        *bps = static_cast<double>(bytes) * 8 / seconds;
        return true;
    }

private:
    // One picture: the time stamp its packets share and the sum of their payloads.
    struct Frame {
        uint32_t stamp;
        std::size_t bytes;
    };

    // Cuts one complete reply off the front of pending_. On false, the reply's bytes stay buffered
    // until more have come.
    bool take_reply(std::string &reply)
    {
        take_media();
        if (pending_.rfind("RTSP/1.0 ", 0) != 0)
            return false;
        std::size_t head = pending_.find("\r\n\r\n");
        if (head == std::string::npos)
            return false;
        // The reply ends after the blank line plus the body, if a length is given: a header end at
        // 100 and a length of 300 make 404 bytes.
        std::size_t end = head + 4;
        std::size_t length_at = pending_.find("Content-Length: ");
        // A match behind the header end belongs to the body or to a later message and must not
        // count.
        if (length_at != std::string::npos && length_at < head)
            end += std::stoul(pending_.substr(length_at + 16));
        if (pending_.size() < end)
            return false;
        reply = pending_.substr(0, end);
        // What follows the reply stays: after PLAY the first video packets may have come in the
        // same read.
        pending_.erase(0, end);
        return true;
    }
    // Interleaved packets in front of the bytes: video frames counted by RTP time stamp.
    void take_media()
    {
        while (pending_.size() >= 4 && pending_[0] == '$') {
            // A packet starts with a dollar sign, the channel and a big-endian 16-bit length, so
            // the bytes 5 and 160 mean 1440. The casts keep bytes above 127 from turning negative.
            std::size_t length = static_cast<unsigned char>(pending_[2]) << 8 | static_cast<unsigned char>(pending_[3]);
            // An incomplete packet waits in the buffer for the next read.
            if (pending_.size() < 4 + length)
                return;
            const auto *rtp = reinterpret_cast<const unsigned char *>(pending_.data() + 4);
            // Packets of other channels, and those shorter than the fixed 12-byte RTP header, are
            // dropped uncounted.
            if (pending_[1] == 0 && length >= 12) {
                uint32_t stamp = static_cast<uint32_t>(rtp[4]) << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7];
                // The low four bits of the first byte count the four-byte source entries behind
                // the fixed header. With none, a packet of 1440 bytes adds 1428.
                std::size_t payload = length - 12 - 4 * (rtp[0] & 15);
                // A picture is usually split over several packets with one stamp, so a new stamp
                // opens a new frame and an equal one adds to the last.
                if (frames_.empty() || frames_.back().stamp != stamp)
                    frames_.push_back({stamp, 0});
                frames_.back().bytes += payload;
                // Bounds the history: at 401 frames the oldest 200 go, and the 201 left cover
                // eight seconds at 25 fps, well over the two that rates() needs.
                if (frames_.size() > 400)
                    frames_.erase(frames_.begin(), frames_.begin() + 200);
            }
            pending_.erase(0, 4 + length);
        }
    }

    int fd_;
    std::string url_;
    int cseq_ = 0;
    bool ended_ = false;
    // Received bytes not yet taken. They start at a packet or reply boundary, since both are cut
    // off whole.
    std::string pending_;
    std::vector<Frame> frames_;
};

// Reads the viewer's video until its rates satisfy `good` (true) or the wait ends or
// the connection does (false); the last rates measured are left in fps and bps.
template <typename Good>
bool rates_reach(Viewer &viewer, Good good, double *fps, double *bps)
{
    *fps = *bps = 0;
    // Drops the frames from before a change, so the old rate cannot be mixed into the new
    // measurement. The first result therefore needs two seconds of fresh video.
    viewer.forget_frames();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!viewer.read_some(100))
            return false;
        // `good` is not asked until rates() has a full window, so the zeros set above cannot
        // satisfy a test for a low rate.
        if (viewer.rates(fps, bps) && good(*fps, *bps))
            return true;
    }
    return false;
}

// The body of a DESCRIBE reply on a connection of its own, or the status line.
std::string describe(int port, const std::string &url, const std::string &headers = "")
{
    Viewer viewer(port, url);
    // The text returned is the whole reply, header lines included, and is empty when none came.
    // The connection closes on return.
    return viewer.request("DESCRIBE", url, "Accept: application/sdp\r\n" + headers);
}

// Gives -1 when no reply came, so a check for "not 200" also passes on silence; the tests pair
// such checks with one that expects 200.
int describe_status(int port, const std::string &url) { return Viewer::status(describe(port, url)); }

// Codec, width and height of the video as ffprobe reads them.
std::string probe_video(const Camera &camera, const std::string &url)
{
    ClientRun run = camera.run("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                                           "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", url});
    // Keeps the first line, for example "h264,1280,720". Output without a line end is returned
    // whole.
    return run.output.substr(0, run.output.find('\n'));
}

// Signal 0 delivers nothing and only checks that the process exists.
bool alive(const Camera &camera) { return kill(camera.tavrind().pid(), 0) == 0; }

// Profile live1 as a small H.264 CBR profile at 1500 kbit/s and 25 fps.
const char kCbrProfile[] = "StreamProfile.S0.Codec.H264.Resolution=640x360\nStreamProfile.S0.Codec.H264.FPS=25\n"
                           "StreamProfile.S0.Codec.H264.BitRate=1500k\nStreamProfile.S0.Codec.H264.MaxBitRate=6M\n";

// Each test calls start() with its own settings, changes them through web_ and looks at the result
// from the client side. TearDown then checks that the same daemon process lived through it all.
class ProfileUpdates : public ::testing::Test {
protected:
    // Set before any camera is started, because a child process takes its environment at its
    // start.
    static void SetUpTestSuite() { setenv("MPP_SENSOR_GRAIN", "8", 1); }
    void start(const std::string &extra = kCbrProfile)
    {
        camera_ = std::make_unique<Camera>(extra, 1);
        ASSERT_TRUE(camera_->started()) << camera_->log_tail();
        // The update socket is used only after the daemon has said that it waits for connections,
        // so the first message cannot come too early.
        ASSERT_TRUE(camera_->tavrind().wait_output("Cgi process waiting for connection")) << camera_->log_tail();
        web_ = std::make_unique<WebConfig>(camera_->root(), camera_->update_socket());
        pid_ = camera_->tavrind().pid();
    }
    void TearDown() override
    {
        // A test that never got as far as creating a camera has nothing to check or stop.
        if (camera_ == nullptr)
            return;
        EXPECT_TRUE(alive(*camera_)) << "the daemon itself never restarts";
        // Restarts belong to profile threads: the process id must still be the one noted at the
        // start.
        EXPECT_EQ(camera_->tavrind().pid(), pid_);
        EXPECT_EQ(camera_->stop(), 0) << camera_->log_tail();
    }
    Camera &camera() { return *camera_; }
    int port() const { return camera_->rtsp_port(); }

    std::unique_ptr<Camera> camera_;
    std::unique_ptr<WebConfig> web_;
    pid_t pid_ = 0;
};

// The limits lie between the old and new settings, so the old stream cannot pass for the new one:
// 600000 is between 400 and 1500 kbit/s, and 12.5 between 10 and 25 fps.
TEST_F(ProfileUpdates, RateAndFrameRateChangeLiveWhileTheViewerPlays)
{
    start();
    Viewer viewer(port(), camera().url("live1"));
    ASSERT_TRUE(viewer.play()) << camera().log_tail();
    double fps, bps;
    EXPECT_TRUE(rates_reach(viewer, [](double f, double b) { return f > 15 && b > 1000000; }, &fps, &bps))
        << "before: " << fps << " fps, " << bps << " bit/s";

    ASSERT_TRUE(web_->update({{"StreamProfile.S0.Codec.H264.BitRate", "400k"}},
                             "<index>0</index><Type>H264</Type><BitRate>400k</BitRate>"));
    EXPECT_TRUE(rates_reach(viewer, [](double, double b) { return b < 600000; }, &fps, &bps))
        << "after 400k: " << bps << " bit/s" << camera().log_tail();
    ASSERT_TRUE(web_->update({{"StreamProfile.S0.Codec.H264.FPS", "10"}}, "<index>0</index><Type>H264</Type><FPS>10</FPS>"));
    // The bit rate is checked again, because the change of frame rate must not bring the old one
    // back.
    EXPECT_TRUE(rates_reach(viewer, [](double f, double b) { return f < 12.5 && b < 600000; }, &fps, &bps))
        << "after 10 fps: " << fps << " fps, " << bps << " bit/s" << camera().log_tail();
    EXPECT_FALSE(viewer.ended()) << "the session stays up through both changes";

    // The file the daemon writes for the profile must show both changes, with 400k written out as
    // 400000.
    std::string file = read_file(camera().root() + "/tmp/profile0");
    EXPECT_NE(file.find("<fps>10</fps>"), std::string::npos) << file;
    EXPECT_NE(file.find("<bitrate>400000</bitrate>"), std::string::npos) << file;
    std::string sdp = describe(port(), camera().url("live1"));
    EXPECT_NE(sdp.find("a=framerate:10\r\n"), std::string::npos) << sdp;
    // Both changes have to go through as live commands: on an H.264 profile neither sets the
    // restart mark.
    EXPECT_EQ(camera().log().find("profile 0: changed settings restart"), std::string::npos) << "no restart";
}

// Takes three changes that cannot be made live, and each time waits for the old viewer to be cut
// off before looking at the stream anew.
TEST_F(ProfileUpdates, SizeCodecAndJpegQualityRestartTheProfile)
{
    start("");
    {
        Viewer viewer(port(), camera().url("live2"));
        ASSERT_TRUE(viewer.play()) << camera().log_tail();
        // Another size than the demo's 640x360.
        ASSERT_TRUE(web_->update({{"StreamProfile.S1.Codec.H264.Resolution", "1280x720"}},
                                 "<index>1</index><Type>H264</Type><Resolution>1280x720</Resolution>"));
        EXPECT_TRUE(viewer.ends());
    }
    // The viewer above is closed with its block, so ffprobe comes as a new client and must find
    // the new size.
    EXPECT_EQ(probe_video(camera(), camera().url("live2")), "h264,1280,720") << camera().log_tail();
    {
        Viewer viewer(port(), camera().url("live2"));
        ASSERT_TRUE(viewer.play()) << camera().log_tail();
        // The message names only the codec; the size ffprobe sees afterwards comes from the other
        // keys written with it.
        ASSERT_TRUE(web_->update({{"StreamProfile.S1.Codec.Type", "MJPEG"},
                                  {"StreamProfile.S1.Codec.MJPEG.Resolution", "640x360"},
                                  {"StreamProfile.S1.Codec.MJPEG.FPS", "10"},
                                  {"StreamProfile.S1.Codec.MJPEG.Quality", "5"}},
                                 "<index>1</index><Codec>MJPEG</Codec>"));
        EXPECT_TRUE(viewer.ends());
    }
    EXPECT_EQ(probe_video(camera(), camera().url("live2")), "mjpeg,640,360") << camera().log_tail();
    {
        Viewer viewer(port(), camera().url("mjpeg"));
        ASSERT_TRUE(viewer.play()) << camera().log_tail();
        // On an H.264 profile a new quality would be a live command. A JPEG profile gets the
        // command and the restart mark as well.
        ASSERT_TRUE(web_->update({{"StreamProfile.S2.Codec.MJPEG.Quality", "3"}},
                                 "<index>2</index><Type>MJPEG</Type><quality>3</quality>"));
        EXPECT_TRUE(viewer.ends()) << "a JPEG profile restarts for a quality change";
    }
    EXPECT_TRUE(camera().tavrind().wait_output("profile 2: changed settings restart it")) << camera().log_tail();
}

// These settings act on who may connect and under which name, so most checks use a fresh
// connection for each question.
TEST_F(ProfileUpdates, StreamingSwitchNameAndLoginAreObeyedByNewClients)
{
    start("");
    // Streaming switched off ends the running profile's viewer and refuses new ones.
    Viewer viewer(port(), camera().url("mjpeg"));
    ASSERT_TRUE(viewer.play()) << camera().log_tail();
    ASSERT_TRUE(web_->update({{"StreamProfile.S2.AcceptStreaming", "off"}},
                             "<index>2</index><AcceptStreaming>off</AcceptStreaming>"));
    EXPECT_TRUE(viewer.ends());
    // The profile still exists but refuses clients, hence 403 and not 404.
    EXPECT_EQ(describe_status(port(), camera().url("mjpeg")), 403);

    // A profile without viewers: its next client sees the change.
    ASSERT_TRUE(web_->update({{"Network.Streaming.RTSP.R1.AccessName", "cam2"}}, "<index>1</index><UMedia>cam2</UMedia>"));
    EXPECT_NE(describe_status(port(), camera().url("live2")), 200) << "the old name is gone";
    // The same profile must answer under its new name, which shows that the failure above comes
    // from the rename and not from a dead profile.
    EXPECT_EQ(describe_status(port(), camera().url("cam2")), 200) << camera().log_tail();

    ASSERT_TRUE(web_->update({{"Network.Streaming.Authentication", "on"}},
                             "<index>1</index><Authentication>on</Authentication>"));
    // describe() sends no credentials, so switching authentication on must turn the 200 from just
    // before into a 401.
    EXPECT_EQ(describe_status(port(), camera().url("cam2")), 401) << camera().log_tail();
}

TEST_F(ProfileUpdates, RtpRangeAndServerPortMove)
{
    start("");
    // The range is given the wrong way round on purpose, start 41000 and end 40000. The server
    // port must still fall between the two.
    ASSERT_TRUE(web_->update({{"Network.Streaming.RTSP.StartPort", "41000"}, {"Network.Streaming.RTSP.EndPort", "40000"}},
                             "<rtp_start>41000</rtp_start><rtp_end>40000</rtp_end>"));
    {
        const std::string url = camera().url("live2");
        Viewer viewer(port(), url);
        ASSERT_EQ(Viewer::status(viewer.request("DESCRIBE", url)), 200);
        // UDP transport takes two neighbouring ports, the first for RTP and the next for RTCP.
        const int client = free_udp_port_pair();
        std::string setup = viewer.request("SETUP", url + "/trackID=0",
                                           "Transport: RTP/AVP;unicast;client_port=" + std::to_string(client) + "-" +
                                               std::to_string(client + 1) + "\r\n");
        ASSERT_EQ(Viewer::status(setup), 200) << setup << camera().log_tail();
        std::size_t at = setup.find("server_port=");
        ASSERT_NE(at, std::string::npos) << setup;
        // The number starts after the twelve characters of "server_port="; atoi stops at the dash
        // before the second port.
        int server_port = std::atoi(setup.c_str() + at + 12);
        EXPECT_GE(server_port, 40000) << setup;
        EXPECT_LE(server_port, 41000) << setup;
    }

    const int moved = free_tcp_port();
    ASSERT_TRUE(web_->update({{"Network.Streaming.RTSP.Port", std::to_string(moved)}},
                             "<rtsp_port>" + std::to_string(moved) + "</rtsp_port>"));
    // The new port may open some time after the update was sent, so the connection is tried
    // repeatedly.
    EXPECT_TRUE(wait_until([&] {
        int fd = connect_tcp(moved);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    })) << camera().log_tail();
    // The address is put together by hand because it needs the new port.
    EXPECT_EQ(probe_video(camera(), "rtsp://127.0.0.1:" + std::to_string(moved) + "/live2"), "h264,640,360")
        << camera().log_tail();
}

// Each bad message carries a name of its own, so a later request for that name shows whether the
// message was applied.
TEST_F(ProfileUpdates, BadSendersChangeNothingAndHoldNothingUp)
{
    start("");
    struct stat status {};
    ASSERT_EQ(stat(camera().update_socket().c_str(), &status), 0);
    // The mask leaves the permission bits without the file type.
    EXPECT_EQ(status.st_mode & 0777, 0660u) << "only the daemon's user and group may connect";

    // Over-long, malformed and foreign messages: the names they carry are never served.
    std::string long_message = "<index>1</index><UMedia>long</UMedia>" + std::string(2000, ' ');
    // The text in front is a valid update, and 2000 spaces push it over the limit. It must be
    // refused whole, not cut short and applied.
    ASSERT_TRUE(web_->send(long_message));
    EXPECT_TRUE(camera().tavrind().wait_output("profile update longer than 1023 bytes: refused")) << camera().log_tail();
    // The index is no number, so the name has no profile to go to.
    ASSERT_TRUE(web_->send("<index>x</index><UMedia>bad</UMedia>"));
    // Let any user reach the socket, to see the daemon's own check refuse another one.
    chmod(camera().update_socket().c_str(), 0666);
    // Another user also needs search permission on the directories above the socket, or the
    // connection would fail before the daemon's own check.
    for (const std::string &dir : {camera().root(), camera().root() + "/tmp"})
        chmod(dir.c_str(), 0755);
    const std::string path = camera().update_socket();
    // The child reports 0 when the daemon closed the connection, 1 when it stayed open for 20
    // seconds and 2 when it could not connect.
    int child = run_as_nobody([&] {
        int fd = connect_unix(path);
        if (fd < 0)
            return 2;
        const char text[] = "<index>1</index><UMedia>evil</UMedia>";
        // The size less one leaves out the terminating zero.
        send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        // Ends the message, so that what remains to wait for is the daemon's close.
        shutdown(fd, SHUT_WR);
        bool closed = closed_by_peer(fd, 20000);
        close(fd);
        return closed ? 0 : 1;
    });
    // A result of -1 skips the checks on the foreign sender, while the checks on the names still
    // run.
    if (child != -1)
        EXPECT_EQ(child, 0);
    if (child != -1)
        EXPECT_TRUE(camera().tavrind().wait_output("refused: closed")) << camera().log_tail();
    for (const char *name : {"long", "bad", "evil"})
        EXPECT_NE(describe_status(port(), camera().url(name)), 200) << name;
    // The profile that the messages named must still answer under its old name.
    EXPECT_EQ(describe_status(port(), camera().url("live2")), 200);

    // A sender that says nothing is closed at the deadline; the update behind it is taken.
    UniqueFd silent(connect_unix(path));
    ASSERT_TRUE(silent.valid());
    // The silent connection was made first, so this update has to get past it.
    ASSERT_TRUE(web_->update({{"Network.Streaming.RTSP.R1.AccessName", "after"}}, "<index>1</index><UMedia>after</UMedia>"));
    EXPECT_TRUE(closed_by_peer(silent.get(), 20000));
    // The profile still lingered after its last viewer: its thread takes the change.
    EXPECT_TRUE(wait_until([&] { return describe_status(port(), camera().url("after")) == 200; }))
        << camera().log_tail();
}

// Profiles 0 and 1 share the source "mic" while only profile 0 has a viewer, so one message tests
// both a running and an idle profile.
TEST_F(ProfileUpdates, AudioCodecOfASourceChangesItsProfilesAndRestartsTheRunningOne)
{
    start("Properties.Audio.Enabled=yes\nAudio.Count=1\nAudio.Prifix=A\nAudio.A0.Name=mic\n"
          "Audio.A0.Codec.Type=AAC\nAudio.A0.Codec.AAC.BitRate=16\nStreamProfile.S0.Appearance.AudioOn=yes\n"
          "StreamProfile.S0.Appearance.Audio=mic\nStreamProfile.S1.Appearance.AudioOn=yes\n"
          "StreamProfile.S1.Appearance.Audio=mic\nStreamProfile.S2.Appearance.AudioOn=off\n");
    // Runs under the same root as the camera, and must be listening before the first client makes
    // profile 0 open its audio. As a local it is gone before TearDown stops the camera.
    DaemonProcess audio(AUDIO_DAEMON_PATH, {}, camera().root(), camera().root() + "/audio-daemon.out");
    ASSERT_TRUE(audio.wait_output("listening on")) << audio.output();
    // The AAC description is checked first, so that the later one proves a change.
    EXPECT_NE(describe(port(), camera().url("live1")).find("mpeg4-generic/8000"), std::string::npos);

    Viewer viewer(port(), camera().url("live1"));
    ASSERT_TRUE(viewer.play()) << camera().log_tail();
    ASSERT_TRUE(web_->update({{"Audio.A0.Codec.Type", "G711"}, {"Audio.A0.Codec.G711.Mode", "ulaw"}},
                             "<asource>0</asource><acodec>g.711_u-law</acodec>"));
    EXPECT_TRUE(viewer.ends()) << "its audio source sent the old codec: restarted";
    // The idle profile's file must change as well, although it has no viewer to restart.
    for (const char *file : {"/tmp/profile0", "/tmp/profile1"}) {
        std::string text = read_file(camera().root() + file);
        EXPECT_NE(text.find("<acodec>g.711_u-law</acodec>"), std::string::npos) << file << ": " << text;
    }
    std::string sdp = describe(port(), camera().url("live1"));
    EXPECT_NE(sdp.find("pcmu/8000"), std::string::npos) << sdp << camera().log_tail();
    // No stream is selected here, so video and audio codecs are both listed and the audio one is
    // searched for.
    ClientRun probe = camera().run("ffprobe", {"-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                               "stream=codec_name", "-of", "csv=p=0", camera().url("live1")});
    EXPECT_NE(probe.output.find("pcm_mulaw"), std::string::npos) << probe.output;
}

} // namespace
