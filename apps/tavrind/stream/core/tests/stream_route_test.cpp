// Request routing: protocol detection, profile choice and stream source choice.
#include "stream_modules.h"
#include "stream_registry.h"
#include "stream_route.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// Feeds raw request text to the routing functions and checks the protocol, profile index or source
// that comes back, mostly from tables whose failing row prints its own request. The fixture fills
// the protocol and source registries, then builds a fresh StreamInfo for each test: two named
// profiles, a third without a name, and the socket path that a live source gets as its argument.
// The protocol tests need no such state and register the protocols themselves. Registration
// therefore runs many times in one process and has to stand repetition.
class Routing : public ::testing::Test {
protected:
    void SetUp() override
    {
        Protocol_Register_All();
        Source_Register_All();
        info_ = std::make_unique<StreamInfo>();
        // The count takes in index 2, so the profile search does reach a profile without a name.
        info_->profileCount2 = 3;
        std::strcpy(info_->profiles[0].accessName, "live1");
        std::strcpy(info_->profiles[1].accessName, "live2");
        // profile 2 has no access name
        info_->video_socket_path = "/tmp/video.sck";
    }
    std::unique_ptr<StreamInfo> info_;
};

TEST(GetProtocol, Table)
{
    Protocol_Register_All();
    struct {
        const char *request;
        const char *protocol; // nullptr: none
    } cases[] = {
        {"DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP"},
        {"DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nVia: HTTP/1.1 proxy\r\n\r\n", "RTSP"}, // RTSP wins
        {"options * rtsp/1.0\r\n\r\n", "RTSP"},                                       // any case
        {"GET /stream?uri=live1 HTTP/1.1\r\n\r\n", "HTTP"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP"},
        {"INVITE sip:x SIP/2.0\r\n\r\n", nullptr}, // not registered
        {"GET /live1\r\n\r\n", nullptr},           // no version
        {"", nullptr},
        // Only the request line decides: a header or a later line never does.
        {"GET /stream?uri=live1 HTTP/1.1\r\nX-Note: RTSP/1.0\r\n\r\n", "HTTP"},
        {"GET /live1\r\nX-Note: HTTP/1.1\r\n\r\n", nullptr},
        {"junk\r\nOPTIONS rtsp://cam/ RTSP/1.0\r\n\r\n", nullptr},
        {"\r\n\r\nOPTIONS rtsp://cam/ RTSP/1.0\r\n\r\n", "RTSP"}, // empty lines before it
    };
    for (const auto &c : cases) {
        StreamProtocol *p = get_protocol(c.request);
        // The null tests come before strcmp, which must not be given a null pointer.
        EXPECT_TRUE(c.protocol == nullptr ? p == nullptr : p != nullptr && std::strcmp(p->name, c.protocol) == 0)
            << c.request;
    }
    EXPECT_EQ(get_protocol(nullptr), nullptr);
}

TEST(GetProtocol, BytesAsReadWithANulOrALineThatFillsTheBuffer)
{
    Protocol_Register_All();
    // One byte less than the request buffer, 2047 characters. Rows that fill the buffer cut as
    // many characters from it as their prefix has, so "GET /stream?uri=" (16) plus substr(16) is
    // again 2047. The last row comes to 16 + 1947 = 1963 and so still has room for the rest of its
    // line.
    std::string full(kRequestBufferSize - 1, 'u');
    struct {
        std::string request;
        const char *protocol;
    } cases[] = {
        {std::string("GET /stream?uri=mjpeg") + '\0' + "x HTTP/1.1\r\n\r\n", "HTTP"},
        {std::string("DESCRIBE rtsp://cam/") + '\0' + " RTSP/1.0\r\n\r\n", "RTSP"},
        {"GET /stream?uri=" + full.substr(16), "HTTP"},
        {"DESCRIBE rtsp://cam/" + full.substr(20), "RTSP"},
        {"GET_PARAMETER rtsp://cam/" + full.substr(25), "RTSP"},
        {"BREW /" + full.substr(6), nullptr},
        {"GET /stream?uri=" + full.substr(100), nullptr}, // may still end: not yet
    };
    for (const auto &c : cases) {
        // The std::string carries its length along, so the text behind an embedded NUL still
        // belongs to the request; a plain C string would end there.
        StreamProtocol *p = get_protocol_of(c.request);
        EXPECT_TRUE(c.protocol == nullptr ? p == nullptr : p != nullptr && std::strcmp(p->name, c.protocol) == 0)
            << c.request.substr(0, 40);
    }
}

TEST(GetProtocol, LooksOnlyAtTheFirst1023Bytes)
{
    Protocol_Register_All();
    // The version starts at offset 1103 (2 + 1100 + a space), past the part that is searched, so
    // even a complete request line finds no protocol.
    std::string request = "X " + std::string(1100, 'a') + " RTSP/1.0\r\n\r\n";
    EXPECT_EQ(get_protocol(request.c_str()), nullptr);
}

TEST_F(Routing, ProfileIndexTable)
{
    // -1 means no match. A path under /file/ gives 10 although only three profiles are counted, so
    // a result is not necessarily below profileCount2.
    struct {
        const char *request;
        int index;
    } cases[] = {
        {"DESCRIBE rtsp://cam:554/live2 RTSP/1.0\r\n", 1},
        {"DESCRIBE rtsp://cam/live1?token=x RTSP/1.0\r\n", 0}, // name followed by '?'
        {"GET /stream?uri=live2 HTTP/1.1\r\n", 1},
        {"GET /cgi/stream?uri=live1?x=1 HTTP/1.1\r\n", 0},
        {"PLAY rtsp://cam/file/a.avi RTSP/1.0\r\n", 10},
        {"OPTIONS rtsp://cam/ RTSP/1.0\r\n", -1},
        {"OPTIONS rtsp://cam RTSP/1.0\r\n", -1},
        {"DESCRIBE rtsp://cam/live RTSP/1.0\r\n", -1},   // a prefix of a name is no match
        {"DESCRIBE rtsp://cam/live12 RTSP/1.0\r\n", -1}, // nor a longer path
        // The unnamed profile 2 must not catch every path that holds a '?'.
        {"DESCRIBE rtsp://cam/other?x=1 RTSP/1.0\r\n", -1},
        {"DESCRIBE /live2 RTSP/1.0\r\n", 1}, // a bare path
    };
    for (const auto &c : cases)
        EXPECT_EQ(Stream_Get_ProfileIndex(info_.get(), c.request), c.index) << c.request;
}

TEST_F(Routing, ProfilesBeyondTheCountAreNotMatched)
{
    // Slot 5 has a name but lies outside the count of 3, so the first lookup must miss it.
    std::strcpy(info_->profiles[5].accessName, "far");
    EXPECT_EQ(Stream_Get_ProfileIndex(info_.get(), "DESCRIBE rtsp://cam/far RTSP/1.0"), -1);
    info_->profileCount2 = 99; // out of range: only the table is searched
    EXPECT_EQ(Stream_Get_ProfileIndex(info_.get(), "DESCRIBE rtsp://cam/far RTSP/1.0"), 5);
}

TEST_F(Routing, SourceTable)
{
    struct {
        const char *request;
        const char *source; // nullptr: none
        const char *argument;
    } cases[] = {
        {"PLAY rtsp://cam/file/rec/a.mp4 RTSP/1.0", "mp4", "/rec/a.mp4"},
        {"PLAY rtsp://cam/file/b.avi RTSP/1.0", "avi", "/b.avi"},
        {"PLAY rtsp://cam/file/a.mkv RTSP/1.0", nullptr, "/a.mkv"},
        {"PLAY rtsp://cam/file/realplay/a.mp4 RTSP/1.0", nullptr, ""},
        {"PLAY rtsp://cam/x?filename=a.mp4 RTSP/1.0", nullptr, ""},
        {"DESCRIBE rtsp://cam/live1 RTSP/1.0", "stream", "/tmp/video.sck"},
    };
    for (const auto &c : cases) {
        // Filled beforehand, so that a row expecting an empty argument proves the call clears the
        // buffer even when it finds no source.
        char argument[256] = "junk";
        StreamSource *s = Stream_Get_Source(info_.get(), c.request, argument, sizeof argument);
        EXPECT_TRUE(c.source == nullptr ? s == nullptr : s != nullptr && std::strcmp(s->name, c.source) == 0)
            << c.request;
        // Checked for rows without a source too: the .mkv path is still handed back, while the
        // realplay and filename rows leave it empty.
        EXPECT_STREQ(argument, c.argument) << c.request;
    }
}

TEST_F(Routing, SourceArgumentIsCutToItsBuffer)
{
    // The file path is 405 characters long (a slash, 400 letters and ".mp4"), so 255 of them and
    // the terminating NUL fit.
    std::string request = "PLAY rtsp://cam/file/" + std::string(400, 'a') + ".mp4 RTSP/1.0";
    char argument[256];
    Stream_Get_Source(info_.get(), request.c_str(), argument, sizeof argument);
    EXPECT_EQ(std::strlen(argument), 255u);
    char small[8];
    // The socket path of a live source keeps to the same bound: 8 bytes hold 7 characters and the
    // NUL.
    Stream_Get_Source(info_.get(), "DESCRIBE rtsp://cam/live1 RTSP/1.0", small, sizeof small);
    EXPECT_STREQ(small, "/tmp/vi");
}

} // namespace
