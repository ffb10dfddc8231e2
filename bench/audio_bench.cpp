// Live audio under load:
//  1. the audio daemon stand-in alone: its CPU per connection for each codec (10 connections
//     each, frames read as the stream server reads them), how many connections one core
//     keeps in real time at that rate, and 50 AAC connections at once: the share of the
//     frames due that each got;
//  2. through the real tavrind (live1 AAC, live2 G.711 u-law, video at 15 fps) with 1 and 20
//     RTSP clients of a profile's audio track over UDP: latency from a frame's time stamp
//     to its RTP packet arriving (the stamp found through the sender report's time and RTP
//     time), median and 99th percentile, and tavrind's CPU per audio client above the
//     profile's own.
// Usage: audio_bench [seconds per run] (default 11, so that each client gets a second
// sender report); takes about three minutes.
#include "fanout_client.h"

#include "daemon_process.h"
#include "process_stats.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include "media_packet_header.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using fanout::Fd;
using fanout::mono_us;
using fanout::wall_us;
using testing_support::DaemonProcess;
using testing_support::TempDir;

namespace {


double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

// ---- 1. the stand-in alone ----------------------------------------------------------

struct Codec {
    const char *name;
    int source; // audio source of the stand-in's configuration below
    double frames_per_second;
};
const Codec kCodecs[] = {{"G.711 u-law", 0, 50}, {"G.711 A-law", 1, 50}, {"AAC 16 kbit/s", 2, 8000.0 / 1024},
                         {"AMR-NB 12.2", 3, 50}, {"L16", 4, 50}};

const char kStandInConfig[] = "Audio.Count=5\nAudio.Prifix=A\n"
                              "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=ulaw\n"
                              "Audio.A1.Codec.Type=G711\nAudio.A1.Codec.G711.Mode=alaw\n"
                              "Audio.A2.Codec.Type=AAC\nAudio.A2.Codec.AAC.BitRate=16\n"
                              "Audio.A3.Codec.Type=AMR\nAudio.A3.Codec.AMR.BitRate=12.2\n"
                              "Audio.A4.Codec.Type=PCM\n";

// One connection in the stream server's form: the request, its reply, "START"; then frames.
struct AudioConnection {
    Fd fd;
    std::vector<uint8_t> input;
    int frames = 0;

    bool open(const std::string &socket_path, int source)
    {
        fd = Fd(testing_support::connect_unix(socket_path));
        const std::string request = "<asource>" + std::to_string(source) + "</asource>";
        if (!fd.valid() || send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        std::string reply;
        return testing_support::receive_until(fd.get(), reply, std::string(1, '\0'), 5000);
    }
    bool start() { return send(fd.get(), "START", 5, MSG_NOSIGNAL) == 5; }
    // Reads what is waiting and counts whole frames.
    bool drain()
    {
        uint8_t buffer[65536];
        const ssize_t n = recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n > 0)
            input.insert(input.end(), buffer, buffer + n);
        std::size_t at = 0;
        MediaPacketHeader header{};
        while (input.size() - at >= kMediaPacketHeaderSize &&
               media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(input.data() + at, kMediaPacketHeaderSize), &header) &&
               input.size() - at >= kMediaPacketHeaderSize + header.payload_size) {
            at += kMediaPacketHeaderSize + header.payload_size;
            ++frames;
        }
        input.erase(input.begin(), input.begin() + long(at));
        return true;
    }
};

struct StandInRun {
    double cpu_per_connection = 0; // share of one core
    double worst_share = 0;        // the least-served connection's frames over those due
};

