// Process tests of the stream server: the real tavrind under a temporary camera root,
// with a free TCP port in its configuration, talked to over real sockets and with curl.
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "tcp_peer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

using namespace testing_support;

namespace {

// One send() call has to take the whole text: a short write counts as failure, and there is no
// loop to send the rest. MSG_NOSIGNAL turns a connection the peer has closed into a false result
// instead of a SIGPIPE that would kill the test program.
bool send_text(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads one reply head (up to the blank line) within the wait; "" when none came.
std::string read_reply_head(int fd, int wait_ms)
{
    std::string head;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The head is read one byte at a time so that nothing after the blank line is taken from the
    // socket. read_reply depends on this: the body must still be waiting there when the head
    // returns.
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The time left is worked out again for each byte, so wait_ms bounds the whole head and a
        // slow sender cannot stretch it.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        // The test for left must come before poll(), because a negative timeout would make poll()
        // wait without end.
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return "";
        char c;
        // A close or an error in the middle of the head also gives "", so a caller never sees a
        // partial head.
        if (recv(fd, &c, 1, 0) != 1)
            return "";
        head += c;
    }
    return head;
}

// Reads one reply with its body (Content-Length bytes after the head); "" when none came.
std::string read_reply(int fd, int wait_ms)
{
    std::string head = read_reply_head(fd, wait_ms);
    // A reply without a Content-Length header is returned as its head alone. The match is
    // case-sensitive, and the 16 added below is the length of "Content-Length: " with its space,
    // which puts strtoul on the first digit.
    std::size_t at = head.find("Content-Length: ");
    if (head.empty() || at == std::string::npos)
        return head;
    std::size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    std::string body(length, '\0');
    std::size_t got = 0;
    // Unlike the head, the body gets a fresh wait_ms for every chunk, so the total wait can be
    // longer. If the peer stops early, the reply is returned with the bytes that did arrive, not
    // as "".
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            break;
        ssize_t n = recv(fd, body.data() + got, length - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return head + body.substr(0, got);
}

// Counts matches from each following position, so overlapping ones count too: "aa" occurs twice in
// "aaa". The reload tests compare this count with the number of log lines they expect.
std::size_t occurrences(const std::string &text, const std::string &word)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

// Fixture that gives every test its own camera root, port and daemon. SetUp only prepares the root
// and picks the port; the daemon runs once the test calls start(), so a test can first change
// files that the daemon is to find when it starts.
class StreamServerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        port_ = free_tcp_port();
    }

    // Starts tavrind with the demo configuration on a free port and extra keys.
    void start(const std::string &extra_keys = "")
    {
        // The port and the extra keys go after the demo's own keys, and the tests count on a later
        // line winning over an earlier one with the same key. The leading newline keeps the port
        // key on its own line even if the file does not end with one.
        std::string conf = read_file(root_.path() + "/etc/device.conf");
        conf += "\nNetwork.Streaming.RTSP.Port=" + std::to_string(port_) + "\n" + extra_keys;
        write_file(root_.path() + "/etc/device.conf", conf);
        daemon_ = std::make_unique<DaemonProcess>(
            TAVRIND_PATH, std::vector<std::string>{"-s", root_.path() + "/tmp/video.sck", "-d", "2"}, root_.path(),
            root_.path() + "/tavrind.log");
        // Both log lines are awaited before a test goes on, so the tests can connect, send signals
        // and read the published files straight after start().
        ASSERT_TRUE(daemon_->wait_output("wait_stream_init Success")) << daemon_->output();
        ASSERT_TRUE(daemon_->wait_output("Stream type 0, Server fd")) << daemon_->output();
    }

    // Builds a complete request without a body, always with CSeq 1, which is the number a test
    // looks for in the reply. In these tests /live1 leads to profile 0, /live2 to profile 1 and
    // /mjpeg to profile 2.
    std::string request(const char *method, const char *path) const
    {
        return std::string(method) + " rtsp://127.0.0.1:" + std::to_string(port_) + path + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    }
    // The path is joined to the root as it is, so it must begin with a slash.
    std::string file(const char *rel) const { return read_file(root_.path() + rel); }
    // The intake routed the client to the profile and tried to attach it.
    std::string recognised(int profile) const { return "mutex lock(" + std::to_string(profile) + ")"; }

