// HTTP push end to end against the running camera: the real tavrind encodes its Motion
// JPEG profile and pushes it to real HTTP clients (curl, ffmpeg, headless Chromium and
// raw sockets), on the RTSP port and through the web front end stand-in's port.
#include "codec_test_util.h"
#include "daemon_process.h"
#include "interop_camera.h"
#include "http.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr char kJpegProfile[] = "mjpeg"; // 640x360 at 10 frames per second in the demo configuration
constexpr int kJpegWidth = 640;
constexpr int kJpegHeight = 360;
std::string jpeg_size() { return std::to_string(kJpegWidth) + "x" + std::to_string(kJpegHeight); }

// A connected client that has sent its GET; -1 when the connection failed. A receive
// buffer size above 0 is set before connecting (a small one makes a stalled reader).
int push_client(int port, const std::string &target, int receive_buffer = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Splits a push as it arrives: the response header, then whole parts framed by the
// boundary line and their Content-Length. Any misframed byte stops it with an error.
class PushReader {
public:
    // Takes more bytes; false once the stream is misframed.
    bool feed(std::string_view bytes)
    {
        buffer_.append(bytes);
        while (error_.empty() && split_one()) {
        }
        return error_.empty();
    }
    // Reads from fd until `parts` whole parts arrived, the peer closed or the deadline passed.
    bool read_parts(int fd, std::size_t parts, std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        auto end = std::chrono::steady_clock::now() + deadline;
        char chunk[65536];
        while (payloads_.size() < parts && error_.empty() && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            feed(std::string_view(chunk, static_cast<std::size_t>(n)));
        }
        return payloads_.size() >= parts;
    }

    const std::string &header() const { return header_; }
    const std::vector<std::string> &payloads() const { return payloads_; }
    const std::vector<std::string> &types() const { return types_; }
    const std::string &error() const { return error_; }
    // Bytes after the last whole part: the start of a part that is still arriving.
    std::size_t pending() const { return buffer_.size(); }

private:
    bool split_one()
    {
        if (!header_done_) {
            std::size_t end = buffer_.find("\r\n\r\n");
            if (end == std::string::npos)
                return false;
            header_ = buffer_.substr(0, end + 4);
            buffer_.erase(0, end + 4);
            header_done_ = true;
            return true;
        }
        std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            if (buffer_.size() >= 4096)
                fail("no end of part headers in 4096 bytes");
            return false; // the part headers are still arriving
        }
        const std::string boundary = "--myboundary\r\nContent-Type: ";
        if (buffer_.compare(0, boundary.size(), boundary) != 0)
            return fail("part does not start with the boundary line");
        std::size_t type_end = buffer_.find("\r\n", boundary.size());
        const std::string length_line = "\r\nContent-Length: ";
        if (buffer_.compare(type_end, length_line.size(), length_line) != 0 ||
            type_end + length_line.size() >= end)
            return fail("no Content-Length line");
        std::size_t length = std::strtoul(buffer_.c_str() + type_end + length_line.size(), nullptr, 10);
        std::size_t payload = end + 4;
        if (buffer_.size() < payload + length + 2)
            return false;
        if (buffer_.compare(payload + length, 2, "\r\n") != 0)
            return fail("part not closed by CR LF after Content-Length bytes");
        types_.push_back(buffer_.substr(boundary.size(), type_end - boundary.size()));
        payloads_.push_back(buffer_.substr(payload, length));
        buffer_.erase(0, payload + length + 2);
        return true;
    }
    bool fail(const std::string &why)
    {
        error_ = why + " (after " + std::to_string(payloads_.size()) + " parts)";
        return false;
    }

    std::string buffer_, header_, error_;
    bool header_done_ = false;
    std::vector<std::string> payloads_, types_;
};

// Decodes one JPEG with libavcodec; its size, or 0x0 when it does not decode.
std::pair<int, int> decode_jpeg(const std::string &jpeg)
{
    codec_test::Decoder decoder(false);
    std::vector<codec_test::Decoded> pictures;
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size());
    if (!decoder.decode(bytes, pictures))
        return {0, 0};
    decoder.flush(pictures);
    if (pictures.size() != 1)
        return {0, 0};
    return {pictures[0].width, pictures[0].height};
}

