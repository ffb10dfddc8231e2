#include "unix_socket.h"
#include "byte_order.h"
#include "tag_items.h"
#include "text_scan.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TagCase {
    const char *text;
    const char *name;
    int result;
    const char *value;
};

TEST(GetTagValue, Table)
{
    const TagCase cases[] = {
        {"<a>1</a>", "a", 0, "1"},
        {"[a]2[/a]", "a", 0, "2"},
        {"<a>1 and [a]2[/a]", "a", -1, nullptr}, // angle opening tag without its closing tag
        {"<A>1</A>", "a", -1, nullptr},          // case matters
        {"<index>0</index><codec>H264</codec>", "codec", 0, "H264"},
        {"<a></a>", "a", 0, ""},
        {"no tags", "a", -1, nullptr},
    };
    for (const auto &c : cases) {
        char dest[32] = "untouched";
        EXPECT_EQ(get_tag_value(c.text, c.name, dest, sizeof dest), c.result) << c.text;
        EXPECT_STREQ(dest, c.value ? c.value : "untouched") << c.text;
    }
}

TEST(GetTagValue, LongValueIsCutToTheBuffer)
{
    std::string text = "<Silent>" + std::string(500, '7') + "</Silent>";
    char dest[8];
    ASSERT_EQ(get_tag_value(text.c_str(), "Silent", dest, sizeof dest), 0);
    EXPECT_STREQ(dest, "7777777");
    EXPECT_EQ(get_tag_value(nullptr, "a", dest, sizeof dest), -1);
    EXPECT_EQ(get_tag_value("<a>1</a>", "a", dest, 0), -1);
}

TEST(DupTagValue, Table)
{
    struct {
        const char *text;
        const char *name;
        const char *value; // nullptr: absent
    } cases[] = {
        {"<Codec type=x>H264</codec>", "codec", "H264"},
        {"<codecs>1</codecs>", "codec", nullptr},
        {"<a></a>", "a", nullptr},
        {"<codecs>1</codecs><codec>JPEG</codec>", "codec", "JPEG"},
        {"<index>3</INDEX>", "index", "3"},
        {"<a>1", "a", nullptr},
    };
    for (const auto &c : cases) {
        char *value = dup_tag_value(c.text, c.name);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr) << c.text;
        } else {
            ASSERT_NE(value, nullptr) << c.text;
            EXPECT_STREQ(value, c.value) << c.text;
        }
        std::free(value);
    }
}

TEST(Scanners, WordsAndPrefixes)
{
    const char *cursor = "  \tDESCRIBE rtsp://cam/live RTSP/1.0\r\n";
    char word[6];
    copy_word(word, sizeof word, &cursor);
    EXPECT_STREQ(word, "DESCR"); // cut to size - 1; the rest is skipped
    EXPECT_EQ(*cursor, ' ');
    char url[64];
    copy_word(url, sizeof url, &cursor);
    EXPECT_STREQ(url, "rtsp://cam/live");

    const char *line = " Transport: RTP/AVP;unicast";
    char name[32];
    copy_word_until(name, sizeof name, ":", &line);
    EXPECT_STREQ(name, "Transport");
    EXPECT_EQ(*line, ':');

    const char *rest = nullptr;
    EXPECT_EQ(match_prefix_nocase("cseq: 5", "CSeq:", &rest), 1);
    EXPECT_STREQ(rest, " 5");
    EXPECT_EQ(match_prefix_nocase("cse", "CSeq:", &rest), 0);
    EXPECT_EQ(match_prefix_nocase("Session", "CSeq:", nullptr), 0);

    char bounded[4] = "xyz";
    copy_string_bounded(bounded, 0, "abc");
    EXPECT_STREQ(bounded, "xyz");
    copy_string_bounded(bounded, sizeof bounded, "abcdef");
    EXPECT_STREQ(bounded, "abc");
}

