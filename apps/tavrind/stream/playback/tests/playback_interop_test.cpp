// Playback of recordings end to end: the real tavrind under a temporary root whose
// "/mnt/rec" holds recordings made by ffmpeg, with authentication on, played by ffmpeg,
// GStreamer and a raw RTSP client, on the RTSP port and tunnelled in HTTP through the web
// front end.
#include "interop_camera.h"
#include "rtp_receiver.h"
#include "socket_support.h"
#include "tunnel_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace interop;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Much of the arithmetic below leans on these figures: 25 * 4 = 100 frames in four groups of 25.
// Some tests spell results out as literals (frame 75, 100 hashes, a duration of "4.0", a range
// start of 4.5 s that must lie past the end), so a new length has to be carried into them by hand.
constexpr int kSeconds = 4; // every recording is 4 s of 25 fps with a key frame a second
constexpr const char *kLogin = "admin:secret";
// The token after "Basic" also stands in the password file that SetUp writes; the two must change
// together, and kLogin with them.
constexpr const char *kBasic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";

// One row makes one file: `options` goes straight into a shell command between the inputs and the
// output path, and the extension of `name` later picks the transport in the frame-for-frame test.
struct Recording {
    const char *name;
    const char *options; // ffmpeg's output options
    const char *audioCodec; // what the client decodes the audio as
};

// In the H.264 rows "-g 25" puts a key frame on every full second, which the seek and scale tests
// count on, and "-bf 0" leaves out B-frames, so frames are stored in the order they are shown.
const Recording kRecordings[] = {
    {"h264.avi", "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_s16le", "pcm_s16be"},
    {"h264.mp4", "-c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -video_track_timescale 12800 -c:a aac", "aac"},
    {"mov.mp4", "-f mov -c:v libx264 -g 25 -bf 0 -pix_fmt yuv420p -c:a pcm_s16le", "pcm_s16be"},
    {"mjpeg.avi", "-c:v mjpeg -huffman default -q:v 4 -pix_fmt yuvj420p -c:a pcm_mulaw", "pcm_mulaw"},
};

// The recordings, made once for the whole run.
const std::string &recordings()
{
    // The order of the two statics matters: the lambda that fills `made` already uses `dir`. Both
    // are initialised on the first call only, so a failed run of ffmpeg is not tried again, and
    // each later call reports the failure anew.
    static TempDir dir;
    static bool made = [] {
        for (const Recording &r : kRecordings) {
            // Two generated inputs feed each file: a 320x240 test picture at 25 fps and a 1 kHz
            // tone. "-t" comes after both inputs and so limits the output, which makes picture and
            // sound end together at kSeconds.
            std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 "
                                          "-f lavfi -i sine=f=1000:r=8000 -t ") +
                              std::to_string(kSeconds) + " -ar 8000 -ac 1 " + r.options + " " + dir.path() + "/" + r.name;
            if (std::system(cmd.c_str()) != 0)
                return false;
        }
        return true;
    }();
    EXPECT_TRUE(made) << "ffmpeg could not make the recordings";
    return dir.path();
}

// The md5 column of ffmpeg's framemd5 lines.
std::vector<std::string> frame_hashes(const std::string &output)
{
    std::vector<std::string> hashes;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // A data line reads like "0, 5, 5, 1, 115200, <md5>": the hash follows the last comma and
        // one space, hence the step of 2. Only lines beginning with "0," are taken, which keeps to
        // output stream 0; lines beginning with "#" are ffmpeg's header.
        std::size_t comma = line.rfind(',');
        if (comma != std::string::npos && line.rfind("0,", 0) == 0)
            hashes.push_back(line.substr(comma + 2));
    }
    return hashes;
}

