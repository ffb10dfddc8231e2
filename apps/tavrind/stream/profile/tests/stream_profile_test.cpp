// The stream server's profile threads in this process, under a temporary camera root,
// against a fake video command socket (a real Unix socket peer) and with the real event
// daemon and web front end stand-ins as processes. The "HTTP" protocol's empty slots are
// filled with a small push protocol of the test, which writes each frame handed to it as
// a 4-byte length followed by the payload; its clients check every frame they get.
#include "daemon_process.h"
#include "fake_video_server.h"
#include "program_paths.h"
#include "stream/stream.h"
#include "stream_modules.h"
#include "send_workers.h"
#include "stream_profile.h"
#include "stream_state.h"
#include "stream_tunnel.h"
#include "stream_registry.h"
#include "stream_live_source.h"
#include "http.h"
#include "socket_support.h"
#include "stream_status_writer.h"
#include "test_support.h"
#include "tunnel_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Counted once the status writer has written what joins and leaves asked of it: it opens
// the counts file and its lock file on its own thread.
int count_fds()
{
    stream_status_flush();
    return count_open_descriptors();
}

// --- the test's push protocol in the "HTTP" slots ---

int test_parse(ClientNode *client)
{
    if (std::strstr(client->request, "GET") == nullptr)
        return client->start_to_sen ? 0 : -1;
    client->start_to_sen = 1;
    client->videoWanted = 1;
    client->wait_KeyFrame = 1;
    return 0;
}

// While set, a send waits inside the profile thread's pass until it is cleared: the
// pass stays busy for as long as the test wants.
std::atomic<bool> g_holdSends{false};
std::atomic<int> g_heldSends{0};

// The codec of the track the last frame was handed over with (-1: none).
std::atomic<int> g_sentTrackCodec{-1};

int test_send(ClientNode *client, const StreamFrame *frame)
{
    g_sentTrackCodec = frame->track != nullptr ? frame->track->codecId : -1;
    if (g_holdSends.load()) {
        ++g_heldSends;
        while (g_holdSends.load())
            std::this_thread::yield();
    }
    std::string record(4 + static_cast<std::size_t>(frame->length), '\0');
    uint32_t length = static_cast<uint32_t>(frame->length);
    std::memcpy(record.data(), &length, 4);
    std::memcpy(record.data() + 4, frame->data, length);
    ssize_t n = send(client->fd, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(record.size()))
        return 0;
    // A record cut short breaks that client's stream: only one that stopped reading meets it.
    return n >= 0 || errno == EAGAIN ? kStreamWouldBlock : -1;
}

int test_keepalive(ClientNode *) { return 1; }

struct Received {
    uint32_t number;
    bool key;
};

// Reads one frame record from the push client; nullopt on end of stream or time-out.
std::optional<Received> read_record(int fd, int timeout_ms = 20000)
{
    uint32_t length = 0;
    if (!read_exact(fd, &length, 4, timeout_ms))
        return std::nullopt;
    std::string payload(length, '\0');
    if (length != kFakeFrameSize || !read_exact(fd, payload.data(), length, timeout_ms)) {
        ADD_FAILURE() << "frame of " << length << " bytes";
        return std::nullopt;
    }
    Received r{};
    std::memcpy(&r.number, payload.data(), 4);
    r.key = payload[4] == 1;
    for (std::size_t i = 5; i < payload.size(); ++i) {
        if (payload[i] != static_cast<char>(r.number * 7)) {
            ADD_FAILURE() << "frame " << r.number << " corrupted at byte " << i;
            return std::nullopt;
        }
    }
    return r;
}

class ProfileThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        fds_before_ = count_fds();
        make_camera_root(root_.path());
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        port_ = free_tcp_port();
        write_file(root_.path() + "/etc/device.conf", read_file(root_.path() + "/etc/device.conf") +
                                                          "\nNetwork.Streaming.RTSP.Port=" + std::to_string(port_) +
                                                          "\n");
        events_ = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                  root_.path() + "/event-daemon.out");
        ASSERT_TRUE(events_->wait_output("listening on")) << events_->output();
        video_ = std::make_unique<FakeVideoServer>(root_.path() + "/tmp/fake_video.sck");

        Protocol_Register_All();
        StreamProtocol *http = Protocol_Find("HTTP");
        saved_http_ = *http;
        if (!realPush_) {
            http->Parse_Request = test_parse;
            http->Send_Stream = test_send;
            http->Check_Keepalive = test_keepalive;
        }

        static StreamInfo block;
        block = StreamInfo{};
        block.video_socket_path = video_->path().c_str();
        g_mainThread = pthread_self();
        g_streamInitDone = 0;
        server_ = std::thread([] { Stream_Thread(&block); });
        ASSERT_TRUE(wait_until([] { return g_streamInitDone.load() == 1; }));
        // Serving once a probe connection is taken and closed again by the intake.
        int probe = -1;
        ASSERT_TRUE(wait_until([&] { return (probe = connect_tcp(port_)) >= 0; }));
        shutdown(probe, SHUT_WR);
        EXPECT_TRUE(closed_by_peer(probe));
        close(probe);
    }

    void TearDown() override
    {
        for (int fd : clients_)
            close(fd);
        video_->drop_connections();
        EXPECT_TRUE(wait_until([] {
            for (auto &thread : g_profileThread)
                if (thread.load() != nullptr)
                    return false;
            return true;
        })) << "every profile ends once its source is gone";
        std::atomic_ref<int32_t>(g_streamInfo.stop).store(1);
        server_.join();
        video_.reset();
        events_->signal(SIGTERM);
        EXPECT_EQ(events_->wait_exit(), 0);
        events_.reset();
        EXPECT_TRUE(wait_until([&] { return count_fds() == fds_before_; }))
            << "descriptors before " << fds_before_ << ", after " << count_fds();
        // Only now: a profile that failed to start empties its slot before it refuses and
        // closes its clients through their protocol.
        *Protocol_Find("HTTP") = saved_http_;
        live_codec_reply_deadline_set(0);
        unsetenv("CAMERA_ROOT");
    }

    // The video side takes each new request and never answers. The set-up gives up after
    // 3 s here rather than its generous default, so a refused start is seen quickly.
    void silent_video_side()
    {
        FakeVideoScript silent;
        silent.reply = FakeVideoScript::Silent;
        video_->set_script(silent);
        live_codec_reply_deadline_set(3000);
    }

    // A push client of the access name, connected over the RTSP port.
    int push_client(const char *access_name)
    {
        int fd = connect_tcp(port_);
        std::string request = std::string("GET /stream?uri=") + access_name + " HTTP/1.1\r\n\r\n";
        if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            close(fd);
            return -1;
        }
        if (fd >= 0)
            clients_.push_back(fd);
        return fd;
    }
    void forget(int fd) { std::erase(clients_, fd); }
    std::string events() const { return read_file(root_.path() + "/var/log/event.log"); }
    static bool running(int index) { return g_profileThread[index].load() != nullptr; }

    TempDir root_;
    int fds_before_ = 0;
    int port_ = 0;
    std::unique_ptr<DaemonProcess> events_;
    std::unique_ptr<FakeVideoServer> video_;
    StreamProtocol saved_http_{};
    bool realPush_ = false; // set before SetUp: the "HTTP" slots keep the real push protocol
    std::thread server_;
    std::vector<int> clients_;
};