    // Members are destroyed in reverse order, so daemon_ goes before root_ and the DaemonProcess
    // object is gone before its directory object is.
    TempDir root_;
    int port_ = 0;
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(StreamServerProcess, StartsAndPublishesTheProfileAndCaptureFiles)
{
    start();
    // The whole text is compared, so the order of the elements and the number format count as
    // well. Profile 0 has bMode 1 and a fixed bitrate, while profile 1 has bMode 3 and quality
    // bounds with a maximum bit rate instead.
    EXPECT_EQ(file("/tmp/profile0"),
              "<index>0</index><codec>H264</codec><resolution>1920x1080</resolution><fps>30</fps><osd>1</osd>"
              "<bMode>1</bMode><IFramePeriod>1.000000</IFramePeriod><bitrate>4000000</bitrate><profile>100</profile>");
    EXPECT_EQ(file("/tmp/profile1"),
              "<index>1</index><codec>H264</codec><resolution>640x360</resolution><fps>25</fps><osd>1</osd>"
              "<bMode>3</bMode><IFramePeriod>2.000000</IFramePeriod><MaxQuality>8</MaxQuality>"
              "<MinQuality>3</MinQuality><MaxBitRate>2000000</MaxBitRate><profile>77</profile>");
    EXPECT_EQ(file("/tmp/profile2"),
              "<index>2</index><codec>JPEG</codec><resolution>640x360</resolution><fps>10</fps><osd>0</osd>"
              "<IFramePeriod>0.000000</IFramePeriod><quality>7</quality><MaxBitRate>0</MaxBitRate>"
              "<profile>0</profile>");
    // The demo has three profiles, 0 to 2, so nothing may be published under the next index.
    EXPECT_EQ(file("/tmp/profile3"), "");
    EXPECT_EQ(file("/tmp/capture.cfg"), "<num>3</num><s0>1920x1080</s0><s1>640x360</s1><s2>640x360</s2>");
    // The notifications run beside the server, which does not wait for them.
    EXPECT_TRUE(wait_until([&] { return file("/var/log/onvif.log") == "media\nmedia\nmedia\n"; }))
        << file("/var/log/onvif.log");

    // A reload with unchanged profiles touches no file; a changed one is rewritten.
    daemon_->signal(SIGTTOU);
    ASSERT_TRUE(daemon_->wait_output("got SIGTTOU - Stream_Reload!!")) << daemon_->output();
    // One " not change" line is expected for each of the three profiles. Waiting for all of them
    // matters: otherwise the check of onvif.log below could run before the reload had reached
    // every profile and would prove nothing.
    ASSERT_TRUE(wait_until([&] { return occurrences(daemon_->output(), " not change") >= 3; })) << daemon_->output();
    EXPECT_EQ(file("/var/log/onvif.log"), "media\nmedia\nmedia\n");
    std::string conf = file("/etc/device.conf");
    // 11 is the length of "H264.FPS=25". The value is replaced where it stands, and it belongs to
    // profile 1, the one published above with 25 fps. If the text were not in the file, find()
    // would give npos and replace() would throw.
    conf.replace(conf.find("H264.FPS=25"), 11, "H264.FPS=12");
    write_file(root_.path() + "/etc/device.conf", conf);
    daemon_->signal(SIGTTOU);
    EXPECT_TRUE(wait_until([&] { return file("/tmp/profile1").find("<fps>12</fps>") != std::string::npos; }));
    // Only one profile changed, so exactly one "media" line joins the three from the start. A
    // notification for each profile would give six.
    EXPECT_TRUE(wait_until([&] { return file("/var/log/onvif.log") == "media\nmedia\nmedia\nmedia\n"; }))
        << file("/var/log/onvif.log");

    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0);
}

