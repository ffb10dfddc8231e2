// End to end: electronic pan, tilt and zoom of image 0 on the real tavrind while an H.264
// stream runs. The window moves with every encoded frame, as the ePTZ queries show; the
// pictures, decoded by ffprobe, keep the stream's size: the crop window is not applied
// to the encoded picture.
#include "program_paths.h"
#include "unix_socket.h"

#include "byte_order.h"
#include "media_packet_header.h"
#include "unique_fd.h"

#include "daemon_process.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>

using namespace testing_support;

namespace {

// Drives a running daemon over its Unix socket: text requests steer and query the view window,
// while one separate connection carries the video. SetUp edits the configuration before the daemon
// starts, because the picture size has to be in place by then. open_stream performs the stream
// handshake and returns a bare descriptor, which a StreamReader takes over and drains on its own
// thread while the test body sends requests. The reader's frame count serves as the clock for
// "still at the edge", and it must be stopped before its count and bytes are compared with what
// ffprobe decodes.
constexpr int kReadWaitMs = 15000;
constexpr const char *kStream = "<index>0</index><codec>H264</codec><resolution>1280x720</resolution><fps>15</fps>";

// Reads the frames of a started stream until stopped, keeping the payloads.
class StreamReader {
public:
    // Takes ownership of the descriptor and starts reading at once, so the handshake must be
    // finished before construction.
    explicit StreamReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~StreamReader() { stop(); }
    // The flag is looked at between packets only, so the join can last as long as a pending read,
    // up to kReadWaitMs for each part. The joinable check lets the destructor call this again
    // after an explicit stop.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int frames() const { return frames_; }
    // Returns a copy made under the lock, since the reader thread may be appending to the string.
    std::string bytes() const
    {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    void run()
    {
        while (!stop_) {
            uint8_t raw[kMediaPacketHeaderSize];
            MediaPacketHeader header{};
            // A timeout, a closed connection or an undecodable header ends the thread quietly. The
            // frame count then stands still, and the waits on it in the test run out.
            if (!read_exact(fd_.get(), raw, sizeof raw, kReadWaitMs) ||
                !media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &header))
                return;
            std::string payload(header.payload_size, '\0');
            if (!read_exact(fd_.get(), payload.data(), payload.size(), kReadWaitMs))
                return;
            std::lock_guard lock(mutex_);
            bytes_ += payload;
            // Counted after the append and under the same lock, so a count of n means that n
            // payloads are already stored.
            ++frames_;
        }
    }

    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0};
    mutable std::mutex mutex_;
    std::string bytes_;
    // Declared last because members are initialised in this order: the thread uses the descriptor,
    // flag, counter and mutex as soon as it starts.
    std::thread thread_;
};