TEST_F(ProfileThreads, TwoClientsShareOneVideoConnectionAndTheProfileEndsWithoutThem)
{
    int fds_idle = count_fds();
    int a = push_client("live1");
    ASSERT_GE(a, 0);
    auto first = read_record(a);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key) << "a new client starts at a key frame";
    int b = push_client("live1");
    ASSERT_GE(b, 0);
    auto joined = read_record(b);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(joined->key);
    for (int i = 0; i < 5; ++i) {
        auto next = read_record(b);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->number, joined->number + 1 + i) << "frames come in order, none lost";
    }
    EXPECT_EQ(video_->connections.load(), 1) << "one video command connection per profile";
    ASSERT_EQ(video_->requests().size(), 1u);
    EXPECT_EQ(video_->requests()[0].rfind("<index>0</index><bufIndex>0</bufIndex><codec>H264</codec>"
                                          "<resolution>1920x1080</resolution><fps>30</fps><bMode>1</bMode>",
                                          0),
              0u)
        << video_->requests()[0];
    std::vector<std::string> words = video_->words();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "IFRAME") << "a key frame is asked for before the flow starts";
    EXPECT_EQ(words[1], "START");
    EXPECT_TRUE(wait_until([&] { return events() == "EVENT: EVT_TRIGGER_OP Type=T0:/\n"; })) << events();
    EXPECT_EQ(read_file(root_.path() + "/tmp/RtspConnectNum.txt"), "2,0,0,0,0,0,0,0,0,0,0,\n2\n");

    close(a);
    close(b);
    forget(a);
    forget(b);
    EXPECT_TRUE(wait_until([&] { return !running(0); }, std::chrono::seconds(30))) << "an idle profile ends";
    // The event daemon writes its log on its own time.
    EXPECT_TRUE(wait_until([&] {
        return events() == "EVENT: EVT_TRIGGER_OP Type=T0:/\nEVENT: EVT_TRIGGER_OP Type=T0:\\\n";
    })) << events();
    EXPECT_TRUE(wait_until([&] { return video_->open.load() == 0; }));
    EXPECT_EQ(video_->quits.load(), 1) << "the source says QUIT before it closes";
    EXPECT_EQ(read_file(root_.path() + "/tmp/RtspConnectNum.txt"), "0,0,0,0,0,0,0,0,0,0,0,\n0\n");
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds_idle; }))
        << "descriptors idle " << fds_idle << ", after " << count_fds();
}

// A reload rewrites a running profile's record under the profile's mutex while frames go
// out without it: the sends read the thread's own copy of the tracks, handed over with
// each frame, never the record (a race the thread sanitizer would report).
TEST_F(ProfileThreads, FramesGoOutWithTheThreadsCopyOfTheTracksWhileAReloadRewritesTheRecord)
{
    int a = push_client("live1");
    ASSERT_GE(a, 0);
    ASSERT_TRUE(read_record(a));
    StreamProfile record;
    {
        std::lock_guard lock(profileMutex[0]);
        std::lock_guard records(g_profileRecordMutex);
        record = g_streamInfo.profiles[0];
    }
    for (int i = 0; i < 30; ++i) {
        {
            std::lock_guard lock(profileMutex[0]);
            std::lock_guard records(g_profileRecordMutex);
            g_streamInfo.profiles[0] = record; // as a reload commits what it read
        }
        auto next = read_record(a);
        ASSERT_TRUE(next) << "frame " << i;
        EXPECT_EQ(g_sentTrackCodec.load(), CODEC_ID_H264) << "the frame came with its track";
    }
}

// Reloads rewrite the records of the running profiles, over and over, while clients are
// described, set up and started over RTSP, pushed to over HTTP, and while profiles start
// and ask the video side for their codec. Every read of a record off the reload's thread
// takes a consistent copy under the record lock: the thread sanitizer reports any that
// does not.
class ReloadedProfiles : public ProfileThreads {
protected:
    ReloadedProfiles() { realPush_ = true; } // the real push protocol: each part names the codec
};

TEST_F(ReloadedProfiles, ClientsAreServedFromConsistentRecordsWhileReloadsRewriteThem)
{
    std::atomic<bool> done{false};
    std::atomic<int> reloads{0};
    std::thread reloader([&] {
        while (!done) {
            g_streamReloadPending = 1;
            wait_until([&] { return g_streamReloadPending.load() == 0 || done.load(); });
            ++reloads;
        }
    });
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port_) + "/";
    auto rtsp_connection = [&] {
        int fd = connect_tcp(port_);
        if (fd >= 0)
            clients_.push_back(fd);
        return fd;
    };
    // live1: described, set up interleaved, played; its media flow.
    int viewer = rtsp_connection();
    ASSERT_GE(viewer, 0);
    interop::ReplyReader replies(viewer);
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("DESCRIBE", base + "live1", 1)));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200});
    EXPECT_NE(replies.last().find("sprop-parameter-sets="), std::string::npos) << replies.last();
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("SETUP", base + "live1/trackID=0", 2,
                                                                 "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
    std::string session = replies.last().substr(replies.last().find("Session: ") + 9, 16);
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("PLAY", base + "live1", 3, "Session: " + session + "\r\n")));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
    // A multicast SETUP reads the profile's group settings (multicast is off: refused).
    int grouped = rtsp_connection();
    ASSERT_GE(grouped, 0);
    interop::ReplyReader group_replies(grouped);
    ASSERT_TRUE(interop::send_text(grouped, interop::rtsp_request("DESCRIBE", base + "live1", 1)));
    ASSERT_EQ(group_replies.statuses(1), std::vector<int>{200});
    ASSERT_TRUE(interop::send_text(grouped, interop::rtsp_request("SETUP", base + "live1/trackID=0", 2,
                                                                  "Transport: RTP/AVP;multicast\r\n")));
    EXPECT_EQ(group_replies.statuses(1), std::vector<int>{461}) << group_replies.last();
    // live2 starts for a push client: its source sets up from the record meanwhile.
    int push = push_client("live2");
    ASSERT_GE(push, 0);
    std::string pushed;
    EXPECT_TRUE(receive_until(push, pushed, "Content-Type: video/h264\r\n")) << pushed;
    EXPECT_TRUE(wait_until([&] { return replies.read_for(50) && replies.frames() >= 10; }))
        << "live1's viewer gets its media";
    done = true;
    reloader.join();
    EXPECT_GE(reloads.load(), 2);
}

