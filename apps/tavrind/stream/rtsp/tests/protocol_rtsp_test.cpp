// The RTSP protocol's transports and keep-alive, and the UDP socket module, on real
// loopback sockets (and, for a congested link, in a network namespace of the test's own).
#include "protocol_rtsp.h"
#include "rtp_test_util.h"
#include "rtsp_session.h"
#include "stream_clock.h"
#include "udp.h"

#include <gtest/gtest.h>

#include <array>

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rtp_test;

namespace {

// Drives the RTSP keep-alive check, the transport setup and the UDP send and read helpers, and
// compares each result with its exact limit. The keep-alive tests install a clock that reads
// now_ms, so minutes of silence pass at once; they set now_ms before a check because its value
// outlives a test. The transport tests share a fixture that finds a free port range and starts the
// port search at its beginning. The UDP tests send to real receiver sockets and compare what
// arrives, and the full-buffer test runs in a forked child whose exit status carries the outcome.
std::atomic<int64_t> now_ms{0};
int64_t test_clock() { return now_ms.load(); }

// Keep one in scope for the whole test: the destructor also runs when a failed ASSERT returns
// early, so the fake clock never stays installed for the next test.
struct ClockGuard {
    ClockGuard() { stream_set_clock(test_clock); }
    ~ClockGuard() { stream_set_clock(nullptr); }
};

// Descriptor 0 counts as not open, matching the tests below that expect an rtpFd of 0 or less
// where no socket was set up. F_GETFD fails on a closed descriptor without touching its state.
bool is_open(int fd) { return fd > 0 && fcntl(fd, F_GETFD) != -1; }

// True when the UDP port can be bound on loopback right now.
bool port_free(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The bind itself is the probe, and the socket is closed straight after it, so the port is
    // only known to be free at this moment. If no socket could be made, the bind fails on -1 and
    // the port counts as taken.
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A base port whose range of `count` ports is free now (the search copes with races).
int free_range(int count)
{
    // The process id picks the starting point, so test processes running side by side tend to
    // probe different ranges: id 12345 gives 145 and starts at 43000 + 145 * 40 = 48800. A count
    // above 40 would reach into the next candidate range.
    for (int base = 43000 + (getpid() % 200) * 40; base < 60000; base += 40) {
        bool all = true;
        for (int p = base; p < base + count && all; ++p)
            all = port_free(p);
        if (all)
            return base;
    }
    // No range was free; the fixture's check for a base above 0 turns this into a test failure.
    return -1;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// The table fixes which stamp counts. UDP looks at lastRequestTime alone, a playing TCP client
// lives on the later of lastSend and lastRequestTime, and a paused TCP client again on
// lastRequestTime alone. A stamp of 0 means unset: the check fills in the current second and keeps
// the client. The limits are inclusive, and a stamp that is already set must come back unchanged.
TEST(RtspKeepalive, UdpSixtySecondsTcpTenSecondsPausedTheAnnouncedTimeout)
{
    ClockGuard guard;
    struct Case {
        const char *name;
        int protocol;
        bool playing;
        int32_t lastSend, lastRequest;
        int64_t now; // seconds
        int alive;
        int32_t lastSendAfter, lastRequestAfter;
    } cases[] = {
        {"udp unset starts the count", RTSP_PROTOCOL_RTP_UDP, true, 1, 0, 500, 1, 1, 500},
        {"udp 60 s quiet", RTSP_PROTOCOL_RTP_UDP, true, 1, 440, 500, 1, 1, 440},
        {"udp 61 s quiet, sends do not count", RTSP_PROTOCOL_RTP_UDP, true, 499, 439, 500, 0, 499, 439},
        {"udp negative stays", RTSP_PROTOCOL_RTP_UDP, true, 1, -1, 5000, 1, 1, -1},
        {"tcp 10 s blocked", RTSP_PROTOCOL_RTP_TCP, true, 490, 1, 500, 1, 490, 1},
        {"tcp 11 s blocked", RTSP_PROTOCOL_RTP_TCP, true, 489, 1, 500, 0, 489, 1},
        {"tcp blocked but asking", RTSP_PROTOCOL_RTP_TCP, true, 400, 495, 500, 1, 400, 495},
        {"tcp unset starts the count", RTSP_PROTOCOL_RTP_TCP, true, 0, 1, 500, 1, 500, 1},
        {"tcp paused 80 s after its request", RTSP_PROTOCOL_RTP_TCP, false, 100, 420, 500, 1, 100, 420},
        {"tcp paused 81 s after its request", RTSP_PROTOCOL_RTP_TCP, false, 499, 419, 500, 0, 499, 419},
        {"tcp paused, unset starts the count", RTSP_PROTOCOL_RTP_TCP, false, 1, 0, 500, 1, 1, 500},
    };
    for (const Case &k : cases) {
        ClientNode client{};
        client.eRtspProtocol = k.protocol;
        client.start_to_sen = k.playing ? 1 : 0;
        client.lastSend = k.lastSend;
        client.lastRequestTime = k.lastRequest;
        // The clock runs in milliseconds while the stamps are in seconds. At 500 s a UDP stamp of
        // 440 is 60 s old and is kept; 439 is 61 s old and is dropped.
        now_ms = k.now * 1000;
        EXPECT_EQ(Rtsp_Check_Keepalive(&client), k.alive) << k.name;
        EXPECT_EQ(client.lastSend, k.lastSendAfter) << k.name;
        EXPECT_EQ(client.lastRequestTime, k.lastRequestAfter) << k.name;
    }
}

TEST(RtspKeepalive, PausedInterleavedViewerLivesOnItsGetParameters)
{
    // Plays until 1000 s, pauses, and asks GET_PARAMETER every 10 s (the replies stamp
    // the request time): kept for all of its 30 s pause, then silent until it times out.
    ClockGuard guard;
    ClientNode client{};
    client.eRtspProtocol = RTSP_PROTOCOL_RTP_TCP;
    client.start_to_sen = 1;
    client.lastSend = 1000;
    now_ms = 1000 * 1000;
    ASSERT_EQ(Rtsp_Check_Keepalive(&client), 1);
    client.start_to_sen = 0; // PAUSE, answered at once
    // The pause moves the client from the send-based limit to the request-based one, so it needs a
    // fresh request stamp from here on.
    client.lastRequestTime = 1000;
    for (int64_t second = 1001; second <= 1200; ++second) {
        now_ms = second * 1000;
        // Stamps fall at 1010, 1020 and 1030; after that nothing renews the client.
        if (second <= 1030 && second % 10 == 0)
            client.lastRequestTime = static_cast<int32_t>(second);
        if (Rtsp_Check_Keepalive(&client) == 0) {
            // The exact limit still counts as alive, so the drop comes one second later. With the
            // 80 s that the table above pins down for a paused client, that is second 1111.
            EXPECT_EQ(second, 1030 + kRtspSessionTimeout + 1) << "dropped while it kept asking";
            return;
        }
    }
    ADD_FAILURE() << "the paused viewer that went silent never timed out";
}

// An empty sessionId selects the intake limits. Before the first answer, time runs in milliseconds
// from joinedMs, and reaching the deadline already drops the client; after an answer it runs in
// seconds from lastRequestTime, and the limit itself is still allowed. The last row repeats the
// idle time that was just too long, now with a session, and must survive.
TEST(RtspKeepalive, AConnectionWithoutASessionKeepsTheIntakeDeadlines)
{
    ClockGuard guard;
    struct Case {
        const char *name;
        const char *session;
        int32_t lastAnswer; // seconds; 0: never answered
        int64_t now_ms;
        int alive;
    } cases[] = {
        {"unanswered within the request deadline", "", 0, 1000 + kRtspRequestDeadlineMs - 1, 1},
        {"unanswered at the request deadline", "", 0, 1000 + kRtspRequestDeadlineMs, 0},
        {"answered, idle within the limit", "", 100, (100 + kRtspIdleSeconds) * 1000, 1},
        {"answered, idle past the limit", "", 100, (101 + kRtspIdleSeconds) * 1000, 0},
        {"with a session: the UDP keep-alive", "0123456789abcdef", 100, (101 + kRtspIdleSeconds) * 1000, 1},
    };
    for (const Case &k : cases) {
        TestClient c;
        std::snprintf(c.priv.sessionId, sizeof c.priv.sessionId, "%s", k.session);
        c.client.joinedMs = 1000;
        c.client.lastRequestTime = k.lastAnswer;
        now_ms = k.now_ms;
        EXPECT_EQ(Rtsp_Check_Keepalive(&c.client), k.alive) << k.name;
    }
}

TEST(RtspKeepalive, PlayerSendingReportsStaysWhileASilentOneTimesOut)
{
    ClockGuard guard;
    TestClient reporting, silent;
    for (int64_t second = 1000; second <= 1125; ++second) {
        now_ms = second * 1000;
        // Zero makes the next check stamp the current second, so the reporting client's count
        // restarts every 5 s and never nears the limit.
        if (second % 5 == 0)
            reporting.client.lastRequestTime = 0; // what an arriving receiver report does
        ASSERT_EQ(Rtsp_Check_Keepalive(&reporting.client), 1) << second;
        if (Rtsp_Check_Keepalive(&silent.client) == 0) {
            // The silent client is stamped by its first check at 1000, is still kept at 1060 (60
            // s) and falls at 1061.
            EXPECT_EQ(second, 1061);
            return;
        }
    }
    ADD_FAILURE() << "the silent client never timed out";
}

class TransportSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Twelve ports make six pairs. rtpPortEnd is base + 10 because it names the last port at
        // which a pair may begin; that pair's RTCP socket then takes base + 11.
        base = free_range(12);
        ASSERT_GT(base, 0);
        c.info.rtpPortStart = base;
        c.info.rtpPortEnd = base + 10;
        c.info.rtpPortNext = base;
        c.client.peer = loopback(0);
        std::strcpy(c.client.localAddress, "127.0.0.1");
    }
    int base = 0;
    TestClient c;
    UdpPair peer;
};

TEST_F(TransportSetup, UnicastPairsComeInOrderAndTheSearchWraps)
{
    std::vector<int> ports;
    // Six rounds use up every pair and the seventh has to wrap. All rounds share one tInfo, so
    // rtpPortNext carries over from client to client.
    for (int i = 0; i < 7; ++i) {
        TestClient other;
        other.client.tInfo = &c.info;
        other.client.peer = loopback(0);
        sockaddr_in destination = loopback(peer.rtpPort());
        ASSERT_EQ(Rtsp_Setup_Transport(&other.client, 0, &destination), 0) << i;
        const RtpSession &s = other.priv.sessions[0];
        EXPECT_EQ(s.serverRtcpPort, s.serverRtpPort + 1);
        EXPECT_EQ(s.clientRtpPort, peer.rtpPort());
        EXPECT_TRUE(is_open(s.rtpFd) && is_open(s.rtcpFd));
        ports.push_back(s.serverRtpPort);
        // `other` closes its pair, so the wrapped search finds the first pair free again.
    }
    EXPECT_EQ(ports, (std::vector<int>{base, base + 2, base + 4, base + 6, base + 8, base + 10, base}))
        << "a pair may begin at the end port; past it the search restarts at the start";
}

TEST_F(TransportSetup, NoFreePairFailsAfterOneWrap)
{
    std::vector<int> held;
    for (int p = base; p <= base + 11; ++p) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(p);
        // Holding each port on every address makes a later bind conflict whichever local address
        // the setup chooses.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        held.push_back(fd);
    }
    sockaddr_in destination = loopback(peer.rtpPort());
    EXPECT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), -1);
    EXPECT_LE(c.priv.sessions[0].rtpFd, 0);
    for (int fd : held)
        close(fd);
}

