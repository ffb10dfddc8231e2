// The hand-over texts: what the web front end stand-in writes is what the stream server
// reads, and the reader's classification rules.
#include "fdipc.h"
#include "handover.h"
#include "stream_status_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <vector>
#include <unistd.h>

namespace {

FdipcRequest parse(const std::string &payload)
{
    FdipcRequest request{};
    fdipc_parse_payload(std::span<const char>(payload.data(), payload.size()), &request);
    return request;
}

// Counted once the status writer has written what joins and leaves asked of it: it opens
// the counts file and its lock file on its own thread.
int open_descriptors()
{
    stream_status_flush();
    return testing_support::count_open_descriptors();
}

// Sends `text` with the descriptors in one SCM_RIGHTS message.
void send_with_descriptors(int socket, const std::string &text, const std::vector<int> &fds)
{
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    iovec io{const_cast<char *>(text.data()), text.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ASSERT_EQ(sendmsg(socket, &message, 0), static_cast<ssize_t>(text.size()));
}

TEST(HandoverSocket, TheFirstDescriptorIsTakenAndEveryOtherClosed)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    for (std::size_t count : {1u, 2u, 3u}) {
        std::vector<int> fds;
        for (std::size_t i = 0; i < count; ++i)
            fds.push_back(dup(0));
        send_with_descriptors(pair[0], "x HTTP", fds);
        for (int fd : fds)
            close(fd);
        int before = open_descriptors();
        char buffer[64];
        int fd = -1;
        EXPECT_EQ(fdipc_recv(pair[1], buffer, sizeof buffer, &fd), 6) << count;
        EXPECT_GE(fd, 0) << count;
        EXPECT_EQ(open_descriptors(), before + 1) << count << " descriptors sent: only the first stays open";
        close(fd);
    }
    close(pair[0]);
    close(pair[1]);
}

TEST(HandoverPayload, ReaderTable)
{
    struct {
        const char *name;
        std::string payload;
        int kind;
        const char *text;
        int length;
        const char *cookie;
    } cases[] = {
        {"short payload ending in HTTP is not a push", "x HTTP", SS_HTTPMETHOD_POST, "", 0, ""},
        {"tunnel GET rewrites the path", "/live0 x&method=GET", SS_HTTPMETHOD_GET, "GET rtsp://localhost/live0 RTSP/1.0",
         35, ""},
        {"POST without body marker", "/live0 ABCD&http_x_sessioncookie=c1&body=0;", SS_HTTPMETHOD_POST, "", 0, "c1"},
        {"POST with body", "/live0 ABCD&http_x_sessioncookie=c1&body=1;", SS_HTTPMETHOD_POST, "ABCD", 5, "c1"},
        {"cookie as last item", "/p http_x_sessioncookie=tail", SS_HTTPMETHOD_POST, "", 0, "tail"},
        {"push text from byte 12, NULs as blanks", std::string("HTTP_CONNECTGET /stream?uri=live1 HTTP/1.1\r\n\r\n") +
                                                       std::string(1, '\0') + "HTTP",
         SS_HTTP_CONNECTION, "GET /stream?uri=live1 HTTP/1.1\r\n\r\n HTTP", 39, ""},
        // The cookie comes from the request's header (the front end's last item), never
        // from a path that holds the item's text.
        {"GET whose path names another cookie", "/live0?http_x_sessioncookie=X&a=b http_x_sessioncookie=mine&method=GET",
         SS_HTTPMETHOD_GET, "GET rtsp://localhost/live0?http_x_sessioncookie=X&a=b RTSP/1.0", 62, "mine"},
        {"POST whose path names another cookie", "/p?http_x_sessioncookie=X& QUJD&http_x_sessioncookie=mine&body=1;",
         SS_HTTPMETHOD_POST, "QUJD", 5, "mine"},
        {"cookie with a NUL", std::string("/p http_x_sessioncookie=ab") + '\0' + "cd&method=GET", SS_HTTPMETHOD_GET,
         "GET rtsp://localhost/p RTSP/1.0", 31, ""},
        {"cookie outside the base64 alphabet", "/p http_x_sessioncookie=a_b-c&method=GET", SS_HTTPMETHOD_GET,
         "GET rtsp://localhost/p RTSP/1.0", 31, ""},
        {"empty cookie", "/p http_x_sessioncookie=&method=GET", SS_HTTPMETHOD_GET, "GET rtsp://localhost/p RTSP/1.0", 31, ""},
    };
    for (const auto &c : cases) {
        FdipcRequest r = parse(c.payload);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_STREQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.length, c.length) << c.name;
        EXPECT_STREQ(r.cookie, c.cookie) << c.name;
    }
}