TEST_F(ProfileThreads, AVanishedClientIsRemovedAndTheOthersGoOn)
{
    int stays = push_client("live2");
    int leaves = push_client("live2");
    ASSERT_GE(stays, 0);
    ASSERT_GE(leaves, 0);
    ASSERT_TRUE(read_record(stays));
    ASSERT_TRUE(read_record(leaves));
    ASSERT_TRUE(wait_until([] { return g_profileClientCount[1].load() == 2; }));
    // Gone without a word, with frames still unread: the next sends to it fail.
    linger hard{1, 0};
    setsockopt(leaves, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(leaves);
    forget(leaves);
    EXPECT_TRUE(wait_until([] { return g_profileClientCount[1].load() == 1; }));
    auto before = read_record(stays);
    ASSERT_TRUE(before);
    for (int i = 0; i < 10; ++i) {
        auto next = read_record(stays);
        ASSERT_TRUE(next);
        EXPECT_EQ(next->number, before->number + 1 + i);
    }
    EXPECT_EQ(video_->connections.load(), 1);
    EXPECT_TRUE(running(1));
}

TEST_F(ProfileThreads, FramesNotSentToAFullClientAreCountedForItAndItsProfile)
{
    // A push client of live1 that stops reading, on a connection with a small receive
    // buffer, beside one that reads: the frames the full one is not sent are counted for it
    // and for the profile; the reader gets every frame and none is counted for it.
    int reader = push_client("live1");
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(read_record(reader));
    int small = 2048;
    int stuck = connect_tcp(port_, small);
    ASSERT_GE(stuck, 0);
    clients_.push_back(stuck);
    const std::string request = "GET /stream?uri=live1 HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(stuck, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(read_record(stuck)) << "the second client plays";

    struct Counts {
        uint64_t reader = 0, stuck = 0, profile = 0, clients = 0;
    };
    auto local_port = [](int fd) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
        return local.sin_port;
    };
    const in_port_t reader_port = local_port(reader), stuck_port = local_port(stuck);
    auto counts = [&] {
        Counts c;
        Stream_Visit_Clients(0, [&](const ClientNode &client) {
            if (client.peer.sin_port == reader_port)
                c.reader = client.skippedFrames;
            if (client.peer.sin_port == stuck_port)
                c.stuck = client.skippedFrames;
            c.clients += client.skippedFrames;
            c.profile = client.thread->skippedFrames;
        });
        return c;
    };
    // The server's end of it takes little, too (a loopback connection's send buffer grows
    // to megabytes otherwise).
    Stream_Visit_Clients(0, [&](const ClientNode &client) {
        if (client.peer.sin_port == stuck_port)
            setsockopt(client.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    std::optional<Received> last = read_record(reader);
    ASSERT_TRUE(last);
    uint32_t gaps = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < 5; ++i) {
                auto next = read_record(reader);
                if (!next)
                    return false;
                gaps += next->number - last->number - 1;
                last = next;
            }
            return counts().stuck >= 5;
        },
        std::chrono::seconds(60)))
        << "frames were skipped for the full client: " << counts().stuck << " of " << counts().clients << ", reader at "
        << last->number;
    Counts c = counts();
    EXPECT_EQ(c.reader, 0u);
    EXPECT_EQ(c.profile, c.clients) << "the profile's count is its clients' sum";
    EXPECT_EQ(gaps, 0u) << "the reader missed no frame";
}

TEST_F(ProfileThreads, AClientJoinsAndIsCountedWhileThePassIsBusySending)
{
    int first = push_client("live1");
    ASSERT_GE(first, 0);
    ASSERT_TRUE(read_record(first));
    g_holdSends = true;
    ASSERT_TRUE(wait_until([] { return g_heldSends.load() > 0; })) << "the pass is inside a send";
    int second = push_client("live1");
    ASSERT_GE(second, 0);
    bool joined = wait_until([] { return g_profileClientCount[0].load() == 2; });
    g_holdSends = false;
    EXPECT_TRUE(joined) << "the intake handed the client over without waiting for the pass";
    auto got = read_record(second);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->key) << "it starts at a key frame";
    ASSERT_TRUE(read_record(first)) << "the first client goes on";
}

// --- send workers ---

// Frames of the H.264 form of the fake video in the send-worker tests: several RTP packets
// each, over UDP and interleaved alike.
constexpr int kSliceSize = 4000;

// A viewer of a live profile over RTSP that checks everything it gets: every frame whole
// (the fake video's slice, whole or from its FU-A fragments), frame numbers one after
// another from its first key frame on, RTP sequence numbers without a gap; over TCP also
// that the connection carries nothing but whole replies and whole interleaved packets, and
// that the replies come in the order of their requests.
class CheckingViewer {
public:
    CheckingViewer() = default;
    CheckingViewer(const CheckingViewer &) = delete;
    CheckingViewer &operator=(const CheckingViewer &) = delete;
    ~CheckingViewer()
    {
        for (int fd : {rtsp_, rtp_, rtcp_})
            if (fd >= 0)
                close(fd);
    }

    // DESCRIBE, SETUP (UDP, or interleaved) and PLAY of `profile`; false with `fault` set.
    bool start(int port, const std::string &profile, bool tcp)
    {
        tcp_ = tcp;
        rtsp_ = connect_tcp(port, 1 << 20);
        if (rtsp_ < 0)
            return failed("no connection");
        const std::string url = url_ = "rtsp://127.0.0.1:" + std::to_string(port) + "/" + profile;
        if (!ask("DESCRIBE", url, ""))
            return false;
        std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
        if (!tcp) {
            if (!open_udp())
                return failed("no UDP port pair");
            transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtpPort_) + "-" +
                        std::to_string(rtpPort_ + 1) + "\r\n";
        }
        if (!ask("SETUP", url + "/trackID=0", transport))
            return false;
        std::size_t at = lastReply_.find("Session: ");
        if (at == std::string::npos)
            return failed("no session");
        session_ = lastReply_.substr(at + 9, lastReply_.find_first_of(";\r", at) - at - 9);
        return ask("PLAY", url, "Session: " + session_ + "\r\n");
    }
    // Sends a GET_PARAMETER, answered later among the media.
    bool keep_alive()
    {
        ++asked_;
        std::string request = interop::rtsp_request("GET_PARAMETER", url_, asked_, "Session: " + session_ + "\r\n");
        return interop::send_text(rtsp_, request);
    }
    // Takes what has arrived, without waiting.
    void take()
    {
        if (tcp_) {
            read_connection(0);
            return;
        }
        read_connection(0); // replies
        uint8_t packet[2048];
        for (int fd : {rtp_, rtcp_}) {
            for (;;) {
                iovec part{packet, sizeof packet};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
                if (n <= 0)
                    break;
                packetStamp_ = 0;
                for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec stamp;
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        packetStamp_ = static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
                    }
                if (fd == rtp_)
                    take_rtp(packet, static_cast<std::size_t>(n));
            }
        }
    }
    std::vector<int> descriptors() const
    {
        return tcp_ ? std::vector<int>{rtsp_} : std::vector<int>{rtsp_, rtp_, rtcp_};
    }

    int frames() const { return frames_; }
    uint32_t first_frame() const { return firstNumber_; }
    // When the kernel received the last packet of the frame of that number (UDP viewers;
    // ns of the time of day), 0 while it has not come.
    int64_t arrival(uint32_t number) const
    {
        auto at = arrivals_.find(number);
        return at == arrivals_.end() ? 0 : at->second;
    }
    bool all_answered() const { return answered_ == asked_; }
    const std::string &fault() const { return fault_; }
    bool tcp() const { return tcp_; }