TEST_F(TransportSetup, RepeatedSetupClosesTheEarlierPair)
{
    sockaddr_in destination = loopback(peer.rtpPort());
    ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), 0);
    int first_port = c.priv.sessions[0].serverRtpPort;
    ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &destination), 0);
    // The second setup moves on to another pair, so finding both old ports free afterwards shows
    // that the first sockets were closed and not just reused.
    EXPECT_NE(c.priv.sessions[0].serverRtpPort, first_port);
    EXPECT_TRUE(port_free(first_port) && port_free(first_port + 1)) << "the first pair was left open";
}

TEST_F(TransportSetup, InterleavedOpensNothing)
{
    c.client.eRtspProtocol = RTSP_PROTOCOL_RTP_TCP;
    sockaddr_in destination = loopback(peer.rtpPort());
    EXPECT_EQ(Rtsp_Setup_Transport(&c.client, 1, &destination), 0);
    EXPECT_LE(c.priv.sessions[1].rtpFd, 0);
    // An unchanged rtpPortNext shows that interleaved setup does not use up a pair from the range.
    EXPECT_EQ(c.info.rtpPortNext, base);
}

TEST_F(TransportSetup, MulticastTakesAPortFromTheRangeAndReportsIt)
{
    StreamProfile profile{};
    profile.ttl = 0;
    c.client.profile = &profile;
    c.client.eConnectionType = RTSP_CONNECTION_MULTICAST;
    c.client.peer.sin_addr.s_addr = htonl(0x7F000005);
    c.info.rtpPortNext = base + 4;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    inet_pton(AF_INET, "239.0.0.1", &group.sin_addr);
    // The group's port is still 0 here, which makes the setup search the range from rtpPortNext.
    ASSERT_EQ(Rtsp_Setup_Transport(&c.client, 0, &group), 0);
    EXPECT_EQ(ntohs(group.sin_port), base + 4) << "the port found is written back";
    const RtpSession &s = c.priv.sessions[0];
    EXPECT_EQ(ntohs(s.rtpPeer.sin_port), base + 4);
    EXPECT_EQ(ntohs(s.rtcpPeer.sin_port), base + 5);
    EXPECT_EQ(s.rtpPeer.sin_addr.s_addr, group.sin_addr.s_addr);
    EXPECT_EQ(s.rtcpSource.s_addr, htonl(0x7F000005)) << "RTCP only from the viewer itself";
    int ttl = 0;
    socklen_t size = sizeof ttl;
    getsockopt(s.rtpFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size);
    // A profile ttl of 0 means unset and gives the default; the second client below sets 3 and
    // must get 3.
    EXPECT_EQ(ttl, kRtspDefaultMulticastTtl);

    // A given port is used as it is.
    TestClient second;
    second.client.tInfo = &c.info;
    second.client.profile = &profile;
    second.client.eConnectionType = RTSP_CONNECTION_MULTICAST;
    profile.ttl = 3;
    // The group now carries the port written back by the first setup. The first client still holds
    // its sockets on that port, so this also needs multicast sockets to be able to share one.
    ASSERT_EQ(Rtsp_Setup_Transport(&second.client, 0, &group), 0);
    EXPECT_EQ(second.priv.sessions[0].serverRtpPort, base + 4);
    getsockopt(second.priv.sessions[0].rtpFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &size);
    EXPECT_EQ(ttl, 3);
}

