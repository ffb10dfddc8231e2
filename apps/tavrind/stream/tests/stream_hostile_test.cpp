// The stream server against clients its other tests do not use and against hostile input,
// over real sockets on a whole camera: RTSP tunnelled through the web port with the
// client's RTCP reports on the GET half, credentials in URLs, tunnel requests on the RTSP
// port, requests that only look like GET, over-long requests, invented sessions, and
// reloads that switch authentication on or remove a profile. live555's openRTSP and
// testRTSPClient run against it when they can be built (live555_peer.h).
#include "interop_camera.h"
#include "live555_peer.h"
#include "tunnel_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace interop;
using namespace testing_support;

namespace {

// Value of a header in a reply, up to the first ';' or the end of the line: "Session:
// 12ab;timeout=60" gives "12ab". The name is matched with its exact case, and "" is returned when
// the header is missing. The search text starts with a line break, so the status line cannot
// match.
std::string header_value(const std::string &reply, const std::string &name)
{
    std::size_t at = reply.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // The 4 stands for the line break before the name and the ": " after it.
    at += name.size() + 4;
    return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

constexpr char kLogin[] = "Authorization: Basic YWRtaW46c2VjcmV0\r\n"; // admin:secret

// gtest builds a new fixture for each test, so each has a camera of its own and no reload or held
// connection reaches the next one.
class HostileClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The second field is the same Base64 text that kLogin sends, so the two must be changed
        // together. The camera is already running here, as it is a member built before SetUp().
        write_file(camera_.root() + "/var/auth/secret.passwd", "admin YWRtaW46c2VjcmV0\n");
        ASSERT_TRUE(camera_.started()) << camera_.log();
    }
    // Reloads the configuration with `extra` appended and waits until it is read.
    void reload(const std::string &extra)
    {
        std::string conf = camera_.root() + "/etc/device.conf";
        // Appends to what the file holds now, so changes a test wrote before calling reload() are
        // kept and take effect with the same signal.
        write_file(conf, read_file(conf) + extra);
        camera_.tavrind().signal(SIGTTOU);
        ASSERT_TRUE(camera_.tavrind().wait_output("got SIGTTOU - Stream_Reload!!")) << camera_.log_tail();
    }

    Camera camera_;
};

