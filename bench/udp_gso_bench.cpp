// The stream server's UDP fan-out send path over a real (non-loopback) interface: one
// 1080p30 4 Mbit/s profile's packets (a key frame of 60 datagrams each second, 12 for
// every other frame, 1448-byte datagrams gathered from a per-viewer RTP header, a shared
// FU-A prefix and a shared slice) sent to N viewers at 30 frames a second, first with
// plain sendmmsg batches, then with segmented sends (UDP_SEGMENT). Prints the sender's
// CPU per second of stream and per viewer, and the datagrams sent and refused.
//
// On loopback the kernel never cuts a segmented send, so the figures only mean something
// across an interface: run the receiver and the sender in two network namespaces joined
// by a veth pair, e.g. (as root, with addresses of the benchmarking range):
//   ip netns add gso-a; ip netns add gso-b
//   ip link add gso-va netns gso-a type veth peer name gso-vb netns gso-b
//   ip -n gso-a addr add 198.18.0.1/24 dev gso-va; ip -n gso-a link set gso-va up
//   ip -n gso-b addr add 198.18.0.2/24 dev gso-vb; ip -n gso-b link set gso-vb up
//   ip netns exec gso-b udp_gso_bench receive --port 40000 --viewers 100 --seconds 12 &
//   ip netns exec gso-a udp_gso_bench send --to 198.18.0.2 --port 40000 --viewers 100 --seconds 5
//
// Usage: udp_gso_bench send --to ADDR --port P --viewers N --seconds S
//        udp_gso_bench receive --port P --viewers N --seconds S
#include "udp.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFps = 30;
constexpr int kKeyPackets = 60;
constexpr int kOtherPackets = 12;
constexpr std::size_t kSlice = 1434; // 12-byte header + 2-byte prefix + slice = 1448 bytes

struct Options {
    std::string mode, to = "198.18.0.2";
    int port = 40000, viewers = 100, seconds = 5;
};

double thread_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct SendFigures {
    double cpu = 0;
    long sent = 0, refused = 0;
};

// Sends `seconds` of the profile to every viewer at the frame rate.
SendFigures send_stream(const Options &o, const std::vector<int> &fds, const std::vector<sockaddr_in> &peers)
{
    static uint8_t frame[kKeyPackets * kSlice];
    static const uint8_t prefix[2] = {0x7c, 0x05};
    std::vector<uint8_t> headers(static_cast<std::size_t>(o.viewers) * kKeyPackets * 12, 0x80);
    std::vector<iovec> parts(kKeyPackets * 3);
    SendFigures figures;
    double cpu_start = thread_cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; n < o.seconds * kFps; ++n) {
        int packets = n % kFps == 0 ? kKeyPackets : kOtherPackets;
        for (int v = 0; v < o.viewers; ++v) {
            for (int p = 0; p < packets; ++p) {
                parts[p * 3] = {&headers[(static_cast<std::size_t>(v) * kKeyPackets + p) * 12], 12};
                parts[p * 3 + 1] = {const_cast<uint8_t *>(prefix), 2};
                parts[p * 3 + 2] = {frame + p * kSlice, kSlice};
            }
            int result = udp_write_gathered(fds[v], &peers[v], parts.data(), 3, packets);
            if (result == packets)
                figures.sent += packets;
            else
                ++figures.refused;
        }
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    figures.cpu = thread_cpu_seconds() - cpu_start;
    return figures;
}

int run_sender(const Options &o)
{
    std::vector<int> fds;
    std::vector<sockaddr_in> peers;
    for (int v = 0; v < o.viewers; ++v) {
        int fd = udp_open(0, 0, 0, 0);
        if (fd < 0) {
            std::perror("udp_open");
            return 1;
        }
        fds.push_back(fd);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(o.port + v));
        inet_pton(AF_INET, o.to.c_str(), &peer.sin_addr);
        peers.push_back(peer);
    }
    std::printf("UDP fan-out to %s, %d viewers, %d s per run (1448-byte datagrams, %d per key frame, %d per other)\n",
                o.to.c_str(), o.viewers, o.seconds, kKeyPackets, kOtherPackets);
    for (UdpSegmentation mode : {UdpSegmentation::Off, UdpSegmentation::Routed}) {
        udp_set_segmentation(mode);
        SendFigures f = send_stream(o, fds, peers);
        bool segmented = mode != UdpSegmentation::Off && udp_segmentation() != UdpSegmentation::Off;
        std::printf("%-9s CPU %.3f s/s of stream, %.2f ms/s per viewer; %ld datagrams sent, %ld sends refused%s\n",
                    mode == UdpSegmentation::Off ? "sendmmsg" : "segmented", f.cpu / o.seconds,
                    1000.0 * f.cpu / o.seconds / o.viewers, f.sent, f.refused,
                    mode != UdpSegmentation::Off && !segmented ? " (the kernel refused segmentation)" : "");
    }
    for (int fd : fds)
        close(fd);
    return 0;
}

int run_receiver(const Options &o)
{
    int poller = epoll_create1(0);
    std::vector<int> fds;
    for (int v = 0; v < o.viewers; ++v) {
        int fd = udp_open(0, o.port + v, 0, 0);
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        epoll_event event{EPOLLIN, {.fd = fd}};
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
        fds.push_back(fd);
    }
    long received = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    static uint8_t buffer[65536];
    while (std::chrono::steady_clock::now() < end) {
        epoll_event events[64];
        int ready = epoll_wait(poller, events, 64, 100);
        for (int i = 0; i < ready; ++i) {
            while (udp_read(events[i].data.fd, buffer, sizeof buffer) > 0)
                ++received;
        }
    }
    std::printf("received %ld datagrams\n", received);
    for (int fd : fds)
        close(fd);
    close(poller);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (argc > 1)
        o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--to")
            o.to = argv[i + 1];
        else if (arg == "--port")
            o.port = std::atoi(argv[i + 1]);
        else if (arg == "--viewers")
            o.viewers = std::atoi(argv[i + 1]);
        else if (arg == "--seconds")
            o.seconds = std::atoi(argv[i + 1]);
    }
    if (o.viewers < 1 || o.seconds < 1 || o.port < 1 || o.port + o.viewers > 65535 ||
        (o.mode != "send" && o.mode != "receive")) {
        std::fprintf(stderr, "usage: %s send|receive [--to ADDR] [--port P] [--viewers N] [--seconds S]\n", argv[0]);
        return 2;
    }
    return o.mode == "send" ? run_sender(o) : run_receiver(o);
}
