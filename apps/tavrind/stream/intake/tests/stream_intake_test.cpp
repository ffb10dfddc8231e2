// The intake's timing rules, the listener's connection queue and the masking of
// credentials in log lines.
#include "stream_intake.h"
#include "stream_log.h"
#include "stream_server.h"

#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(IntakeVerdict, Table)
{
    StreamIntakeLimits limits; // piece gap 500, request deadline 5000, idle 30000
    struct {
        const char *name;
        int collected;
        bool complete;
        int64_t start, last_piece, idle_since, now;
        IntakeVerdict verdict;
    } cases[] = {
        {"complete request", 40, true, 1000, 1000, 0, 1001, IntakeVerdict::Handle},
        {"pieces 300 ms apart keep collecting", 40, false, 1000, 1300, 0, 1600, IntakeVerdict::Wait},
        {"piece gap ends the request", 40, false, 1000, 1300, 0, 1800, IntakeVerdict::Handle},
        {"a trickle hits the total deadline", 40, false, 1000, 5900, 0, 6000, IntakeVerdict::Handle},
        {"quiet client within the idle limit", 0, false, 0, 0, 1000, 30999, IntakeVerdict::Wait},
        {"quiet client past the idle limit", 0, false, 0, 0, 1000, 31000, IntakeVerdict::Evict},
    };
    for (const auto &c : cases) {
        auto client = std::make_unique<ClientNode>();
        client->collected = c.collected;
        client->requestStartMs = c.start;
        client->lastPieceMs = c.last_piece;
        client->idleSinceMs = c.idle_since;
        EXPECT_EQ(stream_intake_verdict(*client, c.complete, c.now, limits), c.verdict) << c.name;
    }
}

TEST(MaskCredentials, Table)
{
    struct {
        const char *text;
        const char *masked;
    } cases[] = {
        {"DESCRIBE rtsp://cam/x RTSP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\nCSeq: 2\r\n\r\n",
         "DESCRIBE rtsp://cam/x RTSP/1.0\r\nAuthorization: ***\r\nCSeq: 2\r\n\r\n"},
        {"x\nauthorization:Digest username=\"a\", response=\"b\"\n", "x\nauthorization: ***\n"},
        {"Find Profile Error (GET / HTTP/1.1\r\nAUTHORIZATION: Basic abc)\n", nullptr},
        {"no credentials here\n", "no credentials here\n"},
        {"Authorization: Basic abc", "Authorization: ***"},
        {"DESCRIBE rtsp://admin:abc@127.0.0.1:8554/live1 RTSP/1.0\r\n\r\n",
         "DESCRIBE rtsp://***@127.0.0.1:8554/live1 RTSP/1.0\r\n\r\n"},
        {"SETUP rtsp://u:abc@cam/live1/trackID=0 RTSP/1.0 (rtsp://cam/x?a=b@c)\n",
         "SETUP rtsp://***@cam/live1/trackID=0 RTSP/1.0 (rtsp://cam/x?a=b@c)\n"},
    };
    for (const auto &c : cases) {
        std::string masked = stream_mask_credentials(c.text);
        if (c.masked != nullptr) {
            EXPECT_EQ(masked, c.masked);
        }
        EXPECT_EQ(masked.find("abc"), std::string::npos) << masked;
        EXPECT_EQ(masked.find("YWRtaW46c2VjcmV0"), std::string::npos) << masked;
        EXPECT_EQ(masked.find("response"), std::string::npos) << masked;
    }
}

// A burst of viewers connecting while the server loop is busy elsewhere: the kernel
// completes and queues every one of them, so none waits for a SYN retry.
TEST(Listener, ABurstOfConnectsIsQueuedWhileNoneIsAccepted)
{
    constexpr int kBurst = 40;
    int port = testing_support::free_tcp_port();
    int listener = tcp_open(port);
    ASSERT_GE(listener, 0);
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // On a listening socket the kernel reports its accept queue in tcpi_unacked.
    auto queued = [&] {
        tcp_info info{};
        socklen_t length = sizeof info;
        return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? static_cast<int>(info.tcpi_unacked)
                                                                                : -1;
    };
    EXPECT_TRUE(testing_support::wait_until([&] { return queued() == kBurst; }))
        << queued() << " of " << kBurst << " connections queued";
    int accepted = 0;
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++accepted)
        close(fd); // the listener does not block: the loop ends once the queue is empty
    EXPECT_EQ(accepted, kBurst);
    for (int fd : clients)
        close(fd);
    close(listener);
}

} // namespace