TEST(Udp, WriteAndReadOnLoopback)
{
    UdpPair receiver;
    int fd = udp_open_bind(0, 0, 0, 0, "127.0.0.1");
    ASSERT_GT(fd, 0);
    int sndbuf = 0;
    socklen_t size = sizeof sndbuf;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &size);
    // Linux doubles the requested buffer size and reports the doubled value, so only a lower bound
    // can be checked.
    EXPECT_GE(sndbuf, kUdpSendBufferSize);
    sockaddr_in to = loopback(receiver.rtpPort());
    EXPECT_EQ(udp_write(fd, &to, "hello", 5), 5);
    EXPECT_EQ(udp_write(fd, nullptr, "hello", 5), -1) << "no peer: nothing sent";
    // Zero-filled, so the five bytes received end in a null and can be compared as a string.
    char buf[16] = {};
    pollfd p{receiver.rtpFd(), POLLIN, 0};
    // The read does not wait for data, so arrival has to be awaited first.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    sockaddr_in from{};
    EXPECT_EQ(udp_read_from(receiver.rtpFd(), buf, sizeof buf, &from), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(udp_read(receiver.rtpFd(), nullptr, 16), 0);
    EXPECT_EQ(udp_close(fd), 0);
    EXPECT_EQ(udp_close(-1), 0);
}