// Each test gets its own camera with its own root, since gtest builds a new fixture object per
// test. Nothing a test plays, writes or leaves running there reaches the next one; only the source
// recordings are shared.
class Playback : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(camera_.started()) << camera_.log_tail();
        testing_support::write_file(camera_.root() + "/var/auth/secret.passwd", "admin YWRtaW46c2VjcmV0\n");
        std::string cmd = "mkdir -p " + camera_.root() + "/mnt/rec && cp " + recordings() + "/* " + camera_.root() +
                          "/mnt/rec/";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // An empty `login` is for clients that carry the credentials another way, such as rtspsrc's
    // user-id property or an Authorization header.
    std::string url(const std::string &name, const std::string &login = kLogin) const
    {
        return camera_.url("file/mnt/rec/" + name, login);
    }
    // This is the reference for the playback tests: ffmpeg decodes the camera's copy straight from
    // disk, and since the md5 is taken over decoded pictures, equal lists mean the same frames in
    // the same order.
    std::vector<std::string> local_hashes(const std::string &name, const std::string &seek = "") const
    {
        std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
        if (!seek.empty())
            args.insert(args.end(), {"-ss", seek});
        args.insert(args.end(), {"-i", camera_.root() + "/mnt/rec/" + name, "-map", "0:v", "-f", "framemd5", "-"});
        return frame_hashes(camera_.run("ffmpeg", args).output);
    }
    Camera camera_{"Network.Streaming.Authentication=on"};
};

TEST_F(Playback, FfmpegPlaysEachRecordingToTheEndInRealTimeFrameForFrame)
{
    for (const Recording &r : kRecordings) {
        // AVI goes over TCP and the two .mp4 names over UDP, so one pass through the table covers
        // both transports.
        const char *transport = std::string(r.name).ends_with(".avi") ? "tcp" : "udp";
        std::string raw = camera_.root() + "/" + r.name + ".raw";
        // One ffmpeg run has two outputs: the video hashes on stdout and the audio as 16-bit mono
        // samples in `raw`. "-fps_mode passthrough" keeps ffmpeg from repeating or dropping frames
        // to even out the rate, which would spoil the one-to-one comparison with the local hashes.
        auto start = std::chrono::steady_clock::now();
        // Over UDP the server sends in real time whatever ffmpeg does: a socket buffer of
        // 4 MB (the kernel's default limit) holds seconds of it, where ffmpeg's default lost
        // packets, and so whole frames, when a loaded machine held ffmpeg back.
        ClientRun play = camera_.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                                transport, "-buffer_size", "4194304", "-i", url(r.name), "-map",
                                                "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-", "-map",
                                                "0:a", "-ar", "8000", "-ac", "1", "-f", "s16le", "-y", raw});
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<std::string> want = local_hashes(r.name);
        // The count is checked first because two empty lists would compare equal if ffmpeg failed
        // on both sides.
        ASSERT_EQ(want.size(), static_cast<std::size_t>(25 * kSeconds)) << r.name;
        EXPECT_EQ(frame_hashes(play.output), want) << r.name << " over " << transport << ": "
                                                   << play.output.substr(0, 2000) << camera_.log_tail();
        // With 4 s recordings the bound is 2.8 s. It is a lower bound only, so a slow machine
        // cannot fail it, while a server that sent the file unpaced would.
        EXPECT_GT(wall, 0.7 * kSeconds) << r.name << ": played faster than real time";
        std::string samples = read_file(raw);
        // Two bytes per sample at 8000 samples a second make 16000 bytes. This also makes sure
        // that the erase below, 4096 bytes or about a quarter of a second, leaves enough to
        // measure.
        ASSERT_GT(samples.size(), 2u * 8000) << r.name << ": at least a second of audio";
        samples.erase(0, 2 * 2048);
        auto [amplitude, rms] = tone_of(samples);
        // The rms of a pure sine is its amplitude divided by the square root of 2, so for a clean
        // tone both sides would be equal but for the factor 0.8. Noise, gaps or a wrong sample
        // format raise the total rms without raising the tone and push the ratio down.
        EXPECT_GT(amplitude / std::sqrt(2.0), 0.8 * rms) << r.name << ": the 1 kHz tone carries the audio";
    }
}

