// The transport receivers on real loopback sockets: interleaved framing (TCP and the HTTP
// tunnel), the framed receiver reports, and the UDP receiver's sender rules.
#include "datagram.h"
#include "loopback_pair.h"
#include "media_socket.h"
#include "receiver_tcp.h"
#include "receiver_udp.h"
#include "rtp_packets.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <ws2tcpip.h>
#endif

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// The receivers' clock, moved by the tests.
std::uint32_t g_now = 100000;
// g_now carries over from test to test, so the tests add to it and never set it back.
std::uint32_t fake_tick() { return g_now; }

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The frame of RTP over RTSP: a dollar sign, the channel, then the packet length in two bytes,
// high byte first. The 28-byte sender report on channel 1 starts with 24 01 00 1C.
std::string interleaved(int channel, const Bytes &packet)
{
    std::string record = {'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                          static_cast<char>(packet.size() & 0xFF)};
    return record + text_of(packet);
}

// A sender report as the camera sends on the RTCP channel.
Bytes sender_report()
{
    // The length field 6 counts 32-bit words less one, so the report has (6 + 1) * 4 = 28 bytes.
    // The sender's SSRC is 12 34 56 78.
    return {0x80, 0xC8, 0x00, 0x06, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
            0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x01, 0x00};
}

struct Delivered {
    int isVideo;
    Bytes packet;
};

// Packets from RecvPacket, each consumed as the frame buffer would.
template <typename Receiver> std::vector<Delivered> receive(Receiver &receiver, std::size_t count)
{
    std::vector<Delivered> out;
    while (out.size() < count) {
        int isVideo = -1, length = 0;
        std::uint8_t *packet = nullptr;
        int *buffered = nullptr;
        int result = receiver.RecvPacket(&isVideo, &packet, &length, &buffered);
        if (result < 0)
            break;
        // Zero means that this call brought no packet, so the loop asks again; a negative result
        // ends it, and the caller then finds fewer packets than it wanted.
        if (result == 0)
            continue;
        // Copied before the packet is consumed, since the pointer comes from the receiver and
        // lowering *buffered gives those bytes back to it.
        out.push_back({isVideo, Bytes(packet, packet + length)});
        *buffered -= length;
    }
    return out;
}

struct InterleavedCase {
    const char *name;
    std::vector<std::string> writes; // each written by the far end before receiving
    std::vector<Delivered> expected;
};

Bytes big_payload(std::size_t size)
{
    Bytes payload(size);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a lost or shifted
    // piece shows up in the comparison. The values run 1, 8, 15 and so on, and wrap from 253 at
    // index 36 to 4 at index 37.
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return payload;
}

TEST(InterleavedReceiver, DeliversEachPacketWhole)
{
    const Bytes video1 = rtp_packet(1, 9000, true, {0x65, 1, 2, 3});
    const Bytes video2 = rtp_packet(2, 9000, true, {0x41, 4, 5});
    const Bytes audio = rtp_packet(7, 800, true, {0xD5, 0x55});
    const Bytes large = rtp_packet(3, 12000, true, big_payload(3000));
    const InterleavedCase cases[] = {
        {"rtcp on channel 1 is skipped", {interleaved(1, sender_report()) + interleaved(0, video1)}, {{1, video1}}},
        {"a 3000-byte packet grows the buffer", {interleaved(0, large)}, {{1, large}}},
        {"two packets in one read both come", {interleaved(0, video1) + interleaved(2, audio)}, {{1, video1}, {0, audio}}},
        {"a packet split over writes", {interleaved(0, video2).substr(0, 9), interleaved(0, video2).substr(9)},
         {{1, video2}}},
        {"bytes before the first $ are skipped", {std::string("xyz") + interleaved(0, video2)}, {{1, video2}}},
    };
    // Each case gets its own receiver and connection, so bytes left over from one cannot reach the
    // next.
    for (const InterleavedCase &c : cases) {
        SCOPED_TRACE(c.name);
        CReceiverTCP receiver; // outlives the pair: its graceful close reads to the far end's close
        LoopbackPair pair;
        receiver.tick = fake_tick;
        // Video and audio take the even channels 0 and 2. The RTCP of each is on the odd channel
        // after it, 1 and 3.
        receiver.description.videoChannel = 0;
        receiver.description.audioChannel = 2;
        // The near end now belongs to the receiver, and the test keeps writing through the far
        // end.
        receiver.Adopt(pair.release_near());
        for (const std::string &bytes : c.writes)
            ASSERT_TRUE(pair.send_far(bytes));
        // A record that should have been skipped would be counted here and show up as a wrong
        // packet below.
        std::vector<Delivered> got = receive(receiver, c.expected.size());
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].isVideo, c.expected[i].isVideo) << "packet " << i;
            EXPECT_EQ(got[i].packet, c.expected[i].packet) << "packet " << i;
        }
    }
}