TEST(SplitUrl, Table)
{
    struct {
        const char *url;
        const char *scheme, *host;
        int port;
        const char *path;
    } cases[] = {
        {"rtsp://10.0.0.5:8554/live?x=1", "rtsp", "10.0.0.5", 8554, "/live?x=1"},
        {"/live", "", "", -1, "/live"},
        {"rtsp://cam/live.sdp", "rtsp", "cam", -1, "/live.sdp"},
        {"rtsp://cam?profile=1", "rtsp", "cam", -1, "?profile=1"},
        {"http://cam:80", "http", "cam", 80, ""},
        // User information never becomes the host or the path.
        {"rtsp://user:pass@127.0.0.1:8554/live1", "rtsp", "127.0.0.1", 8554, "/live1"},
        {"rtsp://user@cam/live1", "rtsp", "cam", -1, "/live1"},
        {"rtsp://a:b@c@cam:554/x", "rtsp", "cam", 554, "/x"},
        {"rtsp://cam/live1?note=a@b", "rtsp", "cam", -1, "/live1?note=a@b"},
    };
    for (const auto &c : cases) {
        char scheme[16], host[32], path[32];
        int port = 0;
        split_url(scheme, sizeof scheme, host, sizeof host, &port, path, sizeof path, c.url);
        EXPECT_STREQ(scheme, c.scheme) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_STREQ(path, c.path) << c.url;
    }
    // Parts not wanted are passed with size 0.
    char path[8];
    int port;
    split_url(nullptr, 0, nullptr, 0, &port, path, sizeof path, "rtsp://h:1/averylongpath");
    EXPECT_STREQ(path, "/averyl");
}

TEST(UrlWithoutUserinfo, Table)
{
    struct {
        const char *url, *expected;
    } cases[] = {
        {"rtsp://user:pass@127.0.0.1:8554/live1", "rtsp://127.0.0.1:8554/live1"},
        {"rtsp://cam/live1", "rtsp://cam/live1"},
        {"rtsp://cam/live1?a=b@c", "rtsp://cam/live1?a=b@c"},
        {"/live1@x", "/live1@x"},
        {"rtsp://u@", "rtsp://"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(url_without_userinfo(c.url), c.expected) << c.url;
}

TEST(ByteWriters, BigEndian)
{
    unsigned char b[4] = {};
    copy_16bits(b, 0x12345678);
    EXPECT_EQ(b[0], 0x56);
    EXPECT_EQ(b[1], 0x78);
    copy_32bits(b, 0x01020304);
    EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04", 4), 0);
}

TEST(SocketSetters, InvalidDescriptorsAndSizes)
{
    EXPECT_EQ(set_nonblocking(0), -1);
    EXPECT_EQ(fcntl(0, F_GETFL) & O_NONBLOCK, 0); // descriptor 0 untouched
    EXPECT_EQ(set_nodelay(-3), -1);
    EXPECT_EQ(set_send_timeout(0, 1, 0), -1);

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int before = 0;
    socklen_t len = sizeof before;
    getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &before, &len);
    EXPECT_EQ(set_send_buffer_size(pair[0], 0), 0);
    int after = 0;
    getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &after, &len);
    EXPECT_EQ(after, before);

    EXPECT_EQ(set_nonblocking(pair[0]), 0);
    EXPECT_NE(fcntl(pair[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(set_receive_timeout(pair[0], 0, 250000), 0);
    timeval tv{};
    len = sizeof tv;
    getsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_NEAR(tv.tv_usec, 250000, 20000); // the kernel rounds to its tick
    EXPECT_EQ(set_nodelay(pair[0]), -95); // not a TCP socket: the negated errno (EOPNOTSUPP)
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(set_receive_buffer_size(pair[0], 4096), -9); // closed: -EBADF
}

TEST(UnixSocket, OpenOverStaleFileAndConnect)
{
    testing_support::TempDir dir;
    std::string path = dir.path() + "/video.sck";
    testing_support::write_file(path, "stale"); // a left-over file of an earlier run
    int server = unix_socket_open(path.c_str());
    ASSERT_GT(server, 0);
    int client = unix_socket_connect(path.c_str());
    ASSERT_GT(client, 0);
    int accepted = accept(server, nullptr, nullptr);
    ASSERT_GT(accepted, 0);
    ASSERT_EQ(write(client, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(accepted, buf, 2), 2);
    close(accepted);
    close(client);
    close(server);
    EXPECT_EQ(unix_socket_connect((dir.path() + "/absent.sck").c_str()), -1);
}

TEST(UnixSocket, TooLongPathIsRefusedNotCut)
{
    testing_support::TempDir dir;
    std::string path = dir.path() + "/" + std::string(120, 's');
    EXPECT_EQ(unix_socket_open(path.c_str()), -1);
    EXPECT_EQ(unix_socket_connect(path.c_str()), -1);
    std::string cut = path.substr(0, 107);
    struct stat st;
    EXPECT_NE(stat(cut.c_str(), &st), 0) << "no socket was bound under a cut path";
}

} // namespace
