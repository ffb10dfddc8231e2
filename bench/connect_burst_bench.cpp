// Connection bursts on the RTSP port of the real tavrind: N clients connect at the same
// moment and each sends one request as soon as its connection is up. For each burst it
// prints the time from connect to the whole reply (median, 90th percentile, highest) and
// how many took over a second, the mark of a connection that waited for a SYN retry.
//
// Usage: connect_burst_bench [--rounds R]
// Bursts of 20 and 100 connections, each with OPTIONS (answered by the intake) and with
// DESCRIBE of the live profile live1 (the viewer joins the running profile); R rounds of
// each (3 by default), figures over all rounds.
#include "bench_camera.h"
#include "fanout_client.h"
#include "socket_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace fanout;

namespace {

constexpr int64_t kGiveUpUs = 30'000'000;

struct Connection {
    Fd fd;
    int64_t start_us = 0;
    int64_t connected_us = 0;
    int64_t done_us = 0;
    bool sent = false;
    std::string reply;
};

struct Times {
    std::vector<double> connect_ms, reply_ms;
};

// One burst; the connect times and connect-to-reply times in milliseconds of those
// answered (the others, given up after 30 s, are counted in `lost`).
void burst(int port, int count, const std::string &request, Times &times, int &lost)
{
    std::vector<Connection> all(static_cast<std::size_t>(count));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Connection &c : all) {
        c.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        c.start_us = mono_us();
        connect(c.fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    int64_t t0 = mono_us();
    for (int open = count; open > 0 && mono_us() - t0 < kGiveUpUs;) {
        std::vector<pollfd> polled;
        std::vector<Connection *> owner;
        for (Connection &c : all) {
            if (c.done_us == 0) {
                polled.push_back({c.fd.get(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
                owner.push_back(&c);
            }
        }
        if (poll(polled.data(), polled.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Connection &c = *owner[i];
            if (polled[i].revents == 0)
                continue;
            if (!c.sent) {
                c.connected_us = mono_us();
                c.sent = send(c.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
                if (!c.sent) {
                    c.done_us = -1;
                    --open;
                }
                continue;
            }
            char buf[4096];
            ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
            if (n > 0)
                c.reply.append(buf, static_cast<std::size_t>(n));
            if (n <= 0 || c.reply.find("\r\n\r\n") != std::string::npos) {
                c.done_us = n > 0 ? mono_us() : -1;
                --open;
            }
        }
    }
    for (const Connection &c : all) {
        if (c.done_us > 0 && c.reply.rfind("RTSP/1.0 200", 0) == 0) {
            times.connect_ms.push_back((c.connected_us - c.start_us) / 1000.0);
            times.reply_ms.push_back((c.done_us - c.start_us) / 1000.0);
        } else {
            ++lost;
        }
    }
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 3;
    if (argc == 3 && std::string(argv[1]) == "--rounds" && std::atoi(argv[2]) > 0) {
        rounds = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--rounds R]\n", argv[0]);
        return 2;
    }
    BenchCamera camera;
    // Room for the largest burst of viewers on one profile.
    if (!camera.start("StreamProfile.MaxViewers=200\n")) {
        std::fprintf(stderr, "the camera did not start\n");
        return 1;
    }
    std::string base = "rtsp://127.0.0.1:" + std::to_string(camera.port());
    struct {
        const char *name;
        std::string request;
    } kinds[] = {
        {"OPTIONS", "OPTIONS " + base + "/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {"DESCRIBE live1", "DESCRIBE " + base + "/live1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
    };
    // The live profile runs before the bursts, so that they measure joining, not its start.
    Fd keeper(testing_support::connect_tcp(camera.port()));
    std::string hold = "DESCRIBE " + base + "/live1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    send(keeper.get(), hold.data(), hold.size(), MSG_NOSIGNAL);
    char buf[4096];
    recv(keeper.get(), buf, sizeof buf, 0);
    for (int count : {20, 100}) {
        for (const auto &kind : kinds) {
            Times times;
            int lost = 0;
            for (int r = 0; r < rounds; ++r) {
                burst(camera.port(), count, kind.request, times, lost);
                usleep(500'000); // the closed connections leave the server before the next burst
            }
            auto over_second = [](const std::vector<double> &ms) {
                return std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000; });
            };
            const std::vector<double> &all = times.reply_ms;
            std::printf("%3d at once, %-14s connect to reply: median %7.1f ms, p90 %7.1f ms, max %7.1f ms; "
                        "over 1 s: %ld of %zu (connect alone: max %.1f ms, over 1 s %ld); unanswered %d\n",
                        count, kind.name, percentile(all, 0.5), percentile(all, 0.9), percentile(all, 1.0),
                        over_second(all), all.size(), percentile(times.connect_ms, 1.0), over_second(times.connect_ms),
                        lost);
        }
    }
    return 0;
}