// Collects standard output only. A command that cannot be started yields an empty string, which
// fails the caller's comparison.
std::string run(const std::string &command)
{
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Spells the window exactly as the daemon answers query 9, so positions are compared as whole
// strings.
std::string window(int x, int y, int w, int h)
{
    return "<offsetX>" + std::to_string(x) + "</offsetX><offsetY>" + std::to_string(y) + "</offsetY><offsetW>" +
           std::to_string(w) + "</offsetW><offsetH>" + std::to_string(h) + "</offsetH>";
}

class Eptz : public ::testing::Test {
protected:
    TempDir root;
    std::unique_ptr<DaemonProcess> daemon;

    void SetUp() override
    {
        make_camera_root(root.path());
        // Image 0 at 1280x720: its crop window starts as the whole 1280x720 picture.
        std::string config = read_file(root.file("/etc/device.conf"));
        for (const char *key : {"Image.I0.Appearance.MaxResolution=", "Image.I0.Appearance.Resolution="}) {
            const std::size_t at = config.find(key);
            ASSERT_NE(at, std::string::npos) << key;
            // Replaces the key and its old value up to the line end, leaving the newline and the
            // other settings alone.
            config.replace(at, config.find('\n', at) - at, std::string(key) + "1280x720");
        }
        write_file(root.file("/etc/device.conf"), config);
        daemon = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", socket()}, root.path(),
                                                 root.file("/tavrind.log"));
        ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    }
    void TearDown() override
    {
        daemon->signal(SIGTERM);
        // A nonzero exit status after SIGTERM fails the test, so orderly shutdown is checked too.
        EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
    }
    std::string socket() const { return root.file("/tmp/video.sck"); }
    std::string ask(const std::string &text) { return unix_exchange(socket(), text); }
    // Query 9 answers with the window; query 14 answers "1" while it moves and "0" at rest.
    std::string query(int number) { return ask("<index>0</index><ePTZ>" + std::to_string(number) + "</ePTZ>"); }

    // The H.264 stream of image 0, started (its parameter sets read).
    int open_stream()
    {
        int served = -1;
        wait_until(
            [&] {
                // Each attempt uses a fresh connection, closed by UniqueFd if any step fails, so a
                // retry never resumes a half-finished handshake.
                UniqueFd fd(unix_socket_connect(socket().c_str()));
                uint8_t length[4];
                if (!fd.valid() || send(fd.get(), kStream, std::strlen(kStream), 0) <= 0)
                    return false;
                for (int set = 0; set < 2; ++set) { // SPS, then PPS
                    if (!read_exact(fd.get(), length, 4, kReadWaitMs))
                        return false;
                    // Each parameter set comes as a 4-byte little-endian length and that many
                    // bytes. They are read to reach the end of the handshake and then discarded.
                    std::string skip(load_le32(length), '\0');
                    if (!read_exact(fd.get(), skip.data(), skip.size(), kReadWaitMs))
                        return false;
                }
                send(fd.get(), "START", 5, 0);
                // Release keeps the connection open past this scope. Without a successful attempt
                // the result stays -1.
                served = fd.release();
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(200));
        return served;
    }
};

TEST_F(Eptz, MovesAndGoingToATargetFollowTheEncodedFramesAndThePicturesKeepTheirSize)
{
    const int fd = open_stream();
    ASSERT_GT(fd, 0) << daemon->output();
    StreamReader stream(fd);
    EXPECT_EQ(query(9), window(0, 0, 1280, 720)) << "the first stream sets the view area up";
    EXPECT_EQ(query(14), "0");

    // Down and right at speed 100 until the window meets the frame's bottom right corner,
    // the last steps in whole 16-pixel units: (632, 348).
    EXPECT_EQ(ask("<index>0</index><pan_speed>100</pan_speed><tilt_speed>100</tilt_speed><ePTZ>8</ePTZ>"), "");
    // The window keeps its size while moving, so its far corner ends at (632 + 1280, 348 + 720) =
    // (1912, 1068).
    ASSERT_TRUE(wait_until([&] { return query(9) == window(632, 348, 1280, 720); }, std::chrono::seconds(60)))
        << query(9);
    const int frames_at_edge = stream.frames();
    // At least six more frames must pass, giving the window time to overshoot or drop out of the
    // moving state before both are checked.
    ASSERT_TRUE(wait_until([&] { return stream.frames() > frames_at_edge + 5; }));
    EXPECT_EQ(query(14), "1") << "a move keeps moving at the edge";
    EXPECT_EQ(query(9), window(632, 348, 1280, 720));
    ask("<index>0</index><ePTZ>12</ePTZ>");
    EXPECT_TRUE(wait_until([&] { return query(14) == "0"; }));

    // To a quarter-size window at (96, 80): zoom in, move, and stop by itself.
    ask("<index>0</index><offset_pos>96,80</offset_pos><offset_res>640x360</offset_res><zoom_speed>1</zoom_speed>"
        "<ePTZ>11</ePTZ>");
    // Both conditions are needed: "0" alone could be seen before the move begins, and the window
    // alone could match while it is still moving.
    ASSERT_TRUE(wait_until([&] { return query(14) == "0" && query(9) == window(96, 80, 640, 360); },
                           std::chrono::seconds(60)))
        << query(9) << " moving " << query(14);

    // Joining the reader first freezes the count and the bytes, so both describe the same set of
    // frames.
    stream.stop();
    const std::string file = root.file("/eptz.h264");
    write_file(file, stream.bytes());
    const std::string probe = run("ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames "
                                  "-of default=noprint_wrappers=1 '" + file + "'");
    // Requires one decoded picture per packet received, still at 1280x720 although the window had
    // shrunk to 640x360.
    EXPECT_EQ(probe, "width=1280\nheight=720\nnb_read_frames=" + std::to_string(stream.frames()) + "\n");
}

} // namespace