TEST(Udp, ABatchArrivesAsItsDatagramsInOrder)
{
    UdpPair receiver;
    int fd = udp_open(0, 0, 0, 0);
    ASSERT_GT(fd, 0);
    sockaddr_in to = loopback(receiver.rtpPort());
    // More than one call's worth, of varying sizes.
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<iovec> packets;
    // Sizes run 1, 8, 15 and so on, and each datagram is filled with its own index, so a lost,
    // merged or reordered one shows in the comparison.
    for (int i = 0; i < kUdpBatchMax + 5; ++i)
        datagrams.emplace_back(static_cast<std::size_t>(1 + i * 7), static_cast<uint8_t>(i));
    for (auto &d : datagrams)
        packets.push_back({d.data(), d.size()});
    // The result counts datagrams over the whole batch, not just those of the last system call.
    EXPECT_EQ(udp_write_batch(fd, &to, packets.data(), static_cast<int>(packets.size())),
              static_cast<int>(packets.size()));
    EXPECT_EQ(receiver.drain(receiver.rtpFd()), datagrams);
    EXPECT_EQ(udp_write_batch(fd, &to, packets.data(), 0), 0);
    EXPECT_EQ(udp_write_batch(fd, nullptr, packets.data(), 1), -1) << "no peer: nothing sent";
    udp_close(fd);
}

