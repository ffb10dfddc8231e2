#include "live_pages.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

// What arrives on `fd` until it holds `want` or 20 s pass.
std::string read_until(int fd, const std::string &want)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void send_line(const std::string &path, const std::string &line)
{
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(sendto(sock, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof address),
              static_cast<ssize_t>(line.size()));
    close(sock);
}

// A client starts sending trigger lines as soon as it has the page's answer: the first
// line after the answer must reach it, every time (the answer once went out before the
// client was a listener, and a line in between was lost).
TEST(EventHub, ALineSentOnceTheClientHasTheAnswerReachesIt)
{
    testing_support::TempDir dir;
    const std::string control = dir.path() + "/eventcgi.sck";
    EventHub hub;
    std::atomic<int> stop{0};
    std::thread relay([&] { hub.Run(control, stop); });
    ASSERT_TRUE(testing_support::wait_until([&] { return access(control.c_str(), F_OK) == 0; }));

    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::thread page([&] {
            hub.Listen(pair[0], kAnswer);
            close(pair[0]);
        });
        EXPECT_EQ(read_until(pair[1], std::string(kAnswer)), kAnswer);
        const std::string line = "M1_0:" + std::string(round % 2 ? "/" : "\\");
        send_line(control, line + "\n");
        EXPECT_EQ(read_until(pair[1], line + "\r\n"), line + "\r\n");
        close(pair[1]); // the page ends with its client
        page.join();
        if (HasFailure())
            break; // a lost line costs the read's whole limit
    }
    stop = 1;
    relay.join();
}

} // namespace