TEST(HandoverPayload, FrontEndTextsReadBackAsIntended)
{
    std::string push_head = "GET /stream?uri=live2 HTTP/1.1\r\nHost: cam\r\n\r\n";
    WebRequest push = web_parse_request(push_head);
    EXPECT_EQ(push.kind, WebRequestKind::Push);
    FdipcRequest r = parse(web_push_payload(push_head));
    EXPECT_EQ(r.kind, SS_HTTP_CONNECTION);
    EXPECT_EQ(std::string(r.text).rfind(push_head, 0), 0u) << r.text;

    // A head too long for the datagram keeps its request line and its kind.
    std::string long_head = "GET /live1 HTTP/1.1\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
    EXPECT_EQ(parse(web_push_payload(long_head)).kind, SS_HTTP_CONNECTION);

    WebRequest get = web_parse_request("GET /live1 HTTP/1.0\r\nx-sessioncookie: Abc+/9=\r\nAccept: "
                                       "application/x-rtsp-tunnelled\r\n\r\n");
    EXPECT_EQ(get.kind, WebRequestKind::TunnelGet);
    r = parse(web_tunnel_get_payload(get));
    EXPECT_EQ(r.kind, SS_HTTPMETHOD_GET);
    EXPECT_STREQ(r.text, "GET rtsp://localhost/live1 RTSP/1.0");
    EXPECT_STREQ(r.cookie, "Abc+/9=");

    WebRequest post = web_parse_request("POST /live1 HTTP/1.0\r\nX-SessionCookie: Abc+/9=\r\n\r\n");
    EXPECT_EQ(post.kind, WebRequestKind::TunnelPost);
    r = parse(web_tunnel_post_payload(post, "REVTQ1JJQkU="));
    EXPECT_EQ(r.kind, SS_HTTPMETHOD_POST);
    EXPECT_STREQ(r.text, "REVTQ1JJQkU=");
    EXPECT_STREQ(r.cookie, "Abc+/9=");
    r = parse(web_tunnel_post_payload(post, ""));
    EXPECT_EQ(r.kind, SS_HTTPMETHOD_POST);
    EXPECT_EQ(r.length, 0);
    EXPECT_STREQ(r.cookie, "Abc+/9=");

    for (const std::string &cookie : std::vector<std::string>{"a&b", "a_b", "a-b", "a b", "ab\x01", std::string("ab") + '\0' + "cd"}) {
        std::string head = "GET /live1 HTTP/1.0\r\nx-sessioncookie: " + cookie + "\r\n\r\n";
        EXPECT_EQ(web_parse_request(head).kind, WebRequestKind::Other)
            << "a cookie outside the base64 alphabet is refused: " << cookie;
    }
    EXPECT_EQ(web_parse_request("PUT /x HTTP/1.1\r\n\r\n").kind, WebRequestKind::Other);
    EXPECT_EQ(web_base64_prefix("QUJD RA=="), 4u) << "whole groups up to the first foreign character";
    EXPECT_EQ(web_base64_prefix("QUJDRA=="), 8u);
    EXPECT_EQ(web_base64_prefix("QUJDRA="), 4u);
}

} // namespace