TEST_F(StreamServerProcess, TheDemoRootKeepsItsEditsAndItsPasswordFileIsPrivate)
{
    std::string passwords = root_.path() + "/var/auth/secret.passwd";
    struct stat status {};
    ASSERT_EQ(stat(passwords.c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must be read
    // and write for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the password file holds base64 passwords";

    std::string conf = root_.path() + "/etc/device.conf";
    write_file(conf, read_file(conf) + "# an edit of the user's\n");
    // Lays the root out a second time over the edited one; the edit has to survive this and
    // disappear only with --reset.
    make_camera_root(root_.path());
    EXPECT_NE(read_file(conf).find("# an edit of the user's"), std::string::npos) << "a new layout keeps the edit";
    std::string reset = "'" + source_path("scripts/camera-root") + "' --reset '" + root_.path() + "' >/dev/null";
    ASSERT_EQ(std::system(reset.c_str()), 0);
    EXPECT_EQ(read_file(conf).find("# an edit of the user's"), std::string::npos) << "--reset lays the demo out again";

    // The mode is widened before start() so that the daemon finds the file already open to others
    // and has to warn about it.
    chmod(passwords.c_str(), 0644);
    start();
    EXPECT_TRUE(daemon_->wait_output("is open to other users (mode 644): chmod 600 it")) << daemon_->output();
}

TEST_F(StreamServerProcess, RecognisesARequestThatArrivesInPiecesAndCurlsPushPath)
{
    start();
    int fd = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    std::string text = request("DESCRIBE", "/live2");
    // The division rounds down, so a remainder makes a short fourth piece. With a five-digit port
    // the text has 59 bytes and goes out as 19, 19, 19 and 2, the last piece being just the
    // closing line break.
    std::size_t third = text.size() / 3;
    for (std::size_t at = 0; at < text.size(); at += third) {
        ASSERT_TRUE(send_text(fd, text.substr(at, third)));
        // The next piece goes only once the server has read this one: each arrives on its
        // own, and none waits long enough to end the request at the piece gap.
        ASSERT_TRUE(wait_until([&] { return tcp_peer_has_read_all(fd); })) << "the server did not read the piece";
    }
    EXPECT_TRUE(daemon_->wait_output(recognised(1))) << daemon_->output();
    std::string reply = read_reply_head(fd, 20000);
    // Any status will do here, since only the protocol version at the start is compared. The point
    // is that the pieces led to an answer.
    EXPECT_EQ(reply.rfind("RTSP/1.0 ", 0), 0u) << "the profile's thread answers the request:\n" << reply;
    EXPECT_NE(reply.find("CSeq: 1\r\n"), std::string::npos) << reply;
    // The logged length must equal the full text, which shows that the pieces were joined before
    // the request was handled.
    EXPECT_NE(daemon_->output().find("recv client data len=" + std::to_string(text.size())), std::string::npos)
        << "the whole request was collected:\n"
        << daemon_->output();
    close(fd);

    // A real HTTP client asking for the push path of the MJPEG profile gets the push.
    std::string saved = root_.path() + "/push.out";
    // The push never ends by itself: curl's output ends it once a few parts have come (-m
    // only bounds a server that sends nothing).
    std::string command = "curl -s -i -N -m 60 'http://127.0.0.1:" + std::to_string(port_) +
                          "/stream?uri=mjpeg' | head -c 200000 >'" + saved + "'";
    // The command's exit status is not used, because the pipeline is cut off on purpose; the saved
    // file and the log decide the result.
    std::system(command.c_str());
    EXPECT_TRUE(daemon_->wait_output(recognised(2))) << daemon_->output();
    std::string pushed = read_file(saved);
    // curl's -i writes the response head into the output as well, so the saved file must begin
    // with the status line, and the parts follow it.
    EXPECT_EQ(pushed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << pushed.substr(0, 200);
    EXPECT_NE(pushed.find("--myboundary"), std::string::npos) << "parts arrived";
}

TEST_F(StreamServerProcess, RefusesAClientFromADeniedAddress)
{
    write_file(root_.path() + "/var/www/ipfilter.range", "on\nAllowList\n1\nip\nip_1\nsingle\n127.0.0.1\n");
    start();
    // The connect itself succeeds even for a denied address, since the kernel completes the
    // handshake before the server sees the client. The refusal therefore shows as a close
    // afterwards.
    int denied = connect_tcp_from("127.0.0.2", port_);
    ASSERT_GE(denied, 0);
    EXPECT_TRUE(closed_by_peer(denied, 20000));
    EXPECT_TRUE(daemon_->wait_output("IP blocked: 127.0.0.2")) << daemon_->output();
    close(denied);

    int allowed = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(allowed, 0);
    ASSERT_TRUE(send_text(allowed, request("DESCRIBE", "/live1")));
    EXPECT_TRUE(daemon_->wait_output(recognised(0))) << daemon_->output();
    // Checked only after the client was recognised, when the filter's decision about it has
    // already been made. Earlier, the missing line would prove nothing.
    EXPECT_EQ(daemon_->output().find("IP blocked: 127.0.0.1"), std::string::npos);
    close(allowed);
}

TEST_F(StreamServerProcess, SilentAndTricklingClientsDoNotBlockOthers)
{
    // The limit is in milliseconds, so 600000 is ten minutes. No client is evicted during the
    // test, and the third one cannot owe its answer to a slot freed by the idle limit.
    start("Network.Streaming.RTSP.IdleTimeout=600000\n");
    int silent = connect_tcp_from("127.0.0.1", port_);
    int trickle = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickle, 0);
    // An unfinished method name leaves the server waiting for the rest of this request while the
    // third client sends a complete one.
    ASSERT_TRUE(send_text(trickle, "DESCR"));
    int other = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(other, 0);
    ASSERT_TRUE(send_text(other, request("DESCRIBE", "/mjpeg")));
    EXPECT_TRUE(daemon_->wait_output(recognised(2))) << daemon_->output();
    EXPECT_EQ(read_reply_head(other, 20000).rfind("RTSP/1.0 ", 0), 0u) << "the third client is answered";
    // A wait of 0 asks only about the present state, after the third client has been served.
    EXPECT_FALSE(closed_by_peer(silent, 0)) << "a silent client keeps its slot within the idle limit";
    close(silent);
    close(trickle);
    close(other);
}

TEST_F(StreamServerProcess, EvictsAClientThatSendsNothing)
{
    start("Network.Streaming.RTSP.IdleTimeout=300\n");
    int silent = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(closed_by_peer(silent, 20000));
    EXPECT_TRUE(daemon_->wait_output("sent no request in 300 ms: closed")) << daemon_->output();
    close(silent);

    // Bytes that never form a request of a known protocol do not count as activity.
    int junk = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(junk, 0);
    bool closed = false;
    // Up to 200 rounds of 100 ms make the 20 s named in the failure text. A byte goes out about
    // every 100 ms, well inside the 300 ms limit, so if stray bytes counted as activity the client
    // would never be closed. The result of send() is ignored because it may fail once the server
    // has closed.
    for (int k = 0; k < 200 && !closed; ++k) {
        send(junk, "x", 1, MSG_NOSIGNAL);
        closed = closed_by_peer(junk, 100);
    }
    EXPECT_TRUE(closed) << "a client sending a stray byte every 0.1 s kept its slot for 20 s";
    close(junk);
}

TEST_F(StreamServerProcess, OutOfDescriptorsTheServerWaitsInsteadOfSpinningAndRecovers)
{
    start("Network.Streaming.RTSP.IdleTimeout=600000\n");
    // Leave the daemon three descriptors to spare, then queue more connections than that.
    int open = count_open_descriptors(daemon_->pid());
    ASSERT_GT(open, 0);
    rlimit usual{};
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &usual), 0);
    // With 20 descriptors open the soft limit becomes 23. The hard limit stays as it was, since a
    // process without privileges could not raise it again and the restore below would fail.
    rlimit limit{static_cast<rlim_t>(open + 3), usual.rlim_max};
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<int> clients;
    // The connects can succeed although the server has no descriptor for them, because the kernel
    // completes them in the listen queue. With three to spare, at least five of the eight stay
    // there and keep the listener readable.
    for (int k = 0; k < 8; ++k)
        clients.push_back(connect_tcp_from("127.0.0.1", port_));
    auto refusals = [&] {
        std::string log = daemon_->output();
        std::size_t n = 0;
        for (std::size_t at = log.find("no accept client"); at != std::string::npos; at = log.find("no accept client", at + 1))
            ++n;
        return n;
    };
    // The first refusal must be in the log before the two seconds start, or the count below could
    // be low merely because the shortage had not begun.
    EXPECT_TRUE(wait_until([&] { return refusals() > 0; })) << "the connections beyond the limit were accepted";
    sleep(2); // a spinning thread logs thousands of refusals in this time, a resting one about ten
    EXPECT_LT(refusals(), 100u) << "the stream thread kept polling a listener it could not accept from";

    // The usual limit comes back before the clients close, so the server can take the queued
    // connections and then the fresh one.
    ASSERT_EQ(prlimit(daemon_->pid(), RLIMIT_NOFILE, &usual, nullptr), 0);
    for (int fd : clients)
        close(fd);
    int fresh = connect_tcp_from("127.0.0.1", port_);
    ASSERT_TRUE(send_text(fresh, request("OPTIONS", "/live1"))) << daemon_->output();
    EXPECT_EQ(read_reply_head(fresh, 20000).rfind("RTSP/1.0 200", 0), 0u) << "served again once descriptors are free";
    close(fresh);
}