private:
    bool failed(const std::string &why)
    {
        if (fault_.empty())
            fault_ = why;
        return false;
    }
    bool open_udp()
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            int pair[2] = {socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0)};
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof local;
            int big = 4 << 20;
            setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
            bool bound = bind(pair[0], reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
                         getsockname(pair[0], reinterpret_cast<sockaddr *>(&local), &length) == 0;
            int port = ntohs(local.sin_port);
            local.sin_port = htons(static_cast<uint16_t>(port + 1));
            if (bound && port % 2 == 0 && bind(pair[1], reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
                int one = 1;
                setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
                rtp_ = pair[0];
                rtcp_ = pair[1];
                rtpPort_ = port;
                return true;
            }
            close(pair[0]);
            close(pair[1]);
        }
        return false;
    }
    // Sends a request and reads until its reply; false unless it is 200.
    bool ask(const std::string &method, const std::string &url, const std::string &headers)
    {
        ++asked_;
        if (!interop::send_text(rtsp_, interop::rtsp_request(method, url, asked_, headers)))
            return failed(method + " not sent");
        for (int waited = 0; answered_ < asked_ && waited < 400 && fault_.empty(); ++waited)
            read_connection(50);
        if (answered_ < asked_)
            return failed(method + " not answered");
        if (lastReply_.rfind("RTSP/1.0 200", 0) != 0)
            return failed(method + ": " + lastReply_);
        return true;
    }
    void read_connection(int wait_ms)
    {
        pollfd p{rtsp_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(rtsp_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        parse_connection();
    }
    // Whole items only: an interleaved packet, or a reply; anything else means a reply or
    // a packet was cut into.
    void parse_connection()
    {
        for (;;) {
            if (pending_.size() < 4)
                return;
            if (pending_[0] == '$') {
                std::size_t length = static_cast<unsigned char>(pending_[2]) << 8 | static_cast<unsigned char>(pending_[3]);
                if (pending_.size() < 4 + length)
                    return;
                if (pending_[1] == 0)
                    take_rtp(reinterpret_cast<const uint8_t *>(pending_.data()) + 4, length);
                pending_.erase(0, 4 + length);
                continue;
            }
            if (pending_.rfind("RTSP/1.0 ", 0) != 0 && pending_.size() >= 9) {
                failed("the connection carries neither a reply nor a packet: " + pending_.substr(0, 16));
                pending_.clear();
                return;
            }
            std::size_t head = pending_.find("\r\n\r\n");
            if (head == std::string::npos)
                return;
            std::size_t end = head + 4;
            std::size_t length_at = pending_.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < head)
                end += std::stoul(pending_.substr(length_at + 16));
            if (pending_.size() < end)
                return;
            lastReply_ = pending_.substr(0, end);
            pending_.erase(0, end);
            std::size_t cseq = lastReply_.find("CSeq: ");
            int number = cseq == std::string::npos ? -1 : std::atoi(lastReply_.c_str() + cseq + 6);
            if (number != answered_ + 1)
                failed("reply " + std::to_string(number) + " after " + std::to_string(answered_));
            answered_ = number;
        }
    }
    void take_rtp(const uint8_t *packet, std::size_t length)
    {
        if (length < 14)
            return (void)failed("short RTP packet");
        uint16_t sequence = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
        if (haveSequence_ && sequence != static_cast<uint16_t>(lastSequence_ + 1))
            failed("RTP sequence " + std::to_string(sequence) + " after " + std::to_string(lastSequence_));
        haveSequence_ = true;
        lastSequence_ = sequence;
        const uint8_t *payload = packet + 12;
        std::size_t size = length - 12;
        int type = payload[0] & 0x1f;
        if (type == 28) {
            bool first = payload[1] & 0x80, last = payload[1] & 0x40;
            if (first)
                slice_.assign(1, static_cast<char>((payload[0] & 0xe0) | (payload[1] & 0x1f)));
            else if (slice_.empty())
                return (void)failed("FU-A fragment without its start");
            slice_.append(reinterpret_cast<const char *>(payload) + 2, size - 2);
            if (last) {
                take_slice(slice_);
                slice_.clear();
            }
        } else if (type == 1 || type == 5) {
            take_slice(std::string(reinterpret_cast<const char *>(payload), size));
        }
    }
    void take_slice(const std::string &slice)
    {
        if (slice.size() != kSliceSize - 4)
            return (void)failed("slice of " + std::to_string(slice.size()) + " bytes");
        uint32_t number;
        std::memcpy(&number, slice.data() + 1, 4);
        for (std::size_t i = 5; i < slice.size(); ++i) {
            if (static_cast<uint8_t>(slice[i]) != fake_h264_fill(number))
                return (void)failed("frame " + std::to_string(number) + " corrupted");
        }
        bool key = (slice[0] & 0x1f) == 5;
        if (frames_ == 0 && !key)
            failed("the first frame is not a key frame");
        if (frames_ > 0 && number != lastNumber_ + 1)
            failed("frame " + std::to_string(number) + " after " + std::to_string(lastNumber_));
        if (frames_ == 0)
            firstNumber_ = number;
        lastNumber_ = number;
        arrivals_[number] = packetStamp_;
        ++frames_;
    }

    bool tcp_ = false;
    int rtsp_ = -1, rtp_ = -1, rtcp_ = -1, rtpPort_ = 0;
    std::string url_, session_, pending_, lastReply_, slice_, fault_;
    int asked_ = 0, answered_ = 0, frames_ = 0;
    bool haveSequence_ = false;
    uint16_t lastSequence_ = 0;
    uint32_t lastNumber_ = 0, firstNumber_ = 0;
    int64_t packetStamp_ = 0;
    std::map<uint32_t, int64_t> arrivals_;
};

// The ids of this process's threads whose names begin with `prefix`.
std::vector<pid_t> threads_named(const std::string &prefix)
{
    std::vector<pid_t> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return ids;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string name = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (name.rfind(prefix, 0) == 0)
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(tasks);
    return ids;
}

// The profile's send workers running now: threads of this process named for them.
int send_worker_threads(int profile)
{
    return static_cast<int>(threads_named("send-" + std::to_string(profile) + "-").size());
}

// The scheduling policies of this process's threads whose names begin with `prefix`.
std::vector<int> thread_policies(const std::string &prefix)
{
    std::vector<int> policies;
    for (pid_t id : threads_named(prefix))
        policies.push_back(sched_getscheduler(id) & ~SCHED_RESET_ON_FORK);
    std::sort(policies.begin(), policies.end());
    return policies;
}

// Whether a thread of this process may take real-time priority (privileged runs).
bool may_use_real_time()
{
    bool may = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return may;
}