TEST_F(Playback, FfprobeSeesTheTracksAndTheDuration)
{
    // "csv=p=0" drops the section names, and ffprobe prints the codec name before the type
    // whatever order is asked for, hence "h264,video". The text "4.0" accepts a duration a few
    // hundredths over, such as 4.04.
    ClientRun probe = camera_.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                              "-show_entries", "stream=codec_type,codec_name:format=duration", "-of",
                                              "csv=p=0", url("h264.mp4")});
    EXPECT_NE(probe.output.find("h264,video"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac,audio"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("4.0"), std::string::npos) << "duration: " << probe.output;
}

TEST_F(Playback, SeekingWithRangeStartsAtTheKeyFrameThere)
{
    // "-ss" stands before "-i", so ffmpeg seeks in the RTSP input and asks the server to start at
    // 3 s, instead of decoding from the start and discarding frames.
    ClientRun play = camera_.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                            "-ss", "3", "-i", url("h264.mp4"), "-map", "0:v", "-fps_mode", "passthrough",
                                            "-f", "framemd5", "-"});
    std::vector<std::string> all = local_hashes("h264.mp4");
    std::vector<std::string> got = frame_hashes(play.output);
    // Both assertions guard the accesses below: front() needs a frame, and all[75] needs the full
    // list. At 25 fps, 3 s is frame 75, which opens the fourth group, so 25 frames remain to be
    // compared.
    ASSERT_FALSE(got.empty()) << play.output;
    ASSERT_EQ(all.size(), 100u);
    EXPECT_EQ(got.front(), all[75]) << "the first frame is the key frame at 3 s";
    EXPECT_EQ(got, std::vector<std::string>(all.begin() + 75, all.end()));
}

TEST_F(Playback, GstreamerPlaysToEndOfStream)
{
    // GStreamer is optional on the test machine; without it the test counts as skipped, not
    // failed.
    if (!program_exists("gst-launch-1.0"))
        GTEST_SKIP() << "no GStreamer";
    for (const char *name : {"h264.avi", "h264.mp4"}) {
        ClientRun gst = camera_.run("gst-launch-1.0",
                                    {"rtspsrc", "location=" + url(name, ""), "user-id=admin", "user-pw=secret",
                                     "protocols=tcp", "!", "decodebin", "!", "fakesink"},
                                    std::chrono::seconds(60));
        EXPECT_TRUE(played_to_the_end(gst)) << name << ": " << gst.output.substr(0, 2000);
    }
}

// A client speaking RTSP itself over one TCP connection, media interleaved.
class RawClient {
public:
    // The object owns the socket and closes it when destroyed, which is why it cannot be copied.
    // Tests use this to make a client leave: ending its scope ends the connection.
    explicit RawClient(int port) : fd_(testing_support::connect_tcp(port)) {}
    ~RawClient() { close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    // Sends a request and returns its reply's head; interleaved media read meanwhile are kept.
    std::string request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        // `headers` must consist of whole lines, each with its CRLF, since the Session line and
        // the closing blank line are appended directly. The Session line appears by itself once a
        // reply has named a session.
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
                           (session_.empty() ? "" : "Session: " + session_ + "\r\n") + "\r\n";
        send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
        // The buffer is looked at before each wait, so a reply that has already arrived is
        // returned at once. Replies are not matched by CSeq: the first whole one is taken as the
        // answer, so requests go out one at a time. The result is empty when 20 s pass or the
        // server closes without answering.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             std::chrono::steady_clock::now() < deadline;) {
            std::string reply;
            if (take_reply(reply)) {
                std::size_t at = reply.find("Session: ");
                // From "Session: 42;timeout=60" this keeps "42": 9 skips the header's name and
                // space, and the value ends at the semicolon or, without parameters, at the line
                // end. Only the first session seen is kept.
                if (at != std::string::npos && session_.empty())
                    session_ = reply.substr(at + 9, reply.find_first_of(";\r", at) - at - 9);
                return reply;
            }
            if (!fill(100))
                break;
        }
        return "";
    }
    // Reads media for `ms` milliseconds (or until the server closes); false once closed.
    bool read_for(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            const bool open = fill(20);
            take_media(); // also what came with the last reply, or just before the server closed
            if (!open)
                return false;
        }
        return true;
    }
    // Reads media until `done` holds (true), the server closes or `limit` passes (false).
    bool read_until(const std::function<bool()> &done, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        // The condition is tested before any reading, and once more on the way out, because the
        // last read may have brought what was awaited even though the server closed or the time
        // ran out.
        for (auto deadline = std::chrono::steady_clock::now() + limit; !done();) {
            if (std::chrono::steady_clock::now() >= deadline || !read_for(20))
                return done();
        }
        return true;
    }
    // Reads media until no frame has come for `quiet_ms` (false when none such came in the limit).
    bool read_until_quiet(int quiet_ms)
    {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;) {
            // Compares the frame count across one window of `quiet_ms` at a time. A closed
            // connection brings no frames either and also ends in true, so a caller that must tell
            // a pause from the end has to check the count itself, as the pause test does.
            const int before = video_frames();
            read_for(quiet_ms);
            if (video_frames() == before)
                return true;
        }
        return false;
    }
    // Video frames received so far (marker bits of channel 0).
    int video_frames() const
    {
        // The marker bit is set on the last RTP packet of a video frame, so a frame split over
        // many packets counts once, when it is complete. Channel 0 is the one the SETUP requests
        // here ask for; channel 1 is left for RTCP.
        int frames = 0;
        for (const auto &p : packets_)
            frames += p.channel == 0 && p.marker;
        return frames;
    }
    int fd() const { return fd_; }
    std::string debug() const { return std::to_string(packets_.size()) + " packets, pending " + std::to_string(in_.size()) + ": " + in_.substr(0, 300); }