TEST(InterleavedReceiver, ReportsGoOutFramedOnTheRtcpChannelAfterTheFirstPacket)
{
    CReceiverTCP receiver;
    LoopbackPair pair;
    receiver.tick = fake_tick;
    receiver.description.videoChannel = 0;
    receiver.description.audioChannel = 2;
    receiver.Adopt(pair.release_near());
    const Bytes video = rtp_packet(1, 9000, true, {0x65, 1});
    ASSERT_TRUE(pair.send_far(interleaved(0, video)));
    ASSERT_EQ(receive(receiver, 1).size(), 1u); // no source known yet: nothing sent, tick renewed

    // Moves the clock far enough for a report to be due when the next packet comes in.
    g_now += 10000;
    ASSERT_TRUE(pair.send_far(interleaved(0, video)));
    ASSERT_EQ(receive(receiver, 1).size(), 1u);
    // Four bytes of frame and 32 of report: 8 for the header with the reporter's SSRC, 24 for one
    // report block.
    std::string report = pair.received(36);
    ASSERT_EQ(report.size(), 36u) << "exactly one framed receiver report";
    // Channel 1 and length 0x0020 = 32. The explicit count of 4 is needed because the text
    // contains a zero byte.
    EXPECT_EQ(report.substr(0, 4), std::string("$\x01\x00\x20", 4));
    // RTCP version 2 with one report block; the next byte, 0xC9 = 201, is the receiver report
    // type.
    EXPECT_EQ(static_cast<unsigned char>(report[4]), 0x81);
    EXPECT_EQ(static_cast<unsigned char>(report[5]), 0xC9);
    // Offset 12 skips the frame (4), the RTCP header (4) and the reporter's own SSRC (4), which
    // leads to the source of the report block.
    EXPECT_EQ(report.substr(12, 4), std::string("\x12\x34\x56\x78")) << "the camera's SSRC as received";
}

TEST(TunnelReceiver, ReadsMediaFromGetAndKeepsThePostAlive)
{
    CReceiverOverHttp receiver;
    LoopbackPair get, post;
    receiver.tick = fake_tick;
    receiver.description.videoChannel = 0;
    receiver.description.audioChannel = 2;
    // The order matters: media is read from the first socket, the keep-alive goes out on the
    // second.
    receiver.Adopt(get.release_near(), post.release_near());
    const Bytes video = rtp_packet(1, 9000, true, {0x65, 1, 2});
    const Bytes large = rtp_packet(2, 9000, true, big_payload(2500));
    // One write carries all three records: the RTCP on channel 3 must be skipped, and the large
    // packet may need several reads.
    ASSERT_TRUE(get.send_far(interleaved(3, sender_report()) + interleaved(0, video) + interleaved(0, large)));
    std::vector<Delivered> got = receive(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].packet, video);
    EXPECT_EQ(got[1].packet, large);
    EXPECT_EQ(post.received(1), "$") << "the keep-alive byte of the first call";
}