TEST_F(StreamServerProcess, APortChangeToATakenPortKeepsTheOldPortServing)
{
    start();
    // Occupy the next port, then ask the daemon to move there.
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    // The blocker binds to every local address, so the daemon cannot get the port on any of them.
    // It must be listening before the signal is sent, or the move could succeed.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int taken = free_tcp_port();
    address.sin_port = htons(static_cast<uint16_t>(taken));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    std::string conf = file("/etc/device.conf");
    // This adds a second port line after the one start() wrote, and the later line is the one the
    // daemon follows.
    conf += "Network.Streaming.RTSP.Port=" + std::to_string(taken) + "\n";
    write_file(root_.path() + "/etc/device.conf", conf);
    daemon_->signal(SIGTTOU);
    ASSERT_TRUE(daemon_->wait_output("Open Stream Port " + std::to_string(taken) + " fail")) << daemon_->output();

    int fd = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(fd, 0) << "the old port still serves";
    ASSERT_TRUE(send_text(fd, request("DESCRIBE", "/live1")));
    EXPECT_TRUE(daemon_->wait_output(recognised(0))) << daemon_->output();
    close(fd);

    close(blocker); // the port comes free: a later pass moves there
    // No second signal is sent: the daemon has kept the wanted port and tries it again by itself
    // until the bind succeeds.
    ASSERT_TRUE(daemon_->wait_output("Stream type 0, reopen OK")) << daemon_->output();
    int moved = connect_tcp_from("127.0.0.1", taken);
    ASSERT_GE(moved, 0);
    ASSERT_TRUE(send_text(moved, request("DESCRIBE", "/live2")));
    EXPECT_TRUE(daemon_->wait_output(recognised(1))) << daemon_->output();
    close(moved);
    EXPECT_LT(connect_tcp_from("127.0.0.1", port_), 0) << "the old port is closed after the move";
}