StandInRun run_stand_in(const DaemonProcess &daemon, const std::string &socket_path, const Codec &codec,
                        int connections, int seconds)
{
    std::vector<AudioConnection> open(static_cast<std::size_t>(connections));
    // All are opened first and started together: the stand-in drops a connection that
    // is not read for 2 s, and opening 50 may take longer.
    for (AudioConnection &c : open)
        if (!c.open(socket_path, codec.source))
            return {-1, 0};
    for (AudioConnection &c : open)
        if (!c.start())
            return {-1, 0};
    auto read_for = [&](int64_t duration_us) {
        std::vector<pollfd> fds;
        for (AudioConnection &c : open)
            fds.push_back({c.fd.get(), POLLIN, 0});
        for (const int64_t end = mono_us() + duration_us; mono_us() < end;)
            if (poll(fds.data(), fds.size(), 20) > 0)
                for (std::size_t i = 0; i < fds.size(); ++i)
                    if (fds[i].revents & (POLLIN | POLLHUP))
                        open[i].drain();
    };
    read_for(1'000'000); // the encoders' start
    for (AudioConnection &c : open)
        c.frames = 0;
    const double cpu0 = cpu_seconds(daemon.pid());
    const int64_t t0 = mono_us();
    read_for(int64_t(seconds) * 1'000'000);
    const double elapsed = double(mono_us() - t0) / 1e6;
    const double cpu = cpu_seconds(daemon.pid()) - cpu0;
    int least = open.front().frames;
    for (const AudioConnection &c : open)
        least = std::min(least, c.frames);
    return {cpu / elapsed / connections, least / (elapsed * codec.frames_per_second)};
}

bool bench_stand_in(int seconds)
{
    TempDir root;
    testing_support::write_file(root.file("/etc/device.conf"), kStandInConfig);
    testing_support::write_file(root.file("/tmp/.keep"), "");
    DaemonProcess daemon(AUDIO_DAEMON_PATH, {}, root.path(), root.path() + "/audio-daemon.out");
    if (!daemon.wait_output("listening on")) {
        fprintf(stderr, "the audio daemon did not start:\n%s\n", daemon.output().c_str());
        return false;
    }
    const std::string socket_path = root.path() + "/tmp/audio.sck";
    printf("audio daemon stand-in, 10 connections per codec, %d s:\n", seconds);
    printf("  %-14s %12s %18s %14s\n", "codec", "CPU/conn %", "conns per core", "frames got %");
    for (const Codec &codec : kCodecs) {
        const StandInRun r = run_stand_in(daemon, socket_path, codec, 10, seconds);
        if (r.cpu_per_connection < 0) {
            fprintf(stderr, "%s: connection refused\n%s\n", codec.name, daemon.output().c_str());
            return false;
        }
        printf("  %-14s %12.3f %18.0f %14.1f\n", codec.name, 100 * r.cpu_per_connection,
               r.cpu_per_connection > 0 ? 1 / r.cpu_per_connection : 0.0, 100 * r.worst_share);
    }
    const StandInRun aac = run_stand_in(daemon, socket_path, kCodecs[2], 50, seconds);
    printf("  50 AAC connections at once: daemon CPU %.1f%% of a core, the least-served got %.1f%% of its frames\n\n",
           100 * 50 * aac.cpu_per_connection, 100 * aac.worst_share);
    return true;
}

// ---- 2. through tavrind -------------------------------------------------------------

// One RTSP client of a profile's audio track over UDP.
struct AudioClient {
    Fd rtsp, rtp, rtcp;
    int cseq = 0;
    std::string session;
    std::optional<fanout::SenderReport> report;
    std::vector<std::pair<uint32_t, int64_t>> packets; // RTP time, time of day it arrived

    std::string exchange(const std::string &method, const std::string &url, const std::string &headers)
    {
        const std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" +
                                 (session.empty() ? "" : "Session: " + session + "\r\n") + headers + "\r\n";
        send(rtsp.get(), text.data(), text.size(), MSG_NOSIGNAL);
        std::string reply;
        if (!testing_support::receive_until(rtsp.get(), reply, "\r\n\r\n", 10000))
            return "";
        const std::size_t length_at = reply.find("Content-Length: ");
        if (length_at != std::string::npos) {
            const std::size_t want = reply.find("\r\n\r\n") + 4 + std::strtoul(reply.c_str() + length_at + 16, nullptr, 10);
            while (reply.size() < want) {
                std::string more;
                if (!testing_support::receive_until(rtsp.get(), more, "\n", 5000))
                    break;
                reply += more;
            }
        }
        const std::size_t at = reply.find("Session: ");
        if (at != std::string::npos && session.empty())
            session = reply.substr(at + 9, reply.find_first_of(";\r", at) - at - 9);
        return reply;
    }