// A UDP socket on `address`:`port` (0: any port).
vexa::net::NativeSocket udp_on(const char *address, int port)
{
    vexa::net::SocketOptions options;
    options.tcp = false;
    options.keep_blocking = true;
    // CreateSocket is told not to bind, as this function binds to the given address itself.
    options.bind = false;
    vexa::net::NativeSocket s = vexa::net::CreateSocket(options);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    // The decltype names the platform's socket type without calling socket: int on POSIX systems,
    // SOCKET on Windows.
    if (bind(static_cast<decltype(socket(0, 0, 0))>(s), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        vexa::net::CloseSocket(s);
        return vexa::net::kNoSocket;
    }
    return s;
}

// A failed assertion in here leaves only this helper; the test goes on and then misses the
// datagram.
void send_datagram(vexa::net::NativeSocket from, const Bytes &bytes, int port)
{
    std::uint32_t loopback = 0x7F000001;
    ASSERT_EQ(vexa::net::SendTo(from, reinterpret_cast<const char *>(bytes.data()), bytes.size(), loopback, port),
              static_cast<long>(bytes.size()));
}

// Closes its sockets on every way out of a test, including a failed ASSERT. It may be given
// kNoSocket, which it skips. It must not be copied, or both copies would close the same sockets.
struct Sockets {
    std::vector<vexa::net::NativeSocket> all;
    vexa::net::NativeSocket add(vexa::net::NativeSocket s)
    {
        all.push_back(s);
        return s;
    }
    ~Sockets()
    {
        for (auto s : all)
            if (s != vexa::net::kNoSocket)
                vexa::net::CloseSocket(s);
    }
};

// Whether a datagram sent from a socket bound to 127.0.0.2 arrives from 127.0.0.2. Wine
// binds such a socket to the wildcard address, so its datagrams come from 127.0.0.1 and
// no other host can be played on the loopback interface there.
bool other_loopback_address_works()
{
    Sockets sockets;
    auto probe = sockets.add(udp_on("127.0.0.1", 0));
    auto sender = sockets.add(udp_on("127.0.0.2", 0));
    if (probe == vexa::net::kNoSocket || sender == vexa::net::kNoSocket)
        return false;
    const char byte = 1;
    vexa::net::SendTo(sender, &byte, 1, 0x7F000001, vexa::net::LocalPort(probe));
    char got[4];
    std::uint32_t from = 0;
    int port = 0;
    // A successful bind proves nothing yet, so the source address of the datagram decides. The
    // wait comes first to give it time to arrive.
    return vexa::net::WaitSocket(probe, true, false, 5000) == 1 &&
           vexa::net::ReceiveFrom(probe, got, sizeof got, from, port) == 1 && from == 0x7F000002;
}

TEST(UdpReceiver, MediaPortsAreEvenAndInRangeForEveryThreadHash)
{
    // Two random numbers and a thread hash, from all zero up to the largest values. A hash such as
    // 0xFFFFFFFF turns negative as a signed 32-bit number, and a negative remainder would put the
    // port below 4096.
    struct Case {
        std::uint32_t first, second, thread;
    } cases[] = {{0, 0, 0},
                 {32767, 32767, 0x7FFFFFFF}, // Windows' generator and a large hash
                 {0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF},
                 {12345, 999, 0x40000000}};
    for (const Case &c : cases) {
        int port = MediaBasePort(c.first, c.second, c.thread);
        EXPECT_EQ(port % 2, 0) << c.thread;
        EXPECT_GE(port, 4096) << c.thread;
        // The receiver uses four ports in a row, so the last one, port + 3, has to stay in range
        // too.
        EXPECT_LE(port + 3, 55097) << c.thread;
    }
}

TEST(UdpReceiver, OnlyTheCameraAddressAndItsFirstPortCount)
{
    CReceiverUTP receiver(false);
    receiver.tick = fake_tick;
    ASSERT_EQ(receiver.InitNetwork(), 1);
    const int *ports = receiver.LocalPorts();
    EXPECT_EQ(ports[0] % 2, 0) << "the first port is even";
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(ports[i], ports[0] + i) << "the ports follow each other";
    receiver.SetCamera(0x7F000001);
    Sockets sockets;
    auto camera = sockets.add(udp_on("127.0.0.1", 0));
    auto second_port = sockets.add(udp_on("127.0.0.1", 0));
    auto other_host = sockets.add(udp_on("127.0.0.2", 0));
    ASSERT_NE(other_host, vexa::net::kNoSocket);
    const Bytes first = rtp_packet(1, 0, true, {1}), foreign = rtp_packet(2, 0, true, {2}),
                moved = rtp_packet(3, 0, true, {3}), last = rtp_packet(4, 0, true, {4});
    // Sent before the camera's first packet, so a receiver that simply took the first sender for
    // the camera would settle on the wrong host.
    if (other_loopback_address_works())
        send_datagram(other_host, foreign, ports[0]);
    send_datagram(camera, first, ports[0]);
    // Right address but another port, after the first packet has fixed the camera's port.
    send_datagram(second_port, moved, ports[0]);
    send_datagram(camera, last, ports[0]);
    // Two are asked for: had the foreign or the moved packet been let through, it would take one
    // of these places.
    std::vector<Delivered> got = receive(receiver, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].packet, first);
    EXPECT_EQ(got[1].packet, last) << "another host and a second camera port are dropped";
}