private:
    bool fill(int wait_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        // A timeout counts as still open, so false is left for a connection that the peer closed
        // or that failed in recv.
        if (poll(&p, 1, wait_ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        in_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    // Takes every whole interleaved frame and reply there is (replies read while playing
    // are not looked at).
    void take_media()
    {
        std::string ignored;
        // The work is a side effect: each call moves the whole media frames at the front into
        // packets_, and the loop stops when only an incomplete piece is left for the next fill.
        while (take_reply(ignored)) {
        }
    }
    // Takes interleaved frames off the front; true with a whole reply when one is there.
    bool take_reply(std::string &reply)
    {
        // Media and replies share one byte stream and may be cut anywhere by TCP. Nothing is
        // removed from in_ until it is there whole, so a false return loses nothing and the next
        // call starts again at the same byte.
        for (;;) {
            if (in_.size() >= 4 && in_[0] == '$') {
                // An interleaved frame is "$", a channel byte and a 16-bit big-endian length: 0x05
                // 0x78 is 1400, so 1404 bytes must be present. The casts keep bytes from 0x80 up
                // from being read as negative numbers.
                std::size_t length = static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]);
                if (in_.size() < 4 + length)
                    return false;
                std::vector<rtp_test::RtpPacket> out;
                if (rtp_test::parse_interleaved(std::span(reinterpret_cast<const uint8_t *>(in_.data()), 4 + length), out))
                    packets_.insert(packets_.end(), out.begin(), out.end());
                // The frame is removed even when it could not be parsed, which keeps the buffer
                // aligned on the next frame or reply.
                in_.erase(0, 4 + length);
                continue;
            }
            // A "$" with fewer than 4 bytes behind it in the buffer also lands here; it cannot
            // contain the blank line, so the call waits for more.
            std::size_t end = in_.find("\r\n\r\n");
            if (in_.empty() || end == std::string::npos)
                return false;
            std::size_t body = 0;
            // The header counts only when it lies before the blank line, so text in the body or in
            // a later reply is not mistaken for it. With the blank line at offset 120 and a length
            // of 300, the reply is 120 + 4 + 300 = 424 bytes; without the header the body is
            // empty.
            if (std::size_t at = in_.find("Content-Length: "); at != std::string::npos && at < end)
                body = std::strtoul(in_.c_str() + at + 16, nullptr, 10);
            if (in_.size() < end + 4 + body)
                return false;
            reply = in_.substr(0, end + 4 + body);
            in_.erase(0, end + 4 + body);
            return true;
        }
    }
    int fd_;
    // Incremented before use, so a connection's first request carries CSeq 1, which the refusals
    // test looks for in the reply.
    int cseq_ = 0;
    std::string session_, in_;
    std::vector<rtp_test::RtpPacket> packets_;
};