// Gathered datagrams as a frame's packets are: runs of equal ones (fragments) with a
// shorter last, singles between them. Segmented sends and plain ones put the same
// datagrams on the wire, in order.
TEST(Udp, SegmentedAndPlainSendsPutTheSameDatagrams)
{
    // The three 1448s and the 700 can go as one segmented send, but 90 cannot join the larger
    // datagrams after it. The final 1448 here and the 70 added below form a run of 71, or 102808
    // bytes, beyond the 65507 that one IPv4 UDP send can carry, so it must be split.
    std::vector<std::size_t> sizes = {20, 1448, 1448, 1448, 700, 90, 1448, 1448, 1448, 1448, 1448, 33, 1448};
    for (int i = 0; i < 70; ++i)
        sizes.push_back(1448); // more than one segmented send takes
    sizes.push_back(5);
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::array<uint8_t, 12>> heads(sizes.size());
    std::vector<iovec> parts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> d(sizes[i]);
        // Each datagram starts at a different byte value (0, 31, 62 and so on), so a boundary cut
        // in the wrong place or a swapped pair changes the bytes.
        for (std::size_t k = 0; k < d.size(); ++k)
            d[k] = static_cast<uint8_t>(i * 31 + k);
        datagrams.push_back(d);
    }
    // Each datagram from three pieces: a head of up to 12 bytes, nothing, the rest.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The 5-byte datagram has a head of 5 and a rest of 0, so empty pieces occur at the end as
        // well as in the middle.
        std::size_t head = std::min<std::size_t>(12, sizes[i]);
        parts.push_back({datagrams[i].data(), head});
        parts.push_back({datagrams[i].data() + head, 0});
        parts.push_back({datagrams[i].data() + head, sizes[i] - head});
    }
    for (bool segmented : {true, false}) {
        UdpPair receiver;
        int fd = udp_open(0, 0, 0, 0);
        ASSERT_GT(fd, 0);
        sockaddr_in to = loopback(receiver.rtpPort());
        udp_set_segmentation(segmented ? UdpSegmentation::Always : UdpSegmentation::Off);
        EXPECT_EQ(udp_write_gathered(fd, &to, parts.data(), 3, static_cast<int>(sizes.size())),
                  static_cast<int>(sizes.size()));
        EXPECT_EQ(receiver.drain(receiver.rtpFd()), datagrams) << (segmented ? "segmented" : "plain");
        if (segmented && udp_segmentation() == UdpSegmentation::Off)
            std::printf("(the kernel refused segmented sends: both runs were plain)\n");
        udp_close(fd);
    }
    // The mode is set without naming a socket, so it would otherwise stay in force after this
    // test.
    udp_set_segmentation(UdpSegmentation::Routed);
}