// Forces a number of send workers on every live profile for one test.
struct ForcedSendWorkers {
    explicit ForcedSendWorkers(int count) { send_workers_force(count); }
    ~ForcedSendWorkers() { send_workers_force(0); }
};

TEST(SendWorkerCount, FollowsTheViewersAndTheCores)
{
    struct Case {
        int viewers, cores, current, expected;
    };
    const Case cases[] = {
        {10, 8, 0, 0},                         // few viewers: the profile thread sends
        {kViewersPerWorker, 8, 0, 0},          // one worker's worth: still the profile thread
        {kViewersPerWorker + 1, 8, 0, 2},      // two workers' worth
        {500, 8, 0, 8},                        // one per 64 viewers...
        {1000, 2, 0, 2},                       // ...up to the cores
        {1000, 1, 0, 0},                       // one core: nothing to spread over
        {100, 8, 4, 4},                        // workers are not ended while viewers remain
        {kViewersPerWorker / 2 - 1, 8, 4, 0},  // down to a few viewers: the profile thread again
    };
    for (const Case &c : cases)
        EXPECT_EQ(send_workers_wanted(c.viewers, c.cores, c.current), c.expected)
            << c.viewers << " viewers, " << c.cores << " cores, " << c.current << " workers now";
}

// Takes what every viewer has received until `done` holds (or a generous limit passes).
template <typename Done> bool play_until(std::vector<std::unique_ptr<CheckingViewer>> &viewers, Done done)
{
    return wait_until(
        [&] {
            std::vector<pollfd> ready;
            for (auto &viewer : viewers)
                for (int fd : viewer->descriptors())
                    ready.push_back({fd, POLLIN, 0});
            poll(ready.data(), ready.size(), 20);
            for (auto &viewer : viewers)
                viewer->take();
            return done();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(0));
}

TEST_F(ProfileThreads, ViewersOfSeveralSendWorkersGetEveryFrameWholeAndInOrderWithTheirReplies)
{
    ForcedSendWorkers workers(3);
    FakeVideoScript script;
    script.h264_size = kSliceSize;
    script.frame_gap_ms = 50; // room for a loaded machine: a worker that falls behind skips frames
    video_->set_script(script);
    constexpr int kUdpViewers = 12, kTcpViewers = 6, kFrames = 40;
    std::vector<std::unique_ptr<CheckingViewer>> viewers;
    for (int i = 0; i < kUdpViewers + kTcpViewers; ++i) {
        viewers.push_back(std::make_unique<CheckingViewer>());
        bool tcp = i % 3 == 2;
        ASSERT_TRUE(viewers.back()->start(port_, "live1", tcp)) << "viewer " << i << ": " << viewers.back()->fault();
    }
    EXPECT_TRUE(wait_until([] { return send_worker_threads(0) == 3; })) << send_worker_threads(0) << " workers";
    // Every viewer gets its frames, the interleaved ones asking GET_PARAMETER meanwhile.
    int rounds = 0;
    bool all = play_until(viewers, [&] {
        bool done = true;
        for (auto &viewer : viewers) {
            if (viewer->tcp() && ++rounds % 40 == 0)
                viewer->keep_alive();
            done = done && viewer->frames() >= kFrames && viewer->fault().empty();
        }
        return done;
    });
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_EQ(viewers[i]->fault(), "") << "viewer " << i << (viewers[i]->tcp() ? " (TCP)" : " (UDP)");
        EXPECT_GE(viewers[i]->frames(), kFrames) << "viewer " << i;
    }
    EXPECT_TRUE(all);
    // The last requests are answered, in order, among the frames.
    EXPECT_TRUE(wait_until([&] {
        bool answered = true;
        for (auto &viewer : viewers) {
            viewer->take();
            answered = answered && viewer->all_answered();
        }
        return answered;
    }));
}

// A viewer that joins a busy profile waits for a key frame; that key frame reaches it
// before it reaches any viewer already playing, whoever sends it (the profile thread with
// few viewers, or a send worker), so that its first picture does not wait for the whole
// fan-out.
TEST_F(ProfileThreads, AJoiningViewerGetsItsFirstKeyFrameBeforeTheViewersAlreadyPlaying)
{
    FakeVideoScript script;
    script.h264_size = kSliceSize;
    script.frame_gap_ms = 50;
    script.key_interval = 1000; // key frames only when asked for
    video_->set_script(script);
    for (int workers : {0, 1}) {
        SCOPED_TRACE(workers == 0 ? "sent by the profile thread" : "sent by a send worker");
        ForcedSendWorkers forced(workers);
        std::vector<std::unique_ptr<CheckingViewer>> viewers;
        for (int i = 0; i < 8; ++i) {
            viewers.push_back(std::make_unique<CheckingViewer>());
            ASSERT_TRUE(viewers.back()->start(port_, "live1", false)) << viewers.back()->fault();
        }
        ASSERT_TRUE(play_until(viewers, [&] {
            return std::all_of(viewers.begin(), viewers.end(), [](auto &v) { return v->frames() >= 3; });
        }));
        EXPECT_EQ(send_worker_threads(0), workers);
        viewers.push_back(std::make_unique<CheckingViewer>());
        CheckingViewer &joiner = *viewers.back();
        ASSERT_TRUE(joiner.start(port_, "live1", false)) << joiner.fault();
        ASSERT_TRUE(play_until(viewers, [&] { return joiner.frames() >= 1; })) << joiner.fault();
        const uint32_t key = joiner.first_frame();
        ASSERT_TRUE(play_until(viewers, [&] {
            return std::all_of(viewers.begin(), viewers.end(), [&](auto &v) { return v->arrival(key) != 0; });
        }));
        for (std::size_t i = 0; i + 1 < viewers.size(); ++i) {
            EXPECT_EQ(viewers[i]->fault(), "") << "viewer " << i;
            EXPECT_LT(joiner.arrival(key), viewers[i]->arrival(key))
                << "viewer " << i << " had the joiner's first key frame (frame " << key << ") first";
        }
        EXPECT_EQ(joiner.fault(), "");
        viewers.clear();
        ASSERT_TRUE(wait_until([] { return g_profileThread[0].load() == nullptr; }));
    }
}

// A request that wakes the profile thread while its send workers hold every core is
// answered at once: the profile thread runs at real-time priority where the process may
// use it and has two cores or more, and the workers are bulk work in any case.
TEST_F(ProfileThreads, TheProfileThreadRunsBeforeItsSendWorkers)
{
    ForcedSendWorkers workers(2);
    FakeVideoScript script;
    script.h264_size = kSliceSize;
    script.frame_gap_ms = 50;
    video_->set_script(script);
    CheckingViewer viewer;
    ASSERT_TRUE(viewer.start(port_, "live1", false)) << viewer.fault();
    const std::vector<int> profile{may_use_real_time() && send_worker_cores() >= 2 ? SCHED_FIFO : SCHED_OTHER};
    const std::vector<int> bulk{SCHED_BATCH, SCHED_BATCH};
    // Each thread sets its own policy as it starts.
    EXPECT_TRUE(wait_until([&] { return thread_policies("profile-0") == profile && thread_policies("send-0-") == bulk; }))
        << "profile thread " << testing::PrintToString(thread_policies("profile-0")) << ", workers "
        << testing::PrintToString(thread_policies("send-0-"));
}