// Every kind of value the server or the encoder cannot use, sent through the real reload
// (SIGTTOU): each reload is refused with a line naming the key and the value, and the
// server goes on serving its configuration as it was (profile file, port, description).
TEST_F(StreamServerProcess, BadValuesAtReloadAreRefusedAndTheServerKeepsItsConfiguration)
{
    start();
    // Both snapshots are taken from the running good configuration. Each case is appended to this
    // conf and not to the previous file, so exactly one bad line is tested at a time.
    const std::string conf = file("/etc/device.conf");
    const std::string profile0 = file("/tmp/profile0");
    struct {
        const char *line; // appended to the configuration; null: the file is emptied
        // A part of the expected log line, matched anywhere in the output. It is a std::string
        // because the port case includes the port chosen at run time.
        std::string logged;
    } cases[] = {
        {"StreamProfile.MaxViewers=abc", "StreamProfile.MaxViewers=abc refused"},
        {"StreamProfile.S0.Codec.H264.BitRate=99999M", "StreamProfile.S0.Codec.H264.BitRate=99999M refused"},
        {"StreamProfile.S0.Codec.H264.BitRate=-5M", "StreamProfile.S0.Codec.H264.BitRate=-5M refused"},
        {"StreamProfile.S0.Codec.H264.MaxBitRate=abc", "StreamProfile.S0.Codec.H264.MaxBitRate=abc refused"},
        {"StreamProfile.S0.Codec.H264.FPS=abc", "StreamProfile.S0.Codec.H264.FPS=abc refused"},
        {"StreamProfile.S0.Codec.H264.Resolution=0x720", "StreamProfile.S0.Codec.H264.Resolution=0x720 refused"},
        {"StreamProfile.S0.Codec.H264.Resolution=1280x0", "StreamProfile.S0.Codec.H264.Resolution=1280x0 refused"},
        {"StreamProfile.S0.Codec.H264.Resolution=-1280x-720",
         "StreamProfile.S0.Codec.H264.Resolution=-1280x-720 refused"},
        {"StreamProfile.S0.Codec.H264.Resolution=99999x99999",
         "StreamProfile.S0.Codec.H264.Resolution=99999x99999 refused"},
        {"StreamProfile.S0.Codec.H264.Resolution=1281x721", "StreamProfile.S0.Codec.H264.Resolution=1281x721 refused"},
        {"StreamProfile.S0.Appearance.Video=9", "StreamProfile.S0.Appearance.Video=9 refused"},
        {"Network.Streaming.RTSP.Port=abc", "Network.Streaming.RTSP.Port=abc refused: not a port 0..65535; port " +
                                                std::to_string(port_) + " stays in use"},
        {"Network.Streaming.RTSP.Port=70000", "Network.Streaming.RTSP.Port=70000 refused"},
        {nullptr, "holds no StreamProfile keys"},
    };
    const std::string kept = "the configuration in use stays";
    std::size_t reloads = 0;
    for (const auto &c : cases) {
        std::string name = c.line != nullptr ? c.line : "(empty file)";
        write_file(root_.path() + "/etc/device.conf", c.line != nullptr ? conf + c.line + "\n" : "");
        daemon_->signal(SIGTTOU);
        ++reloads;
        // The log keeps the lines of earlier cases, so finding the text once is not enough. The
        // count must equal the reloads so far: the third case waits for the third line, and a
        // reload that logged it twice would fail.
        ASSERT_TRUE(wait_until([&] { return occurrences(daemon_->output(), kept) == reloads; })) << name;
        EXPECT_NE(daemon_->output().find(c.logged), std::string::npos) << name << "\n" << daemon_->output();
        EXPECT_EQ(file("/tmp/profile0"), profile0) << name;

        int fd = connect_tcp_from("127.0.0.1", port_);
        ASSERT_GE(fd, 0) << name << ": the port in use still serves";
        ASSERT_TRUE(send_text(fd, request("DESCRIBE", "/live1")));
        // The whole reply is needed here, because the dimensions and the frame rate checked below
        // are in the description that follows the head.
        std::string reply = read_reply(fd, 20000);
        close(fd);
        EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << name << "\n" << reply;
        // 1920x1080 at 30 fps are the values of profile 0 before any bad line, so a refused value
        // that slipped into the description would show here.
        EXPECT_NE(reply.find("a=x-dimensions:1920,1080"), std::string::npos) << name << "\n" << reply;
        EXPECT_NE(reply.find("a=framerate:30"), std::string::npos) << name << "\n" << reply;
    }

    // A good configuration again is taken as before.
    write_file(root_.path() + "/etc/device.conf", conf + "StreamProfile.S0.Codec.H264.FPS=15\n");
    daemon_->signal(SIGTTOU);
    // The new rate in the profile file shows that the refusals have not left the daemon deaf to
    // later reloads.
    EXPECT_TRUE(wait_until([&] { return file("/tmp/profile0").find("<fps>15</fps>") != std::string::npos; }));
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << "no sanitizer report:\n" << daemon_->output();
}