    static Fd udp_socket(int &port)
    {
        Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return Fd();
        return fd;
    }

    bool play(int rtsp_port, const std::string &url)
    {
        rtsp = Fd(testing_support::connect_tcp(rtsp_port));
        if (!rtsp.valid() || exchange("DESCRIBE", url, "Accept: application/sdp\r\n").find("m=audio") == std::string::npos)
            return false;
        for (int port = 40000 + (std::rand() % 10000) * 2; port < 62000; port += 2) {
            int rtcp_port = port + 1;
            rtp = udp_socket(port);
            rtcp = udp_socket(rtcp_port);
            if (rtp.valid() && rtcp.valid())
                break;
        }
        sockaddr_in a{};
        socklen_t length = sizeof a;
        getsockname(rtp.get(), reinterpret_cast<sockaddr *>(&a), &length);
        const int port = ntohs(a.sin_port);
        const std::string transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                                      std::to_string(port + 1) + "\r\n";
        return exchange("SETUP", url + "/trackID=1", transport).rfind("RTSP/1.0 200", 0) == 0 &&
               exchange("PLAY", url, "Range: npt=0.000-\r\n").rfind("RTSP/1.0 200", 0) == 0;
    }
};

// The event daemon and audio daemon stand-ins and the real tavrind under a temporary root;
// live1 carries AAC, live2 G.711 u-law, each profile's video at 15 fps.
class Camera {
public:
    bool start()
    {
        testing_support::make_camera_root(root_.path());
        rtsp_port_ = testing_support::free_tcp_port();
        std::ofstream conf(root_.path() + "/etc/device.conf", std::ios::app);
        conf << "\nNetwork.Streaming.RTSP.Port=" << rtsp_port_ << "\nNetwork.HTTP.Port=" << testing_support::free_tcp_port()
             << "\nStreamProfile.MaxViewers=50\nStreamProfile.S0.Codec.H264.FPS=15\nStreamProfile.S1.Codec.H264.FPS=15\n"
                "Properties.Audio.Enabled=yes\nAudio.Count=2\nAudio.Prifix=A\n"
                "Audio.A0.Name=aac\nAudio.A0.Codec.Type=AAC\nAudio.A0.Codec.AAC.BitRate=16\n"
                "Audio.A1.Name=ulaw\nAudio.A1.Codec.Type=G711\nAudio.A1.Codec.G711.Mode=ulaw\n"
                "StreamProfile.S0.Appearance.AudioOn=yes\nStreamProfile.S0.Appearance.Audio=aac\n"
                "StreamProfile.S1.Appearance.AudioOn=yes\nStreamProfile.S1.Appearance.Audio=ulaw\n";
        conf.close();
        const std::string &r = root_.path();
        events_ = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, r, r + "/events.out");
        audio_ = std::make_unique<DaemonProcess>(AUDIO_DAEMON_PATH, std::vector<std::string>{}, r, r + "/audio.out");
        if (!events_->wait_output("listening on") || !audio_->wait_output("listening on"))
            return false;
        tavrind_ = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", r + "/tmp/video.sck", "-a", r + "/tmp/audio.sck"},
                                                   r, r + "/tavrind.out");
        return testing_support::wait_until([&] { return Fd(testing_support::connect_tcp(rtsp_port_)).valid(); },
                                           std::chrono::seconds(60), std::chrono::milliseconds(100));
    }
    pid_t tavrind() const { return tavrind_->pid(); }
    int rtsp_port() const { return rtsp_port_; }
    std::string url(const char *name) const { return "rtsp://127.0.0.1:" + std::to_string(rtsp_port_) + "/" + name; }
    std::string log_tail() const
    {
        const std::string log = tavrind_ ? tavrind_->output() : "";
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }

private:
    TempDir root_;
    int rtsp_port_ = 0;
    std::unique_ptr<DaemonProcess> events_, audio_, tavrind_;
};

struct LatencyRun {
    std::vector<double> latency_ms;
    double tavrind_cpu = 0; // share of one core over the run
    int playing = 0;
};