// Takes a client up to the point where PLAY can follow, and sets up track 0 alone, so the frames
// counted on channel 0 are all video. The DESCRIBE reply is returned for the caller to check.
std::string play_to_ready(RawClient &client, const std::string &url)
{
    std::string describe = client.request("DESCRIBE", url, kBasic);
    std::string setup =
        client.request("SETUP", url + "/trackID=0", std::string(kBasic) + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
    EXPECT_NE(setup.find("200 OK"), std::string::npos) << setup;
    return describe;
}

TEST_F(Playback, PauseStopsTheFramesAndPlayResumesWithTheNextOne)
{
    for (const char *name : {"h264.mp4", "h264.avi"}) {
        RawClient client(camera_.rtsp_port());
        std::string url = camera_.url("file/mnt/rec/" + std::string(name));
        std::string describe = play_to_ready(client, url);
        EXPECT_NE(describe.find("200 OK"), std::string::npos) << describe;
        std::string play = client.request("PLAY", url, std::string(kBasic) + "Range: npt=0.000-\r\n");
        EXPECT_NE(play.find("200 OK"), std::string::npos) << play;
        // More than 20 of 100 frames means the pause falls about a second in, with most of the
        // recording still to come.
        EXPECT_TRUE(client.read_until([&] { return client.video_frames() > 20; }))
            << name << ": frames before the pause " << client.debug();
        EXPECT_NE(client.request("PAUSE", url, kBasic).find("200 OK"), std::string::npos) << camera_.log_tail(6000);
        // What was under way still comes, however late a loaded machine sends it; a playback
        // that goes on is never quiet for half a second.
        EXPECT_TRUE(client.read_until_quiet(500)) << name << ": frames go on after the pause";
        int paused_at = client.video_frames();
        // Quiet could also mean that the recording had run out; a count below 100 shows that the
        // pause caused it.
        EXPECT_LT(paused_at, 25 * kSeconds) << name << ": the pause came after the end";
        client.read_for(1000);
        EXPECT_EQ(client.video_frames(), paused_at) << name << ": frames while paused";
        // Without a Range header PLAY goes on from where the pause left the track. The loop below
        // then reads until the server closes the connection, and the exact total of 100 shows that
        // no frame was lost or sent twice around the pause.
        EXPECT_NE(client.request("PLAY", url, kBasic).find("200 OK"), std::string::npos);
        while (client.read_for(500)) {
        }
        EXPECT_EQ(client.video_frames(), 25 * kSeconds) << name << ": every frame once";
    }
}

TEST_F(Playback, ScaleTwoPlaysTheFirstHalfOfEachGroup)
{
    RawClient client(camera_.rtsp_port());
    std::string url = camera_.url("file/mnt/rec/h264.mp4");
    play_to_ready(client, url);
    std::string reply = client.request("PLAY", url, std::string(kBasic) + "Scale: 2\r\nRange: npt=0.000-\r\n");
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    while (client.read_for(500)) {
    }
    // Integer division gives 25 / 2 = 12, and the key frame counts as 0, so frames 0 to 11 of each
    // group are sent: 12 in each of the 4 groups, 48 in all.
    EXPECT_EQ(client.video_frames(), kSeconds * 12) << "the key frame and the next 11 of each 25";
}

TEST_F(Playback, RefusalsAnswerTheClient)
{
    RawClient first(camera_.rtsp_port());
    std::string url = camera_.url("file/mnt/rec/h264.mp4");
    std::string describe = play_to_ready(first, url);
    EXPECT_NE(describe.find("a=range:npt=0.000-"), std::string::npos) << describe;
    EXPECT_NE(describe.find("a=recvonly"), std::string::npos) << describe;
    // The first client must really be playing here, since the 503 below depends on the one
    // playback being taken.
    first.request("PLAY", url, kBasic);
    first.read_for(300);
    int before = first.video_frames();

    RawClient second(camera_.rtsp_port());
    EXPECT_NE(second.request("DESCRIBE", camera_.url("file/mnt/rec/h264.avi"), kBasic).find("503"),
              std::string::npos);
    EXPECT_TRUE(testing_support::closed_by_peer(second.fd(), 10000)) << "refused and closed";
    EXPECT_TRUE(first.read_until([&] { return first.video_frames() > before; })) << "the first playback goes on";

    // `login` holds a whole header line, or nothing. The first two rows differ only in whether the
    // file exists and must get the same 401, so the login is asked for before the file is looked
    // up; the others log in and get 404.
    struct {
        const char *name;
        std::string path;
        std::string login;
        const char *status;
    } cases[] = {
        {"no login", "file/mnt/rec/h264.avi", "", "401"},
        {"no login, missing file", "file/mnt/rec/none.mp4", "", "401"},
        {"outside the recordings", "file/etc/device.mp4", kBasic, "404"},
        {"climbing out", "file/mnt/rec/../../etc/x.avi", kBasic, "404"},
        {"missing file", "file/mnt/rec/none.mp4", kBasic, "404"},
    };
    shutdown(first.fd(), SHUT_RDWR); // the playback ends with its last client
    for (const auto &c : cases) {
        // The first playback must have ended before a new one is looked at.
        std::string reply;
        // Each attempt opens a new connection, because a refused one is closed by the server. The
        // wait ends at the first answer other than 503, and `reply` keeps it for the checks below.
        testing_support::wait_until(
            [&] {
                RawClient client(camera_.rtsp_port());
                reply = client.request("DESCRIBE", camera_.url(c.path), c.login);
                return reply.find("503") == std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(100));
        EXPECT_NE(reply.find(std::string("RTSP/1.0 ") + c.status), std::string::npos) << c.name << ": " << reply;
        EXPECT_NE(reply.find("CSeq: 1"), std::string::npos) << c.name;
    }
}

// Through the web front end's tunnel a playback asks for the login before its file is
// looked up and runs one at a time, as on the RTSP port.
TEST_F(Playback, TunnelledPlaybackAsksForTheLoginFirstAndRunsOneAtATime)
{
    std::vector<std::string> want = local_hashes("h264.mp4");
    // The URL is put together by hand because it must name the web front end's port, with the
    // login in it; the "http" transport makes ffmpeg open the tunnel.
    ClientRun play = camera_.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "http",
                                            "-i", "rtsp://" + std::string(kLogin) + "@127.0.0.1:" +
                                                      std::to_string(camera_.web_port()) + "/file/mnt/rec/h264.mp4",
                                            "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    EXPECT_EQ(frame_hashes(play.output), want) << "ffmpeg through the tunnel, frame for frame: "
                                               << play.output.substr(0, 2000) << camera_.log_tail();

    // Without a login the answer is 401 whether the file exists or not, and the tunnel
    // stays for the retry; with it, a missing file is 404 and the tunnel is closed.
    std::string missing = camera_.tunnel_url("file/mnt/rec/none.mp4");
    TunnelClient lost(camera_.web_port(), "/file/mnt/rec/none.mp4", "Lost1x");
    ASSERT_TRUE(lost.ready()) << camera_.web_log();
    // Both requests travel through the same tunnel: the 401 must leave it usable for the second,
    // which carries the login, and only the 404 closes it. The CSeq checks tie each answer to its
    // request.
    EXPECT_EQ(lost.ask(rtsp_request("DESCRIBE", missing, 1)), 401) << camera_.log_tail();
    EXPECT_NE(lost.replies().last().find("CSeq: 1\r\n"), std::string::npos) << lost.replies().last();
    EXPECT_EQ(lost.ask(rtsp_request("DESCRIBE", missing, 2, kBasic)), 404) << camera_.log_tail();
    EXPECT_NE(lost.replies().last().find("CSeq: 2\r\n"), std::string::npos) << lost.replies().last();
    EXPECT_TRUE(testing_support::closed_by_peer(lost.get_fd(), 10000)) << "refused and closed";

    std::string url = camera_.tunnel_url("file/mnt/rec/h264.mp4");
    TunnelClient first(camera_.web_port(), "/file/mnt/rec/h264.mp4", "First1x");
    ASSERT_TRUE(first.ready()) << camera_.web_log();
    EXPECT_EQ(first.ask(rtsp_request("OPTIONS", url, 1)), 401);
    EXPECT_EQ(first.ask(rtsp_request("DESCRIBE", url, 2, kBasic)), 200) << camera_.log_tail();
    EXPECT_EQ(first.ask(rtsp_request("SETUP", url + "/trackID=0", 3,
                                     std::string(kBasic) + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
              200);
    std::string last = first.replies().last();
    std::size_t at = last.find("Session: ");
    ASSERT_NE(at, std::string::npos) << last;
    std::string session = last.substr(at + 9, last.find_first_of(";\r", at) - at - 9);
    EXPECT_EQ(first.ask(rtsp_request("PLAY", url, 4, std::string(kBasic) + "Session: " + session + "\r\n")), 200);
    EXPECT_TRUE(first.replies().read_for(300));

    // A second playback, tunnelled or on the RTSP port, is refused while the first plays on.
    TunnelClient second(camera_.web_port(), "/file/mnt/rec/h264.avi", "Second1x");
    ASSERT_TRUE(second.ready()) << camera_.web_log();
    EXPECT_EQ(second.ask(rtsp_request("DESCRIBE", camera_.tunnel_url("file/mnt/rec/h264.avi"), 1, kBasic)), 503);
    EXPECT_TRUE(testing_support::closed_by_peer(second.get_fd(), 10000)) << "refused and closed";
    // The third client comes in on the RTSP port while the tunnelled playback runs, which shows
    // that both ways in share one playback.
    RawClient direct(camera_.rtsp_port());
    EXPECT_NE(direct.request("DESCRIBE", this->url("h264.avi", ""), kBasic).find("RTSP/1.0 503"), std::string::npos);
    // Counted after the refusals, so the frames awaited below can only have come since then and
    // show that the first playback outlived them.
    int before = first.replies().frames();
    EXPECT_TRUE(testing_support::wait_until([&] {
        first.replies().read_for(100);
        return first.replies().frames() > before;
    })) << "the first playback goes on";
}

// An AVI recording cut after its movi list's first video chunk (or before any chunk), the
// list's size set to 0 (an open end), in a 4 GiB sparse file whose rest reads as zeros:
// data without a chunk marker.
void write_open_avi(const std::string &from, const std::string &to, bool keep_first_chunk)
{
    std::string bytes = read_file(from);
    std::size_t movi = bytes.find("movi");
    // A RIFF list is "LIST", a 4-byte size and the list type, so the marker sits 8 bytes before
    // "movi" and the size 4 bytes before it. A failed ASSERT leaves only this helper; the calling
    // test runs on, marked as failed.
    ASSERT_TRUE(movi != std::string::npos && movi >= 8 && bytes.compare(movi - 8, 4, "LIST") == 0) << from;
    std::size_t end = movi + 4;
    // Walks the chunks from just behind "movi" and stops after the first "00dc" chunk, the video
    // data of stream 0; audio chunks ahead of it are kept as well. Without keep_first_chunk the
    // loop does not run and the cut falls right behind "movi".
    for (bool video = false; keep_first_chunk && !video && end + 8 <= bytes.size();) {
        video = bytes.compare(end, 4, "00dc") == 0;
        // The size is little-endian. The top byte is widened to uint32_t before the shift, since a
        // value from 0x80 up would not fit a signed int.
        uint32_t size = static_cast<uint8_t>(bytes[end + 4]) | static_cast<uint8_t>(bytes[end + 5]) << 8 |
                        static_cast<uint8_t>(bytes[end + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[end + 7])) << 24;
        // Chunks are padded to an even length that the size leaves out: a size of 1001 advances by
        // 8 + 1001 + 1 = 1010 bytes.
        end += 8 + size + (size & 1);
    }
    bytes.resize(end);
    bytes.replace(movi - 4, 4, std::string(4, '\0'));
    testing_support::write_file(to, bytes);
    // Growing a file with truncate adds a hole that takes no disk space and reads as zeros. The LL
    // suffix is needed because 4 << 30 does not fit an int.
    ASSERT_EQ(truncate(to.c_str(), 4LL << 30), 0) << to;
}

// A client whose DESCRIBE was not refused as busy, asked again while it is (a playback
// that ended is let go of by its thread a moment later); its reply in `reply`.
std::unique_ptr<RawClient> describe_when_free(int port, const std::string &url, std::string *reply)
{
    for (int attempt = 0;; ++attempt) {
        auto client = std::make_unique<RawClient>(port);
        *reply = client->request("DESCRIBE", url, kBasic);
        // After 300 waits of 0.1 s, about 30 s, the busy reply is handed back as it is, so the
        // caller's own check fails and shows it. The returned client is still connected; dropping
        // it ends whatever it holds.
        if (reply->find("RTSP/1.0 503") == std::string::npos || attempt == 300)
            return client;
        usleep(100000);
    }
}

TEST_F(Playback, AviOverFillerIsRefusedOrEndsWithItsClientAndTheNextPlaybackIsServed)
{
    std::string rec = camera_.root() + "/mnt/rec/";
    write_open_avi(rec + "h264.avi", rec + "filler.avi", false);
    write_open_avi(rec + "h264.avi", rec + "tail.avi", true);
    {
        // The inner scopes matter: each client closes its connection at the closing brace, before
        // the next playback is asked for.
        RawClient client(camera_.rtsp_port());
        std::string reply = client.request("DESCRIBE", camera_.url("file/mnt/rec/filler.avi"), kBasic);
        EXPECT_NE(reply.find("RTSP/1.0 404"), std::string::npos) << "no chunk near the start: refused at once\n"
                                                                  << reply << camera_.log_tail();
    }
    {
        std::string url = camera_.url("file/mnt/rec/tail.avi"), describe;
        std::unique_ptr<RawClient> client = describe_when_free(camera_.rtsp_port(), url, &describe);
        ASSERT_NE(describe.find("200 OK"), std::string::npos) << describe << camera_.log_tail();
        std::string setup =
            client->request("SETUP", url + "/trackID=0", std::string(kBasic) + "Transport: RTP/AVP/TCP;interleaved=0-1\r\n");
        EXPECT_NE(setup.find("200 OK"), std::string::npos) << setup;
        EXPECT_NE(client->request("PLAY", url, kBasic).find("200 OK"), std::string::npos);
        client->read_for(1000);
        EXPECT_GE(client->video_frames(), 1) << client->debug();
    } // the client leaves while its playback passes over the zeros
    std::string next;
    // The returned client is dropped at once, as only the reply counts. A playback still stuck in
    // the zeros would keep the answer at 503 until the attempts run out.
    describe_when_free(camera_.rtsp_port(), camera_.url("file/mnt/rec/h264.mp4"), &next);
    EXPECT_NE(next.find("RTSP/1.0 200 OK"), std::string::npos)
        << "the playback whose client left still holds the server\n" << next << camera_.log_tail();
}

TEST_F(Playback, RangesOutsideTheRecordingAreRefusedAndHugeScalesPlayed)
{
    RawClient client(camera_.rtsp_port());
    std::string url = camera_.url("file/mnt/rec/h264.mp4");
    play_to_ready(client, url);
    // A huge number, infinity and a start just past the 4 s end must all be refused without harm
    // to the session: the PLAY that follows uses the same connection and setup.
    for (const char *range : {"Range: npt=1e30-\r\n", "Range: npt=inf-\r\n", "Range: npt=4.5-\r\n"}) {
        std::string reply = client.request("PLAY", url, std::string(kBasic) + range);
        EXPECT_NE(reply.find("RTSP/1.0 457 Invalid Range"), std::string::npos) << range << reply << camera_.log_tail();
    }
    // The URL ends in a slash here, so that form of the address is covered too.
    std::string play = client.request("PLAY", url + "/", std::string(kBasic) + "Scale: 1e30\r\nRange: npt=0.000-\r\n");
    EXPECT_NE(play.find("200 OK"), std::string::npos) << play << camera_.log_tail();
    EXPECT_NE(play.find("Scale: 16.0\r\n"), std::string::npos) << "the fastest speed played\n" << play;
    while (client.read_for(500)) {
    }
    // With the scale held to 16, 25 / 16 = 1, so only count 0, the key frame, is taken from each
    // group: 4 frames in all.
    EXPECT_EQ(client.video_frames(), kSeconds) << "at scale 16 the key frames alone\n" << client.debug();
    std::string next;
    describe_when_free(camera_.rtsp_port(), url, &next);
    EXPECT_NE(next.find("RTSP/1.0 200 OK"), std::string::npos) << "the server plays on\n" << next;
}

} // namespace
