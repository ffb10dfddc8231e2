// Playback of a stored recording by the real tavrind: a 1920x1080 30 fps 4 Mbit/s H.264
// recording with AAC audio, in MP4 and in AVI, played by one
// client over interleaved TCP from the start to the end. For each file it prints
//   - DESCRIBE to the first RTP packet,
//   - the pacing: each video frame's arrival minus its due time on the stream's own clock
//     (its time stamp's distance from the first frame's); the median is the lead that the
//     source keeps by design (it runs a few frames ahead), the error is each frame's
//     distance from that median: median and 99th percentile of its size,
//   - tavrind's CPU (share of one core) while the file plays and while it is paused, each
//     above the daemon's own before the playback (the live pipeline runs all the time),
//   - tavrind's resident memory over the file (first, highest and last sample): it should
//     stay flat however long the file is.
//
// Usage: playback_bench [--minutes M] [--window S]
// (--minutes: length of the recording, 10 by default; --window: seconds of each CPU
// measurement, 10 by default.) ffmpeg makes the recording under a temporary camera root.
#include "bench_camera.h"
#include "fanout_client.h"
#include "process_stats.h"

#include "socket_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace fanout;

namespace {

struct Options {
    int minutes = 10;
    int window = 10;
    double idle = 0; // tavrind's CPU share before any playback
};

bool parse_options(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--minutes" || arg == "--window") && i + 1 < argc) {
            int value = std::atoi(argv[++i]);
            if (value < 1)
                return false;
            (arg == "--minutes" ? options.minutes : options.window) = value;
        } else {
            return false;
        }
    }
    return true;
}

// Makes the recordings with ffmpeg under the camera's "/mnt/rec" as the recorder writes
// them: H.264 at 4 Mbit/s with a key frame a second and AAC-LC 8000 Hz mono, in MP4 (12800
// Hz video time base) and in AVI (FourCC H264, Annex B), each encoded from the same source.
bool record(const BenchCamera &camera, int minutes)
{
    std::string dir = camera.root() + "/mnt/rec";
    std::string length = std::to_string(minutes * 60);
    std::string codecs = " -c:v libx264 -preset ultrafast -tune zerolatency -b:v 4M -maxrate 4M -bufsize 4M -g 30 "
                         "-bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 ";
    std::string make = "mkdir -p " + dir + " && ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                       "testsrc2=size=1920x1080:rate=30:duration=" + length +
                       " -f lavfi -i sine=f=1000:r=8000:duration=" + length + codecs +
                       "-video_track_timescale 12800 " + dir + "/bench.mp4" + codecs + dir + "/bench.avi";
    return std::system(make.c_str()) == 0;
}

// One RTSP client over one TCP connection, media interleaved; the video frames' arrival
// times and time stamps are kept.
class Player {
public:
    explicit Player(int port) : fd_(testing_support::connect_tcp(port)) {}

    // Sends a request and reads (media included) until its reply; "" when none came.
    std::string request(const std::string &method, const std::string &url, const std::string &headers = "")
    {
        std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + headers +
                           (session_.empty() ? "" : "Session: " + session_ + "\r\n") + "\r\n";
        send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
        for (int64_t until = mono_us() + 20'000'000; mono_us() < until;) {
            if (!replies_.empty()) {
                std::string reply = replies_.front();
                replies_.erase(replies_.begin());
                std::size_t at = reply.find("Session: ");
                if (at != std::string::npos && session_.empty())
                    session_ = reply.substr(at + 9, reply.find_first_of(";\r", at) - at - 9);
                return reply;
            }
            if (!pump(100))
                break;
        }
        return "";
    }
    // Reads for up to `ms`; false once the server has closed the connection.
    bool pump(int ms)
    {
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return true;
        char buf[65536];
        ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        int64_t now = mono_us();
        in_.append(buf, static_cast<std::size_t>(n));
        take(now);
        return true;
    }

    int64_t first_packet_us = 0;
    std::vector<std::pair<int64_t, uint32_t>> frames; // arrival (monotonic µs), RTP time stamp

private:
    void take(int64_t now)
    {
        for (;;) {
            if (!in_.empty() && in_[0] == '$') {
                if (in_.size() < 4)
                    return;
                std::size_t length = static_cast<uint8_t>(in_[2]) << 8 | static_cast<uint8_t>(in_[3]);
                if (in_.size() < 4 + length)
                    return;
                if (first_packet_us == 0)
                    first_packet_us = now;
                auto packet = parse_rtp(std::span(reinterpret_cast<const uint8_t *>(in_.data()) + 4, length));
                if (in_[1] == 0 && packet && (frames.empty() || frames.back().second != packet->timestamp))
                    frames.emplace_back(now, packet->timestamp);
                in_.erase(0, 4 + length);
                continue;
            }
            std::size_t end = in_.find("\r\n\r\n");
            if (end == std::string::npos)
                return;
            std::size_t body = 0;
            if (std::size_t at = in_.find("Content-Length: "); at != std::string::npos && at < end)
                body = std::strtoul(in_.c_str() + at + 16, nullptr, 10);
            if (in_.size() < end + 4 + body)
                return;
            replies_.push_back(in_.substr(0, end + 4 + body));
            in_.erase(0, end + 4 + body);
        }
    }