// `clients` audio clients of `name` for `seconds`; latencies of every packet after the
// first sender report of its client.
LatencyRun run_clients(const Camera &camera, const char *name, int clients, int seconds)
{
    std::vector<std::unique_ptr<AudioClient>> all;
    LatencyRun run;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<AudioClient>();
        if (c->play(camera.rtsp_port(), camera.url(name)))
            all.push_back(std::move(c));
    }
    run.playing = int(all.size());
    std::vector<pollfd> fds;
    for (auto &c : all) {
        fds.push_back({c->rtp.get(), POLLIN, 0});
        fds.push_back({c->rtcp.get(), POLLIN, 0});
    }
    // What arrived while the later clients were set up was not read when it arrived: it is
    // dropped unmeasured.
    uint8_t buffer[2048];
    for (const pollfd &p : fds)
        while (recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    const double cpu0 = cpu_seconds(camera.tavrind());
    const int64_t t0 = mono_us();
    while (mono_us() - t0 < int64_t(seconds) * 1'000'000) {
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        const int64_t now = wall_us();
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            AudioClient &c = *all[i / 2];
            for (ssize_t n; (n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
                const std::span<const uint8_t> data(buffer, std::size_t(n));
                if (i % 2 == 1) {
                    // The latest report: the first may come before the client's first packet.
                    if (auto report = fanout::parse_sender_report(data); report && !c.packets.empty())
                        c.report = report;
                } else if (auto packet = fanout::parse_rtp(data)) {
                    c.packets.emplace_back(packet->timestamp, now);
                }
            }
        }
    }
    run.tavrind_cpu = (cpu_seconds(camera.tavrind()) - cpu0) / (double(mono_us() - t0) / 1e6);
    for (auto &c : all) {
        if (!c->report)
            continue;
        for (auto [rtp, arrival] : c->packets) {
            // The 8 kHz RTP clock: the stamp of this packet's frame, through the report.
            const int64_t stamp = c->report->unix_us + int64_t(int32_t(rtp - c->report->rtp)) * 1000 / 8;
            run.latency_ms.push_back(double(arrival - stamp) / 1000);
        }
        c->exchange("TEARDOWN", camera.url(name), "");
    }
    return run;
}

bool bench_tavrind(int seconds)
{
    Camera camera;
    if (!camera.start()) {
        fprintf(stderr, "the camera did not start:\n%s\n", camera.log_tail().c_str());
        return false;
    }
    printf("through tavrind, audio-only RTSP clients over UDP, video at 15 fps, %d s per run:\n", seconds);
    printf("  %-18s %8s %9s %11s %11s %16s\n", "profile", "clients", "packets", "median ms", "p99 ms", "CPU/client %");
    for (const char *name : {"live1", "live2"}) {
        // With one client the figure is the profile's whole cost (its video and audio
        // source); per client is the growth from 1 to 20 clients over the 19 added.
        double one_client_cpu = 0;
        for (int clients : {1, 20}) {
            const LatencyRun r = run_clients(camera, name, clients, seconds);
            if (r.playing < clients) {
                fprintf(stderr, "%s: only %d of %d clients played\n%s\n", name, r.playing, clients, camera.log_tail().c_str());
                return false;
            }
            if (clients == 1)
                one_client_cpu = r.tavrind_cpu;
            const double per_client = clients == 1 ? r.tavrind_cpu : (r.tavrind_cpu - one_client_cpu) / (clients - 1);
            printf("  %-18s %8d %9zu %11.1f %11.1f %16.3f%s\n", name == std::string("live1") ? "live1 (AAC)" : "live2 (G.711 u-law)",
                   clients, r.latency_ms.size(), percentile(r.latency_ms, 0.5), percentile(r.latency_ms, 0.99),
                   100 * per_client, clients == 1 ? " (whole profile)" : per_client <= 0 ? " (below the noise)" : "");
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 11;
    std::srand(unsigned(getpid()));
    if (!bench_stand_in(seconds) || !bench_tavrind(seconds))
        return 1;
    return 0;
}