// Values clamped rather than refused: a client limit that once overflowed the slot table
// at start, and a frame rate far above the capture rate.
TEST_F(StreamServerProcess, AHugeClientLimitAndFrameRateAreClampedAtStart)
{
    // 2147483647 is the largest signed 32-bit number, so adding to it or multiplying it would
    // overflow an int. The limit is brought down to 10000 and the frame rate of 100000 to the
    // capture rate of 30.
    start("StreamProfile.MaxViewers=2147483647\nStreamProfile.S0.Codec.H264.FPS=100000\n");
    // One look at the log is enough, without waiting: start() returns after the ready lines, and
    // both clamps have to be reported by then.
    std::string out = daemon_->output();
    EXPECT_NE(out.find("StreamProfile.MaxViewers=2147483647 out of range 0..10000: using 10000"), std::string::npos)
        << out;
    EXPECT_NE(out.find("StreamProfile.S0.Codec.H264.FPS=100000 above the capture rate: using 30"), std::string::npos)
        << out;
    EXPECT_NE(file("/tmp/profile0").find("<fps>30</fps>"), std::string::npos) << file("/tmp/profile0");
    int fd = connect_tcp_from("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, request("DESCRIBE", "/live1")));
    EXPECT_EQ(read_reply_head(fd, 20000).rfind("RTSP/1.0 200", 0), 0u) << daemon_->output();
    close(fd);
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->output();
}

} // namespace