// Runs a shell command; its exit status (-1 when it did not exit normally).
int run(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Entry { RtspPort, WebFrontEnd };

// The camera: event daemon and web front end stand-ins and the real tavrind, on free
// ports under a temporary camera root.
class LiveCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        camera_ = std::make_unique<interop::Camera>();
        ASSERT_TRUE(camera_->started()) << camera_->log_tail();
        tavrind_ = &camera_->tavrind();
        port_ = camera_->rtsp_port();
        web_port_ = camera_->web_port();
    }
    void TearDown() override { EXPECT_EQ(camera_->stop(), 0) << camera_->log_tail(); }

    int port(Entry entry) const { return entry == Entry::RtspPort ? port_ : web_port_; }
    std::string url(Entry entry, const std::string &profile = kJpegProfile) const
    {
        return "http://127.0.0.1:" + std::to_string(port(entry)) + "/stream?uri=" + profile;
    }
    std::string logs() const { return camera_->log() + camera_->web_log(); }
    std::string root() const { return camera_->root(); }

    std::unique_ptr<interop::Camera> camera_;
    DaemonProcess *tavrind_ = nullptr;
    int port_ = 0, web_port_ = 0;
};

constexpr Entry kEntries[] = {Entry::RtspPort, Entry::WebFrontEnd};
const char *entry_name(Entry entry) { return entry == Entry::RtspPort ? "RTSP port" : "web front end"; }

TEST_F(LiveCamera, CurlGetsTheExactHeaderAndWholeDecodableJpegParts)
{
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entry_name(entry));
        std::string headers = root() + "/headers";
        std::string body = root() + "/body";
        // curl writes the push until head has 300 kB (about a dozen parts of this profile)
        // and closes the pipe; -m only bounds a camera that sends nothing.
        run("curl -s -N -m 60 -D " + headers + " '" + url(entry) + "' | head -c 300000 > " + body);
        EXPECT_EQ(read_file(headers), kHttpPushResponse) << logs();
        PushReader reader;
        reader.feed(kHttpPushResponse);
        EXPECT_TRUE(reader.feed(read_file(body))) << reader.error();
        ASSERT_GE(reader.payloads().size(), 3u) << "bytes: " << read_file(body).size() << "\n" << logs();
        for (std::size_t i = 0; i < reader.payloads().size(); ++i) {
            EXPECT_EQ(reader.types()[i], "image/jpeg") << "part " << i;
            EXPECT_EQ(decode_jpeg(reader.payloads()[i]), std::make_pair(kJpegWidth, kJpegHeight)) << "part " << i;
        }
    }
}

TEST_F(LiveCamera, FfmpegDecodesFramesOfTheJpegPush)
{
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entry_name(entry));
        std::string out = root() + "/frames.crc";
        // No format option: ffmpeg picks its multipart demuxer from the response's Content-Type.
        // Judged by what it decoded and whether it complained, not by how it quit.
        run("ffmpeg -v error -nostdin -rw_timeout 60000000 -xerror -i '" + url(entry) + "' -frames:v 5 -f framecrc -y " +
            out + " 2>" + root() + "/ffmpeg.err");
        EXPECT_EQ(read_file(root() + "/ffmpeg.err"), "") << logs();
        std::string crc = read_file(out);
        int decoded = 0;
        for (std::size_t at = crc.find("\n0,"); at != std::string::npos; at = crc.find("\n0,", at + 1))
            ++decoded;
        EXPECT_EQ(decoded, 5) << crc;
        EXPECT_NE(crc.find("#dimensions 0: " + jpeg_size()), std::string::npos) << crc;
    }
}

// Signal statistics of the top left 640x360 of a PNG (ffprobe's signalstats):
// {YLOW, YHIGH} (the 10th and 90th percentile of luma), {-1, -1} when unreadable.
std::pair<int, int> luma_spread(const std::string &png, const std::string &scratch)
{
    if (run("ffprobe -v error -f lavfi -i 'movie=" + png + ",crop=640:360:0:0,signalstats' -show_entries "
            "frame_tags=lavfi.signalstats.YLOW,lavfi.signalstats.YHIGH -of default=nw=1 >" + scratch) != 0)
        return {-1, -1};
    std::string text = read_file(scratch);
    auto value = [&](const std::string &key) {
        std::size_t at = text.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 1);
    };
    return {value("TAG:lavfi.signalstats.YLOW"), value("TAG:lavfi.signalstats.YHIGH")};
}