TEST(Udp, ReadOnAnEmptySocketReturnsAtOnce)
{
    int fd = udp_open(0, 0, 0, 0);
    ASSERT_GT(fd, 0);
    char buf[16];
    // A blocking socket too: udp_read never waits for data (it runs under the profile lock).
    EXPECT_EQ(udp_read(fd, buf, sizeof buf), -EAGAIN);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(udp_read(fd, buf, sizeof buf), -EAGAIN);
    udp_close(fd);
}

// On a link that drains at a few hundred bytes a second the send buffer fills; udp_write
// must then give -EAGAIN (the viewer skips to the next key frame) instead of spinning. The
// link is the loopback device of a network namespace of the test's own, shaped by a token
// bucket whose queue holds more than the send buffer.
TEST(Udp, FullSendBufferGivesEagain)
{
    if (geteuid() != 0 || access("/usr/sbin/tc", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new namespace belongs to the child alone, so the shaping below cannot slow the
        // loopback of the test process.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // 8 kbit is 1000 bytes a second, so a 1400-byte packet takes over a second to leave. The
        // burst of 1600 just admits one packet, and the 8 MB queue keeps packets charged to the
        // socket instead of dropping them.
        if (system("ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 8000000") != 0)
            _exit(77);
        // Single datagrams, then a frame's gathered fragments sent one by one and segmented:
        // each gives -EAGAIN once its socket is full (bit k of the exit status: way k failed).
        sockaddr_in to = loopback(9);
        std::vector<uint8_t> packet(1400, 0x55);
        // Forty datagrams of 12 + 2 + 1386 = 1400 bytes each, all pointing into the same packet.
        // Together they are 56000 bytes, which still fits one segmented send.
        iovec fragments[3 * 40];
        for (int i = 0; i < 40; ++i) {
            fragments[3 * i] = {packet.data(), 12};
            fragments[3 * i + 1] = {packet.data() + 12, 2};
            fragments[3 * i + 2] = {packet.data() + 14, packet.size() - 14};
        }
        int failed = 0;
        for (int way = 0; way < 3; ++way) {
            int fd = udp_open(0, 0, 0, 0);
            udp_set_segmentation(way == 2 ? UdpSegmentation::Always : UdpSegmentation::Off);
            int result = 0;
            // The cap ends the loop if the buffer never reports full; result is then not negative
            // and the way counts as failed. Any error other than -EAGAIN fails it too.
            for (int i = 0; i < 4000 && result >= 0; ++i)
                result = way == 0 ? udp_write(fd, &to, packet.data(), static_cast<int>(packet.size()))
                                  : udp_write_gathered(fd, &to, fragments, 3, 40);
            if (result != -EAGAIN)
                failed |= 1 << way;
            udp_close(fd);
        }
        // Failures of the first and third ways, for example, give 1 + 4 = 5.
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to decode, so this comes before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "not reported as a full send buffer (bit 0: udp_write, 1: gathered "
                                         "datagrams one by one, 2: segmented)";
}

} // namespace