// RTSP over HTTP through the web port, driven byte by byte as openRTSP -T drives it.
TEST_F(HostileClients, TunnelThroughTheWebPortEndsWithTeardownAnsweredWhateverTheReportsOnItsGetHalf)
{
    struct {
        // `report` tells whether a receiver report is sent on the GET half between PLAY and
        // TEARDOWN.
        const char *profile;
        bool report;
    } cases[] = {{"live2", false}, {"live2", true}, {"mjpeg", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.report ? " with a receiver report" : " without reports"));
        // The cookie is what joins the GET and POST halves into one tunnel. Each case gets another
        // one (Tun1x, Tun2x, Tun3x), so it cannot be joined to a half left by the case before.
        std::string cookie = "Tun" + std::to_string(++n) + "x";
        int get = connect_tcp(camera_.web_port());
        ASSERT_TRUE(send_text(get, "GET /" + std::string(c.profile) + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                       "\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"));
        std::string answer;
        ASSERT_TRUE(receive_until(get, answer, "\r\n\r\n")) << camera_.web_log();
        // rfind() with position 0 can match only at the start, so this and the similar checks
        // below are prefix tests.
        ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
        int post = connect_tcp(camera_.web_port());
        // The length is nominal: the body is the series of Base64 requests sent later, which
        // together are far shorter, so the POST half stays open for the whole session.
        ASSERT_TRUE(send_text(post, "POST /" + std::string(c.profile) + " HTTP/1.0\r\nx-sessioncookie: " + cookie +
                                        "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n"));
        std::string url = camera_.tunnel_url(c.profile);
        ReplyReader replies(get);
        // Sends one request on the POST half and reads its answer from the GET half. Without an
        // answer it gives -1, so the caller's comparison fails instead of reading an empty vector.
        auto ask = [&](const std::string &request) {
            EXPECT_TRUE(send_text(post, base64_text(request)));
            std::vector<int> got = replies.statuses(1);
            return got.empty() ? -1 : got[0];
        };
        EXPECT_EQ(ask(rtsp_request("OPTIONS", url, 1)), 200) << camera_.log_tail();
        EXPECT_EQ(ask(rtsp_request("DESCRIBE", url, 2)), 200) << replies.last();
        EXPECT_EQ(ask(rtsp_request("SETUP", url + "/trackID=0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
                  200);
        std::string session = header_value(replies.last(), "Session");
        ASSERT_FALSE(session.empty()) << replies.last();
        // The URL ends in '/' on purpose: the track URL in the answer must still have a single
        // slash before "trackID=0", which the next check looks for.
        EXPECT_EQ(ask(rtsp_request("PLAY", url + "/", 4, "Session: " + session + "\r\nRange: npt=0.000-\r\n")), 200);
        EXPECT_NE(replies.last().find("url=" + url + "/trackID=0;"), std::string::npos)
            << "one '/' before the track: " << replies.last();
        if (c.report) {
            // An interleaved frame: '$', channel 1 and the length 0x0030, which is 48, so 52 bytes
            // with the 4-byte header. Inside is an RTCP receiver report (type 0xc9, which is 201)
            // whose length field 7 means (7 + 1) * 4 = 32 bytes; the other 16 are filler. The
            // pieces are 4 + 4 + 40 bytes long, and resize() adds the last 4. The explicit lengths
            // are needed because a NUL would otherwise end the literals.
            std::string report = std::string("$\x01\x00\x30", 4) + std::string("\x81\xc9\x00\x07", 4) + std::string(40, 'R');
            report.resize(52, 'A');
            // Goes out as raw bytes, not as Base64, and on the connection that otherwise carries
            // only the server's data after its opening request.
            ASSERT_TRUE(send_text(get, report));
        }
        // The server must have skipped the report without losing the tunnel, as this answer comes
        // back over the same GET half.
        EXPECT_EQ(ask(rtsp_request("TEARDOWN", url + "/", 5, "Session: " + session + "\r\n")), 200)
            << camera_.log_tail();
        close(post);
        close(get);
    }
}

TEST_F(HostileClients, TunnelRequestsOnTheRtspPortGetAnHttpErrorAndAreClosed)
{
    // The first is a complete tunnel opening; the second has no session cookie. Both must be
    // refused in the same way.
    for (std::string head : {"GET /live1 HTTP/1.0\r\nx-sessioncookie: Abc9\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n",
                             "GET /live1 HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n"}) {
        SCOPED_TRACE(head);
        int fd = connect_tcp(camera_.rtsp_port());
        ASSERT_TRUE(send_text(fd, head));
        std::string answer;
        EXPECT_TRUE(receive_until(fd, answer, "\r\n\r\n")) << camera_.log_tail();
        EXPECT_EQ(answer.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << answer;
        EXPECT_TRUE(closed_by_peer(fd, 10000));
        close(fd);
    }
}

TEST_F(HostileClients, RequestsThatOnlyLookLikeGetAreAnsweredAndClosedAndHoldNoPlace)
{
    // As many as the server has places, and more: none may hold one.
    std::vector<int> fds;
    // All 40 requests are sent before the first answer is read, so the connections are open side
    // by side.
    for (int i = 0; i < 40; ++i) {
        int fd = connect_tcp(camera_.rtsp_port());
        ASSERT_GE(fd, 0);
        // "GET" appears only inside a header value, while the method is PUT and the URI is that of
        // a push request. A server that searched the whole text for "GET" would take it for a push
        // client.
        ASSERT_TRUE(send_text(fd, "PUT /stream?uri=mjpeg HTTP/1.1\r\nX-Note: GETX y\r\n\r\n"));
        fds.push_back(fd);
    }
    for (int fd : fds) {
        std::string answer;
        EXPECT_TRUE(receive_until(fd, answer, "\r\n\r\n"));
        EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << answer;
        EXPECT_TRUE(closed_by_peer(fd, 10000));
        close(fd);
    }
    // A normal client must get in once the 40 are gone.
    int viewer = connect_tcp(camera_.rtsp_port());
    ASSERT_TRUE(send_text(viewer, rtsp_request("DESCRIBE", camera_.url("live1"), 1)));
    std::string reply;
    EXPECT_TRUE(receive_until(viewer, reply, "\r\n\r\n")) << camera_.log_tail();
    EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << reply;
    close(viewer);
}

TEST_F(HostileClients, OverLongAndMalformedRequestsAreAnsweredAndClosed)
{
    // `answer` is the beginning the reply must have. The last case includes the CSeq line: the
    // request's CSeq stands before the over-long header, so the server can still return it with
    // the error. The NUL is added as a separate character, since inside the literal it would cut
    // the request short.
    struct {
        const char *name;
        std::string request;
        const char *answer;
    } cases[] = {
        {"10 KiB push URI", "GET /stream?uri=" + std::string(10240, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
        {"NUL in a push URI", std::string("GET /stream?uri=mjpeg") + '\0' + "x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
        {"10 KiB RTSP URI", "DESCRIBE rtsp://127.0.0.1/" + std::string(10240, 'u') + " RTSP/1.0\r\nCSeq: 3\r\n\r\n",
         "RTSP/1.0 414 "},
        {"RTSP header line past the buffer",
         "DESCRIBE " + camera_.url("live1") + " RTSP/1.0\r\nCSeq: 4\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n",
         "RTSP/1.0 400 Bad Request\r\nCSeq: 4\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_tcp(camera_.rtsp_port());
        ASSERT_TRUE(send_text(fd, c.request));
        std::string answer;
        EXPECT_TRUE(receive_until(fd, answer, "\r\n\r\n", 10000)) << camera_.log_tail();
        EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer.substr(0, 200);
        EXPECT_TRUE(closed_by_peer(fd, 10000)) << "the connection is ended, not held for the idle limit";
        close(fd);
    }
}

TEST_F(HostileClients, InventedSessionIdsAreNotFound)
{
    int fd = connect_tcp(camera_.rtsp_port());
    std::string url = camera_.url("live1");
    ReplyReader replies(fd);
    // Nothing stands before the first ';', so this names an empty session id.
    ASSERT_TRUE(send_text(fd, rtsp_request("TEARDOWN", url, 1, "Session: ;;;\r\n")));
    EXPECT_EQ(replies.statuses(1), std::vector<int>{454}) << replies.last();
    // A plausible id that the server never gave out. It goes over the same connection, so the
    // first 454 must not have closed it.
    ASSERT_TRUE(send_text(fd, rtsp_request("SETUP", url + "/trackID=0", 2,
                                           "Session: 1234abcd1234abcd\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n")));
    EXPECT_EQ(replies.statuses(1), std::vector<int>{454}) << replies.last();
    close(fd);
}

TEST_F(HostileClients, SetupBeforeDescribeIsNotValidInThisStateAndTheConnectionStaysUsable)
{
    std::string url = camera_.url("live1");
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    // The expected status depends on the Session header and not on the OPTIONS before it: an
    // unknown session gives 454 even where a SETUP without one gives 455. `headers` is either
    // empty or whole lines, because the Transport line is put directly behind it.
    struct {
        const char *name;
        bool options_first; // an OPTIONS on the profile's URL has handed the connection to it
        std::string headers;
        int status;
    } cases[] = {
        {"first request of the connection", false, "", 455},
        {"first request, naming a session", false, "Session: 1234abcd1234abcd\r\n", 454},
        {"after OPTIONS", true, "", 455},
        {"after OPTIONS, naming a session", true, "Session: 1234abcd1234abcd\r\n", 454},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_tcp(camera_.rtsp_port());
        ReplyReader replies(fd);
        if (c.options_first) {
            ASSERT_TRUE(send_text(fd, rtsp_request("OPTIONS", url, 1)));
            EXPECT_EQ(replies.statuses(1), std::vector<int>{200});
        }
        ASSERT_TRUE(send_text(fd, rtsp_request("SETUP", url + "/trackID=0", 2, c.headers + tcp)));
        EXPECT_EQ(replies.statuses(1), std::vector<int>{c.status}) << replies.last() << camera_.log_tail();
        // DESCRIBE is the step that was missing. After it the plain SETUP succeeds on the very
        // connection that was refused before.
        ASSERT_TRUE(send_text(fd, rtsp_request("DESCRIBE", url, 3)));
        EXPECT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
        ASSERT_TRUE(send_text(fd, rtsp_request("SETUP", url + "/trackID=0", 4, tcp)));
        EXPECT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
        close(fd);
    }
}

TEST_F(HostileClients, CredentialsInTheUrlSelectTheProfileAndAreChallenged)
{
    reload("Network.Streaming.Authentication=on\n");
    std::string url = camera_.url("live2", "admin:secret");
    int fd = connect_tcp(camera_.rtsp_port());
    ReplyReader replies(fd);
    // The login in the URL is correct, yet it does not count: only the Authorization header of the
    // third request is accepted. The challenge already comes for OPTIONS.
    ASSERT_TRUE(send_text(fd, rtsp_request("OPTIONS", url, 1)));
    EXPECT_EQ(replies.statuses(1), std::vector<int>{401}) << replies.last();
    ASSERT_TRUE(send_text(fd, rtsp_request("DESCRIBE", url, 2)));
    EXPECT_EQ(replies.statuses(1), std::vector<int>{401}) << replies.last();
    ASSERT_TRUE(send_text(fd, rtsp_request("DESCRIBE", url, 3, kLogin)));
    EXPECT_EQ(replies.statuses(1), std::vector<int>{200}) << replies.last();
    // The header name is written as the server spells it, since header_value() compares case.
    EXPECT_EQ(header_value(replies.last(), "Content-base"), camera_.url("live2") + "/") << "no credentials echoed";
    close(fd);
    EXPECT_EQ(camera_.log().find("admin:secret"), std::string::npos) << "credentials are never logged";
}

TEST_F(HostileClients, AReloadThatSwitchesAuthenticationOnEndsViewersWithoutLogin)
{
    int fd = connect_tcp(camera_.rtsp_port());
    std::string url = camera_.url("live1");
    ReplyReader replies(fd);
    // Both requests are sent before an answer is read. After statuses(2) the last reply is that of
    // SETUP, which carries the session id.
    ASSERT_TRUE(send_text(fd, rtsp_request("DESCRIBE", url, 1)));
    ASSERT_TRUE(send_text(fd, rtsp_request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n")));
    ASSERT_EQ(replies.statuses(2), (std::vector<int>{200, 200})) << replies.last();
    std::string session = header_value(replies.last(), "Session");
    ASSERT_TRUE(send_text(fd, rtsp_request("PLAY", url, 3, "Session: " + session + "\r\n")));
    ASSERT_EQ(replies.statuses(1), std::vector<int>{200});
    // The viewer is playing by now, so the reload has to act on a running stream and not just on
    // new requests.
    reload("Network.Streaming.Authentication=on\n");
    EXPECT_TRUE(closed_by_peer(fd, 20000)) << "the viewer let in without a login is ended";
    // Profile 0 is live1, and the count of 1 is the connection opened above.
    EXPECT_TRUE(camera_.tavrind().wait_output("authentication switched on for profile 0: 1 viewer(s) without login ended"))
        << camera_.log_tail();
    close(fd);

    int again = connect_tcp(camera_.rtsp_port());
    ReplyReader asked(again);
    ASSERT_TRUE(send_text(again, rtsp_request("DESCRIBE", url, 1)));
    EXPECT_EQ(asked.statuses(1), std::vector<int>{401}) << "coming back, it is asked to log in";
    close(again);
}

TEST_F(HostileClients, AProfileWhoseSectionIsRemovedIsNoLongerServed)
{
    // Authentication on, and profile 1's section gone (its keys renamed away).
    std::string conf = camera_.root() + "/etc/device.conf";
    std::string text = read_file(conf);
    // 17 is the length of "StreamProfile.S1.", so "StreamProfile.S1.Codec" becomes
    // "Removed.Sx1.Codec". The replacement must not contain the text searched for, because the
    // search goes on from the same position and would never end.
    for (std::size_t at = text.find("StreamProfile.S1."); at != std::string::npos; at = text.find("StreamProfile.S1.", at))
        text.replace(at, 17, "Removed.Sx1.");
    // Written before reload(), which reads the file back and adds its own line, so a single signal
    // brings both changes.
    write_file(conf, text);
    reload("Network.Streaming.Authentication=on\n");
    EXPECT_TRUE(camera_.tavrind().wait_output("profile 1 (live2) has no configuration any more: no longer served"))
        << camera_.log_tail();

    int rtsp = connect_tcp(camera_.rtsp_port());
    ReplyReader replies(rtsp);
    ASSERT_TRUE(send_text(rtsp, rtsp_request("DESCRIBE", camera_.url("live2"), 1)));
    std::vector<int> got = replies.statuses(1);
    // A connection that ends without an answer is not enough. Any status but 200 will do, and
    // exactly one is required before got[0] is read.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0], 200) << replies.last();
    close(rtsp);

    // Authentication is on and these requests carry no login, yet the answer must be 404 and not a
    // challenge, and the same on both ports.
    for (int port : {camera_.rtsp_port(), camera_.web_port()}) {
        int push = connect_tcp(port);
        ASSERT_TRUE(send_text(push, "GET /stream?uri=live2 HTTP/1.1\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(receive_until(push, answer, "\r\n\r\n")) << port;
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << port << ": " << answer;
        close(push);
    }
}

// A viewer that plays live1 over TCP: the status of its PLAY (-1 when no answer came
// within the wait, which is far shorter than the limits that locked viewers out).
int play_live1(const Camera &camera, int *fd_out = nullptr)
{
    int fd = connect_tcp(camera.rtsp_port());
    ReplyReader replies(fd);
    std::string url = camera.url("live1");
    send_text(fd, rtsp_request("DESCRIBE", url, 1) +
                      rtsp_request("SETUP", url + "/trackID=0", 2, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n"));
    // When DESCRIBE and SETUP are both answered but not both with 200, the status of SETUP is
    // returned in place of PLAY's: answers of 200 and 503 give 503. Fewer than two answers leave
    // -1.
    std::vector<int> got = replies.statuses(2, 10000);
    int status = -1;
    if (got == std::vector<int>{200, 200}) {
        send_text(fd, rtsp_request("PLAY", url, 3, "Session: " + header_value(replies.last(), "Session") + "\r\n"));
        got = replies.statuses(1, 10000);
        status = got.empty() ? -1 : got[0];
    } else if (got.size() == 2) {
        status = got[1];
    }
    // With `fd_out` the connection stays open and the caller has to close it; otherwise the viewer
    // leaves here and its place can be freed.
    if (fd_out != nullptr)
        *fd_out = fd;
    else
        close(fd);
    return status;
}

TEST_F(HostileClients, ConnectionsThatNeverBecomeViewersLockNoViewerOut)
{
    // From two other hosts: 40 connections that send nothing, 40 with a request that names
    // a profile and never ends; all held open.
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int idle = connect_tcp_from("127.0.0.2", camera_.rtsp_port());
        int half = connect_tcp_from("127.0.0.3", camera_.rtsp_port());
        ASSERT_GE(idle, 0);
        ASSERT_GE(half, 0);
        // The blank line that would end the headers is left out.
        send_text(half, "DESCRIBE " + camera_.url("live1") + " RTSP/1.0\r\nCSeq: 1\r\n");
        held.push_back(idle);
        held.push_back(half);
    }
    // The 80 connections are still open during these attempts and are closed only after the last
    // one.
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(play_live1(camera_), 200) << "attempt " << attempt << "\n" << camera_.log_tail();
    for (int fd : held)
        close(fd);
}

TEST_F(HostileClients, PushClientsThroughTheWebPortAreHeldToTheViewerLimit)
{
    reload("StreamProfile.MaxViewers=4\n");
    std::vector<int> pushes;
    int started = 0, refused = 0;
    for (int i = 0; i < 12; ++i) {
        // Each request is answered before the next is sent, so the first four take the places and
        // pushes.front() is one of the clients that was let in.
        int fd = connect_tcp(camera_.web_port());
        ASSERT_TRUE(send_text(fd, "GET /stream?uri=mjpeg HTTP/1.1\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(receive_until(fd, answer, "\r\n\r\n")) << camera_.web_log();
        if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
            ++started;
        else if (answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0)
            ++refused;
        // Refused connections are kept as well. None is closed before the counts are checked, so
        // no place becomes free during the loop.
        pushes.push_back(fd);
    }
    // An answer that is neither 200 nor 503 raises no counter, so 4 and 8 together also show that
    // each of the 12 requests got one of the two.
    EXPECT_EQ(started, 4);
    EXPECT_EQ(refused, 8);
    // Another profile's viewers still get in, and a place freed on mjpeg is taken again.
    EXPECT_EQ(play_live1(camera_), 200) << camera_.log_tail();
    close(pushes.front());
    // The place is not free the moment close() returns, since the server first has to notice that
    // the client has gone. Hence a new request is made on a new connection until one is let in.
    EXPECT_TRUE(wait_until([&] {
        int fd = connect_tcp(camera_.web_port());
        send_text(fd, "GET /stream?uri=mjpeg HTTP/1.1\r\n\r\n");
        std::string answer;
        receive_until(fd, answer, "\r\n\r\n");
        close(fd);
        return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
    }));
    // Starts at 1 because the first connection was closed above.
    for (std::size_t i = 1; i < pushes.size(); ++i)
        close(pushes[i]);
}

// live555's clients on an authenticated camera.
class Live555Clients : public HostileClients {
protected:
    void SetUp() override
    {
        // The base set-up must come first: it writes the password file that the logins need once
        // authentication is on.
        HostileClients::SetUp();
        reload("Network.Streaming.Authentication=on\n");
    }
};

TEST_F(Live555Clients, OpenRtspTunnelledThroughTheWebPortEndsWithTeardownAnswered)
{
    std::string why;
    // live555 is an optional part of the test set-up, so a missing program skips the test with the
    // reason and does not fail it.
    std::string open_rtsp = live555_program("openRTSP", &why);
    if (open_rtsp.empty())
        GTEST_SKIP() << why;
    // Two seconds end before its first receiver report; fourteen carry a few of them.
    for (int seconds : {2, 14}) {
        SCOPED_TRACE(std::to_string(seconds) + " s");
        // The duration is part of the prefix, so the two runs write different files and the size
        // check cannot pass on video left by the first.
        std::string prefix = camera_.root() + "/openrtsp" + std::to_string(seconds) + "-";
        ClientRun run = camera_.run(open_rtsp, {"-T", std::to_string(camera_.web_port()), "-u", "admin", "secret", "-d",
                                                std::to_string(seconds), "-F", prefix, camera_.tunnel_url("live2")},
                                    std::chrono::seconds(60));
        // What openRTSP was answered and what it wrote are judged, not how it quit.
        EXPECT_NE(run.output.find("Received a complete PLAY response:\nRTSP/1.0 200 OK"), std::string::npos)
            << run.output.substr(0, 3000);
        // The TEARDOWN answer comes at the end of the output, so a failure shows the last 3000
        // characters. The size is compared first because the subtraction would wrap around on a
        // shorter output and make substr() throw.
        EXPECT_NE(run.output.find("Received a complete TEARDOWN response:\nRTSP/1.0 200 OK"), std::string::npos)
            << run.output.substr(run.output.size() > 3000 ? run.output.size() - 3000 : 0);
        EXPECT_GT(read_file(prefix + "video-H264-1").size(), 10000u) << "video arrived";
    }
}

TEST_F(Live555Clients, TestRtspClientPlaysWithCredentialsInTheUrl)
{
    std::string why;
    std::string client = live555_program("testRTSPClient", &why);
    if (client.empty())
        GTEST_SKIP() << why;
    // The client is given its login only in the URL. It has to answer the server's challenge with
    // it, as the server does not accept the URL's login by itself.
    auto run = camera_.start(client, {camera_.url("live2", "admin:secret")}, "testrtspclient.out");
    EXPECT_TRUE(run->wait_output("Started playing session")) << run->output().substr(0, 3000) << camera_.log_tail();
    EXPECT_TRUE(run->wait_output("Received ")) << "frames arrive";
    // The stream is live and does not end, so the client is stopped by a signal and its exit
    // status says nothing.
    run->signal(SIGTERM);
    run->wait_exit();
    EXPECT_EQ(camera_.log().find("admin:secret"), std::string::npos) << "credentials are never logged";
}

} // namespace