    Fd fd_;
    int cseq_ = 0;
    std::string session_, in_;
    std::vector<std::string> replies_;
};

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// CPU share of one core that tavrind uses over `seconds` while the player keeps reading.
double cpu_share(const BenchCamera &camera, Player &player, int seconds)
{
    double cpu0 = cpu_seconds(camera.tavrind());
    int64_t t0 = mono_us();
    while (mono_us() - t0 < int64_t(seconds) * 1'000'000)
        player.pump(50);
    return (cpu_seconds(camera.tavrind()) - cpu0) / (double(mono_us() - t0) / 1e6);
}

void play(const BenchCamera &camera, const char *name, const Options &options)
{
    std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/file/mnt/rec/" + name;
    // The previous playback may still be ending (503 until its thread is gone).
    std::unique_ptr<Player> client;
    std::string sdp;
    int64_t describe_at = 0;
    for (int64_t until = mono_us() + 20'000'000; mono_us() < until; usleep(200'000)) {
        client = std::make_unique<Player>(camera.port());
        describe_at = mono_us();
        sdp = client->request("DESCRIBE", url);
        if (sdp.rfind("RTSP/1.0 503", 0) != 0)
            break;
    }
    Player &player = *client;
    std::string setup = player.request("SETUP", url + "/trackID=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    bool video = setup.rfind("RTSP/1.0 200", 0) == 0;
    if (sdp.find("trackID=1") != std::string::npos)
        player.request("SETUP", url + "/trackID=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n");
    if (!video || player.request("PLAY", url, "Range: npt=0.000-\r\n").rfind("RTSP/1.0 200", 0) != 0) {
        std::printf("%s: the playback did not start: %s%s\n", name, sdp.c_str(), setup.c_str());
        return;
    }
    while (player.first_packet_us == 0 && player.pump(100)) {
    }
    double first_packet_ms = (player.first_packet_us - describe_at) / 1000.0;

    long rss_first = resident_kib(camera.tavrind());
    double idle = options.idle;
    long rss_max = rss_first, rss_last = rss_first;
    double playing = cpu_share(camera, player, options.window);
    player.request("PAUSE", url);
    player.pump(500); // what was under way
    double paused = cpu_share(camera, player, options.window);
    std::size_t paused_frames = player.frames.size();
    player.request("PLAY", url);
    // To the end, the memory sampled every second.
    for (int64_t next = mono_us(); player.pump(100);) {
        if (mono_us() >= next) {
            rss_last = resident_kib(camera.tavrind());
            rss_max = std::max(rss_max, rss_last);
            next += 1'000'000;
        }
    }
    // Pacing from the resumed part: the pause shifts every later due time.
    std::vector<double> offset_ms, error_ms;
    for (std::size_t i = paused_frames; i < player.frames.size(); ++i) {
        auto [arrival, stamp] = player.frames[i];
        auto [first_arrival, first_stamp] = player.frames[paused_frames];
        double due = first_arrival + double(uint32_t(stamp - first_stamp)) / 90.0 * 1000.0;
        offset_ms.push_back((arrival - due) / 1000.0);
    }
    double lead = percentile(offset_ms, 0.5);
    for (double offset : offset_ms)
        error_ms.push_back(std::abs(offset - lead));
    std::printf("%-10s frames %zu, DESCRIBE to first RTP %.1f ms, pacing lead %.1f ms, error median %.2f ms "
                "p99 %.2f ms, CPU above idle playing %.1f %% paused %.2f %% of a core, memory %ld / %ld / %ld KiB "
                "(first / highest / last)\n",
                name, player.frames.size(), first_packet_ms, -lead, percentile(error_ms, 0.5),
                percentile(error_ms, 0.99), 100 * (playing - idle), 100 * (paused - idle), rss_first, rss_max,
                rss_last);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--minutes M] [--window S]\n", argv[0]);
        return 2;
    }
    BenchCamera camera;
    if (!camera.start()) {
        std::fprintf(stderr, "the camera did not start\n");
        return 1;
    }
    std::printf("making a %d-minute 1920x1080 30 fps 4 Mbit/s H.264 + AAC recording...\n", options.minutes);
    std::fflush(stdout);
    if (!record(camera, options.minutes)) {
        std::fprintf(stderr, "ffmpeg could not make the recording\n");
        return 1;
    }
    {
        double cpu0 = cpu_seconds(camera.tavrind());
        int64_t t0 = mono_us();
        sleep(static_cast<unsigned>(options.window));
        options.idle = (cpu_seconds(camera.tavrind()) - cpu0) / (double(mono_us() - t0) / 1e6);
        std::printf("tavrind idle: %.1f %% of a core\n", 100 * options.idle);
    }
    for (const char *name : {"bench.mp4", "bench.avi"})
        play(camera, name, options);
    return 0;
}