TEST_F(LiveCamera, HeadlessChromiumShowsThePushedImage)
{
    if (run("command -v chromium >/dev/null") != 0)
        GTEST_SKIP() << "chromium is not installed (scripts/install-deps)";
    // The picture fills the top left 640x360 of a white page; the text below it reports
    // the image's size once its first part has been shown.
    std::string page = root() + "/push.html";
    write_file(page, "<!DOCTYPE html><html><body style=\"margin:0;background:#fff\">"
                     "<img style=\"position:absolute;left:0;top:0;width:640px;height:360px\" src=\"" +
                         url(Entry::RtspPort) + "\" "
                         "onload=\"document.getElementById('result').textContent='loaded '+this.naturalWidth+'x'+"
                         "this.naturalHeight\" "
                         "onerror=\"document.getElementById('result').textContent='error'\">"
                         "<p id=\"result\" style=\"position:absolute;top:370px\">waiting</p></body></html>");
    std::string common = "timeout -k 5 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                         "--disable-background-networking --disable-component-update --disable-sync "
                         "--user-data-dir=" + root() + "/chromium --virtual-time-budget=3000 ";
    std::string dom = root() + "/dom.html";
    run(common + "--dump-dom file://" + page + " >" + dom + " 2>" + root() + "/chromium.err");
    EXPECT_NE(read_file(dom).find("loaded " + jpeg_size()), std::string::npos)
        << read_file(dom) << read_file(root() + "/chromium.err") << logs();

    // The screenshot shows the picture where a blank or broken image would leave the page white.
    std::string shot = root() + "/push.png";
    run(common + "--window-size=640,420 --screenshot=" + shot + " file://" + page + " >/dev/null 2>&1");
    auto [low, high] = luma_spread(shot, root() + "/stats");
    ASSERT_GE(low, 0) << "no readable screenshot";
    EXPECT_LT(low, 200) << "the picture area is white";
    EXPECT_GT(high - low, 64) << "the picture area is one flat colour";
}

TEST_F(LiveCamera, StalledAndSlowReadersDoNotSlowTheOtherClients)
{
    constexpr std::size_t kMeasured = 15;
    int steady = push_client(port_, std::string("/stream?uri=") + kJpegProfile);
    ASSERT_GE(steady, 0);
    PushReader reader;
    ASSERT_TRUE(reader.read_parts(steady, 5)) << reader.error() << logs();
    EXPECT_EQ(reader.header(), kHttpPushResponse);

    // The profile's rate as the steady client sees it alone.
    auto alone_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader.read_parts(steady, 5 + kMeasured)) << reader.error();
    auto alone = std::chrono::steady_clock::now() - alone_start;

    // Six clients that never read and one that takes 1 KB every 100 ms: sends that waited
    // for them would hold the profile thread far longer than a frame period per frame.
    std::vector<int> slow;
    for (int i = 0; i < 6; ++i)
        slow.push_back(push_client(port_, std::string("/stream?uri=") + kJpegProfile, 4096));
    int trickle = push_client(port_, std::string("/stream?uri=") + kJpegProfile, 4096);
    slow.push_back(trickle);
    for (int fd : slow)
        ASSERT_GE(fd, 0);
    auto trickle_read = [&] {
        char buf[1024];
        recv(trickle, buf, sizeof buf, MSG_DONTWAIT);
    };
    // Let their sockets fill up before measuring again.
    for (std::size_t want = reader.payloads().size() + 10; reader.payloads().size() < want;) {
        ASSERT_TRUE(reader.read_parts(steady, reader.payloads().size() + 1)) << reader.error() << logs();
        trickle_read();
    }
    auto with_slow_start = std::chrono::steady_clock::now();
    for (std::size_t want = reader.payloads().size() + kMeasured; reader.payloads().size() < want;) {
        ASSERT_TRUE(reader.read_parts(steady, reader.payloads().size() + 1)) << reader.error() << logs();
        trickle_read();
    }
    auto with_slow = std::chrono::steady_clock::now() - with_slow_start;
    // Both spans cover the same number of parts of the same profile, so they compare rates,
    // not durations: a sender that waited for the stalled clients would stretch the second
    // span several times over (five times in a trial with a blocking sender). The factor
    // leaves room for a machine whose load changes.
    EXPECT_LT(with_slow, 3 * alone) << kMeasured << " parts alone took "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()
                                    << " ms, with slow readers "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(with_slow).count()
                                    << " ms";
    for (std::size_t i = 0; i < reader.payloads().size(); i += 10)
        EXPECT_EQ(decode_jpeg(reader.payloads()[i]), std::make_pair(kJpegWidth, kJpegHeight)) << "part " << i;
    for (int fd : slow)
        close(fd);
    close(steady);
}

TEST_F(LiveCamera, UnknownProfileIsAnsweredNotFound)
{
    for (Entry entry : kEntries) {
        SCOPED_TRACE(entry_name(entry));
        std::string out = root() + "/status";
        run("curl -s -m 30 -o /dev/null -w '%{http_code}' '" + url(entry, "nosuch") + "' >" + out);
        EXPECT_EQ(read_file(out), "404") << logs();
    }
    // Requests that reach a profile's thread and are refused there (a media name that only
    // starts like the profile's, a method other than GET) are answered and closed, so
    // that they never hold a place of the client limit.
    for (const char *request : {"GET /mjpeg?x HTTP/1.1\r\n\r\n", "HEAD /mjpeg HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(request);
        int fd = connect_tcp(port_);
        ASSERT_GE(fd, 0);
        send(fd, request, std::strlen(request), MSG_NOSIGNAL);
        EXPECT_TRUE(closed_by_peer(fd)) << logs();
        close(fd);
    }
}

} // namespace