TEST_F(ProfileThreads, RequestsAreAnsweredWhileTheSendWorkersAreBusyAndWhatTheyFallBehindOnIsCounted)
{
    ForcedSendWorkers workers(2);
    int first = push_client("live2");
    int second = push_client("live2");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(read_record(first));
    ASSERT_TRUE(read_record(second));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/live2";
    int viewer = connect_tcp(port_);
    ASSERT_GE(viewer, 0);
    clients_.push_back(viewer);
    interop::ReplyReader replies(viewer);
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("DESCRIBE", url, 1)));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200});
    ASSERT_TRUE(interop::send_text(
        viewer, interop::rtsp_request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
    std::string session = replies.last().substr(replies.last().find("Session: ") + 9, 16);
    ASSERT_TRUE(wait_until([] { return send_worker_threads(1) == 2; }));

    // The workers stay inside a send to a push client for as long as the test holds them.
    g_holdSends = true;
    ASSERT_TRUE(wait_until([] { return g_heldSends.load() > 0; })) << "a worker is inside a send";
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("GET_PARAMETER", url, 3, "Session: " + session + "\r\n")));
    ASSERT_TRUE(interop::send_text(viewer, interop::rtsp_request("OPTIONS", url, 4)));
    std::vector<int> answered = replies.statuses(2);
    EXPECT_EQ(answered, (std::vector<int>{200, 200})) << "answered while the workers send";
    // The profile reads on meanwhile, more frames than the workers may hold.
    ProfileThread *thread = g_profileThread[1].load();
    const uint64_t held_at = thread->frameNumber;
    EXPECT_TRUE(wait_until([&] { return thread->frameNumber >= held_at + kWorkerQueueDepth + 2; },
                           std::chrono::seconds(60)));
    g_holdSends = false;

    // The frames the held workers could not take are counted as skipped for their viewers
    // and the profile; the push clients go on from a key frame.
    struct Counts {
        uint64_t profile = 0, clients = 0;
    } counts;
    auto count = [&] {
        counts = {};
        Stream_Visit_Clients(1, [&](const ClientNode &client) {
            counts.clients += client.skippedFrames;
            counts.profile = client.thread->skippedFrames;
        });
    };
    std::optional<Received> last = read_record(first);
    ASSERT_TRUE(last);
    EXPECT_TRUE(wait_until([&] {
        auto next = read_record(first);
        if (next)
            last = next;
        count();
        return next && next->key && counts.clients > 0;
    }, std::chrono::seconds(60)))
        << "skipped " << counts.clients;
    EXPECT_EQ(counts.profile, counts.clients) << "the profile's count is its clients' sum";
    ASSERT_TRUE(read_record(second)) << "the second push client goes on";
}

TEST_F(ProfileThreads, AFailingSourceEndsItsProfileCleanlyAndTheNextClientStartsAfresh)
{
    FakeVideoScript script;
    script.close_after = 30;
    video_->set_script(script);
    int fds_idle = count_fds();
    int client = push_client("live1");
    ASSERT_GE(client, 0);
    ASSERT_TRUE(read_record(client));
    EXPECT_TRUE(closed_by_peer(client)) << "the profile's clients are closed with it";
    EXPECT_TRUE(wait_until([&] { return !running(0); }));
    EXPECT_TRUE(wait_until([&] {
        return events() == "EVENT: EVT_TRIGGER_OP Type=T0:/\nEVENT: EVT_TRIGGER_OP Type=T0:\\\n";
    })) << events();
    close(client);
    forget(client);
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds_idle; }))
        << "descriptors idle " << fds_idle << ", after " << count_fds();

    video_->set_script(FakeVideoScript{});
    int again = push_client("live1");
    ASSERT_TRUE(read_record(again));
    EXPECT_EQ(video_->connections.load(), 2) << "a new start opens a new source";
}

TEST_F(ProfileThreads, ARolledBackTimeStampEndsTheProfileOnlyBeyondFiveSeconds)
{
    FakeVideoScript script;
    script.key_interval = 1;
    script.seconds = {1000, 1001, 996, 997, 998, 992};
    video_->set_script(script);
    int client = push_client("live1");
    ASSERT_GE(client, 0);
    std::vector<uint32_t> numbers;
    while (auto r = read_record(client, 5000))
        numbers.push_back(r->number);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2, 3, 4})) << "5 s back goes on, 6 s back ends the profile";
    EXPECT_TRUE(wait_until([&] { return !running(0); }));
}

TEST_F(ProfileThreads, ARefusedOrUnansweredRequestLeavesNothingBehind)
{
    int fds_idle = count_fds();
    live_codec_reply_deadline_set(3000);
    for (auto reply : {FakeVideoScript::Refuse, FakeVideoScript::Silent}) {
        FakeVideoScript script;
        script.reply = reply;
        video_->set_script(script);
        int client = push_client("mjpeg");
        ASSERT_GE(client, 0);
        EXPECT_TRUE(closed_by_peer(client)) << "the client of a failed start is closed";
        close(client);
        forget(client);
        EXPECT_FALSE(running(2));
        EXPECT_TRUE(wait_until([&] { return video_->open.load() == 0; }));
    }
    EXPECT_EQ(events(), "") << "a profile that never started sends no event";
    EXPECT_TRUE(wait_until([&] { return count_fds() == fds_idle; }))
        << "descriptors idle " << fds_idle << ", after " << count_fds();
}