TEST(UdpReceiver, RtcpFromAnotherHostDoesNotRedirectTheReports)
{
    CReceiverUTP receiver(false);
    receiver.tick = fake_tick;
    ASSERT_EQ(receiver.InitNetwork(), 1);
    receiver.SetCamera(0x7F000001);
    Sockets sockets;
    auto camera = sockets.add(udp_on("127.0.0.1", 0));
    int rtcpPort = vexa::net::LocalPort(camera);
    // Without another source address the impostor is only another port of the camera's.
    bool other_host = other_loopback_address_works();
    // With a second address the impostor has the camera's port number as well, so only the address
    // tells them apart. On the same address that port is taken, hence 0 for any free one.
    auto impostor = sockets.add(udp_on(other_host ? "127.0.0.2" : "127.0.0.1", other_host ? rtcpPort : 0));
    ASSERT_NE(impostor, vexa::net::kNoSocket);
    // One socket plays both the camera's media sender and the RTCP port that reports go to.
    receiver.serverPorts[1] = rtcpPort;
    const int *ports = receiver.LocalPorts();

    // The first packet makes the source known; the report is due only after the clock has moved.
    send_datagram(camera, rtp_packet(1, 0, true, {1}), ports[0]);
    ASSERT_EQ(receive(receiver, 1).size(), 1u);
    send_datagram(impostor, sender_report(), ports[1]); // drained by the next call
    send_datagram(camera, rtp_packet(2, 0, true, {2}), ports[0]);
    g_now += 10000;
    ASSERT_EQ(receive(receiver, 1).size(), 1u);

    ASSERT_EQ(vexa::net::WaitSocket(camera, true, false, 5000), 1) << "the report reached the camera";
    char report[64];
    std::uint32_t from = 0;
    int fromPort = 0;
    // The same 32-byte report as over TCP, without the four bytes of frame.
    EXPECT_EQ(vexa::net::ReceiveFrom(camera, report, sizeof report, from, fromPort), 32);
    EXPECT_EQ(fromPort, ports[1]) << "sent from the video RTCP socket";
    // A timeout of 0 just looks at what is there, as the report has already reached the camera by
    // now.
    EXPECT_EQ(vexa::net::WaitSocket(impostor, true, false, 0), 0) << "nothing went to the other host";
}

// A camera that accepts the connection and reads the first request, then says nothing: the
// receiver's reply waits are made an hour long, so only Interrupt ends its Connect (a
// receiver that ignores it hangs the test until its time limit).
TEST(StreamReceiver, InterruptEndsAConnectWaitingForTheCamera)
{
    // firstRequest is the text that shows the receiver has sent its request and gone on to wait
    // for the reply. The tunnel opens with an HTTP GET, the other two with OPTIONS.
    struct Case {
        const char *name;
        int transport;
        const char *firstRequest;
    } cases[] = {{"tcp", 0, "OPTIONS"}, {"udp", 1, "OPTIONS"}, {"http tunnel", 2, "GET"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        vexa::net::NativeSocket listener = LoopbackPair::listen_on_loopback(port);
        SDK_NetworkInfo network{};
        std::snprintf(network.host, sizeof network.host, "127.0.0.1");
        // Both ports lead to the one listener, so the test does not depend on which of them a
        // transport uses.
        network.rtspPort = network.httpPort = port;
        network.transport = c.transport;
        std::snprintf(network.streamPath, sizeof network.streamPath, "live");
        std::unique_ptr<CStreamReceiver> receiver = CStreamReceiver::Create(&network);
        ASSERT_NE(receiver, nullptr);
        // Has to be set before Connect starts, while no other thread uses the receiver.
        receiver->Transport()->readWaitMs = 3600 * 1000;

        // Connect blocks, so it runs on a thread of its own. The future is declared after the
        // receiver and so destroyed before it: its destructor waits for the thread, which still
        // uses the receiver by reference.
        std::future<int> connected = std::async(std::launch::async, [&] { return receiver->Connect(); });
        ASSERT_EQ(vexa::net::WaitSocket(listener, true, false, 30000), 1) << "the receiver connected";
        auto camera = static_cast<vexa::net::NativeSocket>(accept(static_cast<decltype(socket(0, 0, 0))>(listener), nullptr, nullptr));
        std::string request;
        char chunk[512];
        // The request may come in pieces, so the text is gathered until the word appears, the peer
        // closes or 30 seconds pass without data.
        while (request.find(c.firstRequest) == std::string::npos &&
               vexa::net::WaitSocket(camera, true, false, 30000) == 1) {
            long got = vexa::net::ReceiveSome(camera, chunk, sizeof chunk);
            if (got <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        EXPECT_NE(request.find(c.firstRequest), std::string::npos) << request;

        receiver->Interrupt();
        // The camera's socket is still open here and has sent nothing, so neither a reply nor a
        // closed connection can have ended the wait.
        EXPECT_EQ(connected.get(), 0) << "the connect gave up";
        EXPECT_EQ(receiver->Connect(), 0) << "an interrupted receiver stays interrupted";
        SDK_FrameInfo frame{};
        EXPECT_EQ(receiver->GetFrame(&frame), -1);
        // Called only after connected.get() has returned, when no other thread is inside the
        // receiver.
        receiver->Close();
        vexa::net::CloseSocket(camera);
        vexa::net::CloseSocket(listener);
    }
}

} // namespace