TEST_F(ProfileThreads, AStartWaitingForItsVideoSideHoldsUpNoOtherClient)
{
    // The video side takes the profile's command and stays silent: the profile's own
    // thread waits for the answer until its deadline, while the intake answers others.
    silent_video_side();
    int waiting = push_client("mjpeg");
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(wait_until([&] { return video_->open.load() == 1; }));
    int other = connect_tcp(port_);
    ASSERT_GE(other, 0);
    clients_.push_back(other);
    std::string options = "OPTIONS rtsp://127.0.0.1/nosuch RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    ASSERT_EQ(send(other, options.data(), options.size(), MSG_NOSIGNAL), static_cast<ssize_t>(options.size()));
    std::string got;
    ASSERT_TRUE(receive_until(other, got, "\r\n\r\n")) << got;
    pollfd p{waiting, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the other client was answered only once the start had failed";
    EXPECT_TRUE(closed_by_peer(waiting)) << "the start fails at its deadline and its client is closed";
    EXPECT_TRUE(wait_until([] { return !running(2); }));
    EXPECT_EQ(events(), "") << "a profile that never started sends no event";
}

TEST_F(ProfileThreads, AStartWaitingLongForItsVideoSideHoldsUpNoOtherProfile)
{
    // mjpeg's video side stays silent under the default bound, which is long; meanwhile
    // live1 starts, plays and takes a second viewer. The wait ends when the video side goes.
    FakeVideoScript silent;
    silent.reply = FakeVideoScript::Silent;
    video_->set_script(silent);
    int waiting = push_client("mjpeg");
    ASSERT_GE(waiting, 0);
    // Its request read: the connection has taken its script.
    ASSERT_TRUE(wait_until([&] { return video_->requests().size() == 1; }));
    video_->set_script(FakeVideoScript{});
    int viewer = push_client("live1");
    ASSERT_GE(viewer, 0);
    auto first = read_record(viewer);
    ASSERT_TRUE(first) << "another profile starts while mjpeg waits";
    int second = push_client("live1");
    ASSERT_TRUE(read_record(second)) << "and takes another viewer";
    auto later = read_record(viewer);
    ASSERT_TRUE(later);
    EXPECT_GT(later->number, first->number);
    EXPECT_TRUE(running(2)) << "mjpeg still waits for its reply";
    pollfd p{waiting, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "its client is neither answered nor closed yet";
}

// The web front end stand-in hands connections over; they join their profile at once.
class HandedOverConnections : public ProfileThreads {
protected:
    void SetUp() override
    {
        ProfileThreads::SetUp();
        web_port_ = free_tcp_port();
        web_ = std::make_unique<DaemonProcess>(WEB_FRONTEND_PATH, std::vector<std::string>{"-p", std::to_string(web_port_)},
                                               root_.path(), root_.path() + "/web-frontend.out");
        ASSERT_TRUE(web_->wait_output("listening on port")) << web_->output();
    }
    void TearDown() override
    {
        web_->signal(SIGTERM);
        EXPECT_EQ(web_->wait_exit(), 0);
        web_.reset();
        ProfileThreads::TearDown();
    }
    int web_client(const std::string &head)
    {
        int fd = connect_tcp(web_port_);
        if (fd >= 0)
            clients_.push_back(fd);
        if (fd >= 0 && send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size()))
            return -1;
        return fd;
    }
    // The tunnel client with the cookie, looked at on its profile's thread.
    template <typename Check>
    bool tunnel_client(int index, const char *cookie, Check check)
    {
        bool found = false, passed = false;
        Stream_Visit_Clients(index, [&](const ClientNode &c) {
            if (!found && std::strcmp(stream_tunnel_cookie(&c), cookie) == 0) {
                found = true;
                passed = check(c);
            }
        });
        return passed;
    }

    int web_port_ = 0;
    std::unique_ptr<DaemonProcess> web_;
};

TEST_F(HandedOverConnections, APushConnectionJoinsItsProfile)
{
    int first = web_client("GET /stream?uri=live1 HTTP/1.1\r\nHost: cam\r\n\r\n");
    ASSERT_GE(first, 0);
    auto r = read_record(first);
    ASSERT_TRUE(r) << web_->output();
    EXPECT_TRUE(r->key);
    int direct = push_client("live1");
    int second = web_client("GET /live1 HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(read_record(direct));
    ASSERT_TRUE(read_record(second)) << "a hand-over to a running profile gets its request answered";
    EXPECT_EQ(video_->connections.load(), 1);
    EXPECT_EQ(g_profileClientCount[0].load(), 3);

    int unknown = web_client("GET /nosuchprofile HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(closed_by_peer(unknown)) << "a hand-over that names no profile is closed";
}

TEST_F(HandedOverConnections, ATunnelIsAnsweredByTheFrontEndAndJoinedByItsPost)
{
    int get = web_client("GET /live2 HTTP/1.0\r\nx-sessioncookie: Tun1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n");
    ASSERT_GE(get, 0);
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                 "Cache-Control: no-store\r\nPragma: no-cache\r\n\r\n";
    std::string reply(expected.size(), '\0');
    ASSERT_EQ(recv(get, reply.data(), reply.size(), MSG_WAITALL), ssize_t(expected.size()));
    EXPECT_EQ(reply, expected);
    ASSERT_TRUE(wait_until([&] { return tunnel_client(1, "Tun1", [](const ClientNode &c) { return stream_tunnel_is(&c); }); }))
        << web_->output();

    int stray = web_client("POST /live2 HTTP/1.0\r\nx-sessioncookie: Other\r\n\r\nREVTQ1JJQkU=");
    EXPECT_TRUE(closed_by_peer(stray)) << "a POST whose cookie matches no tunnel is closed";

    int post = web_client("POST /live2 HTTP/1.0\r\nx-sessioncookie: Tun1\r\nContent-Type: application/x-rtsp-tunnelled"
                          "\r\n\r\nREVTQ1JJQkUgcnRzcDovL2NhbS9saXZlMiBSVFNQLzEuMA0KDQo=");
    ASSERT_GE(post, 0);
    EXPECT_TRUE(wait_until([&] {
        return tunnel_client(1, "Tun1", [](const ClientNode &c) {
            return stream_tunnel_post_fd(&c) > 0 && c.protocol != nullptr && std::strcmp(c.protocol->name, "RTSP") == 0;
        });
    })) << "the POST half joins its GET half, which then speaks RTSP";

    int second_post = web_client("POST /live2 HTTP/1.0\r\nx-sessioncookie: Tun1\r\n\r\n");
    EXPECT_TRUE(closed_by_peer(post)) << "a later POST of the tunnel replaces the earlier one, which is closed";
    close(second_post);
    forget(second_post);
    EXPECT_TRUE(closed_by_peer(get)) << "a tunnel whose POST half is gone is removed";
}

TEST_F(HandedOverConnections, ATunnelCookieBelongsToItsFirstGetAndItsPeer)
{
    const std::string get_head =
        "GET /live2 HTTP/1.0\r\nx-sessioncookie: Vict1m\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
    int get = web_client(get_head);
    ASSERT_GE(get, 0);
    auto post_fd = [](const ClientNode &c) { return stream_tunnel_post_fd(&c); };
    int held_post = -1;
    ASSERT_TRUE(wait_until([&] { return tunnel_client(1, "Vict1m", [](const ClientNode &c) { return stream_tunnel_is(&c); }); }))
        << web_->output();
    int post = web_client("POST /live2 HTTP/1.0\r\nx-sessioncookie: Vict1m\r\nContent-Type: application/x-rtsp-tunnelled"
                          "\r\n\r\nT1BUSU9OUyBydHNwOi8vY2FtL2xpdmUyIFJUU1AvMS4wDQpDU2VxOiAxDQoNCg==");
    ASSERT_GE(post, 0);
    ASSERT_TRUE(wait_until([&] {
        return tunnel_client(1, "Vict1m", [&](const ClientNode &c) { return (held_post = post_fd(c)) > 0; });
    }));

    // Another host sends a POST with the victim's cookie: refused, the victim's POST stays.
    int foreign = connect_tcp_from("127.0.0.2", web_port_);
    ASSERT_GE(foreign, 0) << std::strerror(errno);
    clients_.push_back(foreign);
    std::string takeover = "POST /live2 HTTP/1.0\r\nx-sessioncookie: Vict1m\r\n\r\n"
                           "VEVBUkRPV04gcnRzcDovL2NhbS9saXZlMiBSVFNQLzEuMA0KQ1NlcTogMg0KDQo=";
    ASSERT_EQ(send(foreign, takeover.data(), takeover.size(), MSG_NOSIGNAL), ssize_t(takeover.size()));
    EXPECT_TRUE(closed_by_peer(foreign)) << "a POST from another address is closed";
    EXPECT_TRUE(tunnel_client(1, "Vict1m", [&](const ClientNode &c) { return stream_tunnel_post_fd(&c) == held_post; }))
        << "the victim's POST half is kept";

    // A second GET with the live cookie is refused; the first keeps the cookie.
    int second_get = web_client(get_head);
    ASSERT_GE(second_get, 0);
    EXPECT_TRUE(closed_by_peer(second_get)) << "a second GET with a cookie in use is closed";
    int holders = 0;
    ASSERT_TRUE(Stream_Visit_Clients(1, [&](const ClientNode &c) { holders += std::strcmp(stream_tunnel_cookie(&c), "Vict1m") == 0; }));
    EXPECT_EQ(holders, 1);
    EXPECT_FALSE(closed_by_peer(get, 200)) << "the victim's GET half goes on";
}

// A tunnel whose profile cannot start (the video side never answers the codec request)
// is told so and closed, both halves, whenever its POST half came: before the start
// failed, or after. A tunnel client must not be left waiting for a reply that never
// comes.
TEST_F(HandedOverConnections, ATunnelWhoseProfileCannotStartIsAnsweredAndClosed)
{
    silent_video_side();
    const std::string describe = interop::rtsp_request("DESCRIBE", "rtsp://cam/mjpeg", 5);
    struct Case {
        const char *name;
        bool postAfterFailure;
    } cases[] = {{"POST during the start", false}, {"POST after the failed start", true}};
    for (const Case &c : cases) {
        std::string cookie = c.postAfterFailure ? "Late1" : "Early1";
        interop::TunnelClient tunnel(web_port_, "/mjpeg", cookie);
        ASSERT_TRUE(tunnel.ready()) << c.name;
        if (c.postAfterFailure) {
            ASSERT_TRUE(wait_until([&] { return running(2); })) << c.name;
            ASSERT_TRUE(wait_until([&] { return !running(2); })) << c.name << ": the start fails";
        }
        interop::send_text(tunnel.post_fd(), interop::base64_text(describe));
        std::vector<int> statuses = tunnel.replies().statuses(1, 15000);
        if (!c.postAfterFailure) {
            EXPECT_EQ(statuses, std::vector<int>{503}) << c.name << ": " << tunnel.replies().last();
            EXPECT_NE(tunnel.replies().last().find("CSeq: 5\r\n"), std::string::npos) << tunnel.replies().last();
        }
        EXPECT_TRUE(closed_by_peer(tunnel.get_fd(), 15000)) << c.name << ": GET half closed";
        EXPECT_TRUE(closed_by_peer(tunnel.post_fd(), 15000)) << c.name << ": POST half closed";
        EXPECT_TRUE(wait_until([&] { return !running(2); })) << c.name;
    }
}

// The same with ffmpeg as the tunnel client: it is told the profile is unavailable and
// gives up at once, instead of waiting for a reply that never comes.
TEST_F(HandedOverConnections, FfmpegThroughATunnelIsToldWhenItsProfileCannotStart)
{
    silent_video_side();
    DaemonProcess ffmpeg("/usr/bin/ffmpeg",
                         {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "http", "-i",
                          "rtsp://127.0.0.1:" + std::to_string(web_port_) + "/mjpeg", "-f", "null", "-"},
                         root_.path(), root_.path() + "/ffmpeg.out");
    int status = ffmpeg.wait_exit(std::chrono::seconds(60));
    EXPECT_NE(status, -1) << "ffmpeg still waits for its answer";
    EXPECT_NE(status, 0);
    EXPECT_NE(ffmpeg.output().find("503"), std::string::npos) << ffmpeg.output();
    EXPECT_TRUE(wait_until([&] { return !running(2); }));
}

TEST_F(HandedOverConnections, AClientWithoutAProtocolWaitsAloneAndIsTimedOut)
{
    int waiting = web_client("GET /live1 HTTP/1.0\r\nx-sessioncookie: Lone\r\n\r\n");
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(wait_until([&] { return running(0); }));
    int push = push_client("live1");
    ASSERT_GE(push, 0);
    auto first = read_record(push);
    ASSERT_TRUE(first) << "a tunnel without its POST half does not hold up the profile";
    EXPECT_TRUE(closed_by_peer(waiting)) << "it is removed alone after its limit";
    auto later = read_record(push);
    ASSERT_TRUE(later);
    EXPECT_GT(later->number, first->number);
}

} // namespace

TEST_F(ProfileThreads, AProfileThatCannotStartAnswersItsWaitingClientsUnavailable)
{
    // live1 plays; then the video side takes mjpeg's command and never answers. Every RTSP
    // client that waited on mjpeg gets 503 with its own CSeq and is closed; a push client
    // has no such answer and is closed without one; live1 plays on.
    int viewer = push_client("live1");
    ASSERT_GE(viewer, 0);
    ASSERT_TRUE(read_record(viewer));
    silent_video_side();

    std::vector<int> rtsp;
    for (int cseq : {7, 8}) {
        int fd = connect_tcp(port_);
        ASSERT_GE(fd, 0);
        clients_.push_back(fd);
        rtsp.push_back(fd);
        std::string describe = "DESCRIBE rtsp://127.0.0.1/mjpeg RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
        ASSERT_EQ(send(fd, describe.data(), describe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(describe.size()));
        if (cseq == 7) { // the second joins the start under way
            ASSERT_TRUE(wait_until([&] { return video_->open.load() == 2; }));
        }
    }
    int push = push_client("mjpeg");
    ASSERT_GE(push, 0);
    for (std::size_t i = 0; i < rtsp.size(); ++i) {
        std::string got;
        EXPECT_TRUE(receive_until(rtsp[i], got, "\r\n\r\n")) << got;
        EXPECT_EQ(got.rfind("RTSP/1.0 503 Service Unavailable\r\nCSeq: " + std::to_string(7 + i) + "\r\n", 0), 0u)
            << got;
        EXPECT_TRUE(closed_by_peer(rtsp[i])) << "closed after its answer";
    }
    std::string pushed;
    EXPECT_FALSE(receive_until(push, pushed, "\n")) << "a push client is closed without an answer: " << pushed;
    EXPECT_EQ(pushed, "");
    EXPECT_TRUE(closed_by_peer(push));
    EXPECT_TRUE(wait_until([] { return !running(2); }));

    auto before = read_record(viewer);
    ASSERT_TRUE(before) << "the other profile plays on";
    auto next = read_record(viewer);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number, before->number + 1);
}
