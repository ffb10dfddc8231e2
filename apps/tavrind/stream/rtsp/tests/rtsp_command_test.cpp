// RTSP requests and responses: the parsers, the status table, Basic authentication and
// the request processing over a real socketpair (pipelining, requests split over reads,
// interleaved frames, request bodies, the base64 tunnel).
#include "client_peer.h"
#include "base64.h"
#include "rtsp_command.h"
#include "stream_config.h"
#include "stream_tunnel.h"
#include "tcp_send.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <vector>

using namespace testing_support;

namespace {

// Checks the RTSP server code from both ends: parser tests call one function on a literal line and
// compare the fields it fills, while processing tests put bytes on a ClientPeer, run
// Rtsp_Command_Process and read what the peer got back. Replies are mostly reduced to pairs of
// status code and CSeq, so a table row can state which requests were answered and in what order. A
// ClientPeer is one connection and keeps its parse state between reads; tests that split input
// feed one peer several times, and table rows build a peer of their own. Tunnel tests open the
// tunnel first, then feed base64 text over the same path.
std::string b64(std::string_view text)
{
    // Base64 turns 3 bytes into 4 characters, so twice the input plus 16 leaves room for padding
    // and the terminator even when the text is empty.
    std::vector<char> out(text.size() * 2 + 16);
    EXPECT_NE(rtsp_base64_encode(out.data(), static_cast<int>(out.size()),
                                 reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size())),
              nullptr);
    return out.data();
}

// `extra` must hold whole header lines, each with its own CRLF, because the blank line that ends
// the request is appended straight after it.
std::string options(int cseq, const std::string &extra = "")
{
    return "OPTIONS rtsp://cam/ RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// The status codes and CSeq values of the replies in a byte stream, in order.
std::vector<std::pair<int, int>> replies(const std::string &stream)
{
    std::vector<std::pair<int, int>> out;
    const std::string status = "RTSP/1.0 ", cseq = "\r\nCSeq: ";
    // The search resumes one character past the last match, so the `continue` below cannot find
    // the same status line again.
    for (std::size_t at = stream.find(status); at != std::string::npos; at = stream.find(status, at + 1)) {
        std::size_t line_end = stream.find("\r\n", at);
        // A status line counts only when CSeq is the very next header; a reply cut off before
        // that, or one with another header first, is left out of the result and shows up as a
        // missing pair.
        if (line_end == std::string::npos || stream.compare(line_end, cseq.size(), cseq) != 0)
            continue;
        // atoi stops at the first character that is no digit: "200 OK" gives 200, and the CSeq
        // ends at its CR.
        out.emplace_back(std::atoi(stream.c_str() + at + status.size()),
                         std::atoi(stream.c_str() + line_end + cseq.size()));
    }
    return out;
}

using Replies = std::vector<std::pair<int, int>>;

// Hands each read to the request processing, as the readers do; what the peer received.
std::string process_reads(ClientPeer &peer, const std::vector<std::string> &reads, const char *name)
{
    std::string stream;
    for (const std::string &read : reads) {
        // One element is put, processed and drained before the next is sent, so the boundaries
        // between the strings are the read boundaries that the parser sees.
        peer.put_request(read);
        EXPECT_EQ(Rtsp_Command_Process(peer.client.get()), 0) << name;
        stream += peer.read_available();
    }
    return stream;
}

TEST(RtspStatus, CodesWithoutATextReadUnknownError)
{
    // 0 and 600 lie outside the range of status codes, while 402 lies inside it, so a plain range
    // check in the lookup would not pass.
    for (int code : {0, 402, 600})
        EXPECT_STREQ(Rtsp_Status_Text(code), "Unknown Error") << code;
}

TEST(RtspStatus, ErrorReplyHeadAndState)
{
    // The code alone decides whether the connection stays usable: 405, 455 and 505 leave a ready
    // client ready, while 454, 461 and 500 move it to the error state.
    struct {
        int code;
        int state_after;
    } cases[] = {{405, RTSP_STATE_READY}, {455, RTSP_STATE_READY}, {505, RTSP_STATE_READY},
                 {454, RTSP_STATE_ERROR}, {461, RTSP_STATE_ERROR}, {500, RTSP_STATE_ERROR}};
    for (const auto &c : cases) {
        ClientNode client{};
        client.sequence = 42;
        // Starting from READY makes both outcomes visible: the first three codes must leave this
        // value alone and the last three must replace it.
        client.eRtspState = RTSP_STATE_READY;
        RtspReply reply;
        reply.reset();
        Rtsp_Set_Error(&client, c.code);
        int length = Rtsp_Reply_Error(&client, reply);
        std::string text(reply.text, reply.length);
        EXPECT_EQ(length, static_cast<int>(text.size()));
        // "Date: " is followed by a 24-character asctime text ("Mon Dec 14 07:45:32 2026").
        const std::string head = "RTSP/1.0 " + std::to_string(c.code) + " " + Rtsp_Status_Text(c.code) +
                                 "\r\nCSeq: 42\r\nDate: ";
        const std::string tail = " GMT\r\n\r\n";
        // The size is compared exactly because asctime ends its text with a line feed; 24
        // characters is the length without it, and a line feed left in would break the Date
        // header.
        EXPECT_EQ(text.size(), head.size() + 24 + tail.size()) << text;
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << text;
        EXPECT_EQ(client.eRtspState, c.state_after) << c.code;
    }
}

TEST(RtspReplyBuffer, AppendsThatDoNotFitMarkOverflow)
{
    RtspReply reply;
    reply.reset();
    // With a URL of 1023 characters the first append takes 1040 bytes and the second 2087, 3127 in
    // all, which must fit. The third would add 2046 and bring the total to 5173, which must not.
    std::string url(1023, 'u');
    reply.append("Content-base: %s/\r\n", url.c_str());
    reply.append("RTP-Info: url=%s/trackID=0,url=%s/trackID=1\r\n", url.c_str(), url.c_str());
    EXPECT_FALSE(reply.overflow);
    reply.append("%s%s", url.c_str(), url.c_str());
    EXPECT_TRUE(reply.overflow);
    // After an overflow the buffer must still be a proper string: the length stays below the
    // capacity and the terminator sits exactly at that length.
    EXPECT_LT(reply.length, kRtspReplySize);
    EXPECT_EQ(std::strlen(reply.text), reply.length);
}

// Header names match in any case, and CSeq needs no blank after its colon. A number too large for
// an int stops at 2147483647 and one without digits reads 0. The session ends at the ';' before
// its parameters. A credential is kept as sent, without decoding, and an unknown scheme such as
// Bearer still stores its credential but leaves the scheme at NONE.
TEST(RtspParse, HeaderLines)
{
    struct {
        const char *line;
        int cseq;
        const char *session;
        const char *cookie;
        int scheme;
        const char *credential;
        int content_length;
    } cases[] = {
        {"CSeq: 17", 17, "", "", 0, "", 0},
        {"cseq:3", 3, "", "", 0, "", 0},
        {"CSeq: 99999999999999", 2147483647, "", "", 0, "", 0},
        {"CSeq: abc", 0, "", "", 0, "", 0},
        {"Session: 0123456789abcdef;timeout=80", 0, "0123456789abcdef", "", 0, "", 0},
        {"x-sessioncookie: Zm9vYmFy", 0, "", "Zm9vYmFy", 0, "", 0},
        {"x-sessioncookie:nocookie", 0, "", "", 0, "", 0}, // the prefix includes the blank
        {"Authorization: Basic YWRtaW46YWRtaW4=", 0, "", "", RTSP_AUTH_BASIC, "YWRtaW46YWRtaW4=", 0},
        {"Authorization: Digest username=\"a\"", 0, "", "", RTSP_AUTH_DIGEST, "username=\"a\"", 0},
        {"authorization:  Bearer tok", 0, "", "", RTSP_AUTH_NONE, "tok", 0},
        {"Content-Length: 10", 0, "", "", 0, "", 10},
        {"User-Agent: LibVLC/3.0", 0, "", "", 0, "", 0},
    };
    for (const auto &c : cases) {
        // The header starts zeroed, so a 0 or an empty string in the table also proves that the
        // line left that field untouched.
        RtspRequestHeader header{};
        Rtsp_Parse_Header_Line(&header, c.line);
        EXPECT_EQ(header.cseq, c.cseq) << c.line;
        EXPECT_STREQ(header.session, c.session) << c.line;
        EXPECT_STREQ(header.sessionCookie, c.cookie) << c.line;
        EXPECT_EQ(header.authScheme, c.scheme) << c.line;
        EXPECT_STREQ(header.credential, c.credential) << c.line;
        EXPECT_EQ(header.contentLength, c.content_length) << c.line;
    }
}

TEST(RtspParse, OverLongValuesAreCutToTheirFields)
{
    // All three lines go into one header, so the checks at the end also show that parsing one long
    // value does not spill into a field filled before it.
    RtspRequestHeader header{};
    std::string session(900, 's');
    std::string cookie(900, 'c');
    std::string credential(900, 'k');
    Rtsp_Parse_Header_Line(&header, "Session: " + session);
    Rtsp_Parse_Header_Line(&header, "x-sessioncookie: " + cookie);
    Rtsp_Parse_Header_Line(&header, "Authorization: Basic " + credential);
    // The session keeps 511 of its 900 characters; the cookie and the credential keep 255 each.
    EXPECT_EQ(std::string(header.session), session.substr(0, 511));
    EXPECT_EQ(std::string(header.sessionCookie), cookie.substr(0, 255));
    EXPECT_EQ(std::string(header.credential), credential.substr(0, 255));
}

TEST(RtspParse, TransportLines)
{
    struct Expect {
        // `lower` is 0 for UDP, 1 for TCP and 2 for multicast over UDP. A TCP entry marked
        // multicast keeps 1 and only sets the flag. A single number fills both ends of a range, so
        // client_port=7000 reads 7000-7000, and a value that does not parse leaves 0.
        int lower, multicast, interleaved_min, interleaved_max, client_min, client_max, port_min, port_max, ttl;
        uint32_t destination, source;
    };
    struct {
        const char *text;
        // A comma separates alternatives, and at most eight are kept: the row with ten of them
        // expects 8.
        int count;
        Expect first;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", 1, {0, 0, 0, 0, 5000, 5001, 0, 0, 0, 0, 0}},
        {"RTP/AVP/UDP;unicast;client_port=7000", 1, {0, 0, 0, 0, 7000, 7000, 0, 0, 0, 0, 0}},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", 1, {1, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0}},
        {"RTP/AVP/tcp;interleaved=0", 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"RTP/AVP;multicast;destination=239.0.0.1;port=6000-6001;ttl=16",
         1,
         {2, 1, 0, 0, 0, 0, 6000, 6001, 16, 0xEF000001, 0}},
        {"RTP/AVP/TCP;multicast", 1, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"RTP/AVP;source=999.1.1.1;destination=10.0.0.2;mode=play", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A000002, 0}},
        {"RTP/AVP;client_port=abc;ttl=;server_port=9-", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"RTPRTPRTPRTPRTPRTPRTPRTP/AVPAVPAVPAVPAVPAVP/TCPTCPTCPTCPTCPTCP;interleaved=2-3",
         1,
         {0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0}},
        {"RTP/AVP/TCP;interleaved=0-1,RTP/AVP;unicast;client_port=4588-4589", 2, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"a,b,c,d,e,f,g,h,i,j", 8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        RtspRequestHeader header{};
        // A stale count shows that the parser starts afresh instead of appending; without it the
        // empty text, which expects 0, would pass even if nothing were reset.
        header.transportCount = 5;
        Rtsp_Parse_Transport(&header, c.text);
        ASSERT_EQ(header.transportCount, c.count) << c.text;
        // With no entry parsed there is nothing in transports[0] to compare.
        if (c.count == 0)
            continue;
        const RtspTransport &t = header.transports[0];
        const Expect &e = c.first;
        EXPECT_EQ(t.lowerTransport, e.lower) << c.text;
        EXPECT_EQ(t.multicast, e.multicast) << c.text;
        EXPECT_EQ(t.interleavedMin, e.interleaved_min) << c.text;
        EXPECT_EQ(t.interleavedMax, e.interleaved_max) << c.text;
        EXPECT_EQ(t.clientPortMin, e.client_min) << c.text;
        EXPECT_EQ(t.clientPortMax, e.client_max) << c.text;
        EXPECT_EQ(t.portMin, e.port_min) << c.text;
        EXPECT_EQ(t.portMax, e.port_max) << c.text;
        EXPECT_EQ(t.ttl, e.ttl) << c.text;
        EXPECT_EQ(t.destination, e.destination) << c.text;
        EXPECT_EQ(t.source, e.source) << c.text;
    }
    RtspRequestHeader header{};
    Rtsp_Parse_Header_Line(&header, "Transport: RTP/AVP/TCP;interleaved=0-1,RTP/AVP;unicast;client_port=4588-4589");
    // The lookup goes by lower transport, not by position: the UDP entry is the second one
    // offered, and a kind that was not offered gives a null pointer.
    const RtspTransport *udp = Rtsp_Find_Transport(&header, RTSP_LOWER_UDP);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->clientPortMin, 4588);
    EXPECT_EQ(Rtsp_Find_Transport(&header, RTSP_LOWER_UDP_MULTICAST), nullptr);
}

// Request processing over a real socketpair.
class RtspProcess : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so this connection starts fresh in each one
    // but lives through all feed() calls of that test.
    ClientPeer peer_;
    ClientNode *client() { return peer_.client.get(); }

    // Acts as one read on the fixture's connection and returns what the peer received for it. An
    // unfinished request, a partial frame or tunnel state carries over to the next call, which the
    // split-input tests rely on.
    std::string feed(std::string_view bytes)
    {
        peer_.put_request(bytes);
        EXPECT_EQ(Rtsp_Command_Process(client()), 0);
        return peer_.read_available();
    }
};

// A request is answered once its blank line and any body are complete, and bytes behind it start
// the next one. In the body rows Content-Length 12 covers "position" and two CRLFs (8 + 4); the
// body holds a blank line itself, so only counting bytes finds where options(3) begins. Error
// replies such as 503 leave the connection open for the request that follows.
TEST_F(RtspProcess, RequestsAnsweredInOrderWhateverTheirReadBoundaries)
{
    struct {
        const char *name;
        std::vector<std::string> reads;
        Replies expected;
    } cases[] = {
        {"two pipelined requests", {options(1) + "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\n\r\n"}, {{200, 1}, {200, 2}}},
        {"three with SET_PARAMETER",
         {options(1) + "SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\n\r\n" + options(3)},
         {{200, 1}, {200, 2}, {200, 3}}},
        {"request split inside a header", {"OPTIONS rtsp://cam/ RTSP/1.0\r\nCSe", "q: 7\r\n\r\n"}, {{200, 7}}},
        {"request split inside its blank line", {"OPTIONS rtsp://cam/ RTSP/1.0\r\nCSeq: 8\r\n\r", "\n"}, {{200, 8}}},
        {"one and a half requests", {options(1) + "OPTIONS rtsp://cam/ RTSP/1.0\r\nCS", "eq: 2\r\n\r\n"}, {{200, 1}, {200, 2}}},
        {"bare line feeds", {"OPTIONS rtsp://cam/ RTSP/1.0\nCSeq: 4\n\n"}, {{200, 4}}},
        {"no CSeq", {"OPTIONS rtsp://cam/ RTSP/1.0\r\n\r\n"}, {{200, 0}}},
        {"unknown method", {"ANNOUNCE rtsp://cam/ RTSP/1.0\r\nCSeq: 5\r\n\r\n"}, {{405, 5}}},
        {"method is case-sensitive", {"options rtsp://cam/ RTSP/1.0\r\nCSeq: 6\r\n\r\n"}, {{405, 6}}},
        {"DESCRIBE of a name that no profile has",
         {"DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nCSeq: 2\r\n\r\n" + options(3)},
         {{503, 2}, {200, 3}}},
        {"body skipped by its length",
         {"SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 12\r\n\r\nposition\r\n\r\n" + options(3)},
         {{200, 2}, {200, 3}}},
        {"body split over reads",
         {"SET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\nContent-Length: 12\r\n\r\npos", "ition\r\n\r\n" + options(3)},
         {{200, 2}, {200, 3}}},
    };
    for (const auto &c : cases) {
        // A peer per row keeps a leftover half request or an error state from reaching the next
        // row.
        ClientPeer peer;
        std::string stream = process_reads(peer, c.reads, c.name);
        EXPECT_EQ(replies(stream), c.expected) << c.name << "\n" << stream;
    }
}

// PLAY names a session that no SETUP created on this connection, hence 454. Only the start of each
// reply is compared, since error replies go on with a Date that changes from run to run.
TEST_F(RtspProcess, ErrorRepliesCarryTheirStatusLine)
{
    struct {
        const char *request;
        const char *head;
    } cases[] = {
        {"ANNOUNCE rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\n\r\n", "RTSP/1.0 405 Method Not Allowed\r\nCSeq: 2\r\n"},
        {"DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nCSeq: 3\r\n\r\n", "RTSP/1.0 503 Service Unavailable\r\nCSeq: 3\r\n"},
        {"PLAY rtsp://cam/live1 RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\n\r\n",
         "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n"},
    };
    for (const auto &c : cases) {
        ClientPeer peer;
        peer.put_request(c.request);
        EXPECT_EQ(Rtsp_Command_Process(peer.client.get()), 0) << c.request;
        std::string reply = peer.read_available();
        EXPECT_EQ(reply.rfind(c.head, 0), 0u) << reply;
    }
}

TEST_F(RtspProcess, OptionsAndParameterRepliesAreExact)
{
    std::string stream = feed(options(3) + "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    // These 200 replies carry no Date, so the whole byte stream can be compared, including that
    // nothing stands between the two replies.
    EXPECT_EQ(stream, "RTSP/1.0 200 OK\r\nCSeq: 3\r\n"
                      "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, SET_PARAMETER\r\n\r\n"
                      "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
    EXPECT_GT(client()->lastRequestTime, 0);
}

TEST_F(RtspProcess, InterleavedFramesAreSkippedByTheirLength)
{
    // An RTCP receiver report as interleaved data, holding NUL bytes and text that looks
    // like the start of a request, read together with the request that follows it.
    std::string rtcp = std::string("\x81\xc9\x00\x07", 4) + "OPTIONS" + std::string(1, '\0') + "\r\n\r\n";
    // The text built so far is 16 bytes (4 + 7 + 1 + 4); zeros bring it to the 32 that the frame
    // header announces.
    rtcp.resize(32, '\0');
    // An interleaved frame starts with '$', a channel number and a two-byte length, high byte
    // first: 00 20 is 32. The explicit size of 4 is needed because the literal holds a NUL, at
    // which a plain C string would end.
    std::string frame = std::string("$\x01\x00\x20", 4) + rtcp;
    EXPECT_EQ(replies(feed(frame + options(3))), (Replies{{200, 3}}));
    // A frame split over three reads, its header included.
    EXPECT_EQ(replies(feed(frame.substr(0, 2))), Replies{});
    // The first read ended after '$' and the channel, before the length was known. This one brings
    // the two length bytes and 8 bytes of payload, so 24 are still to come.
    EXPECT_EQ(replies(feed(frame.substr(2, 10))), Replies{});
    // The rest of the frame, a request and a whole second frame arrive in one read; the answer to
    // the next request shows that the second frame was consumed completely.
    EXPECT_EQ(replies(feed(frame.substr(12) + options(4) + frame)), (Replies{{200, 4}}));
    EXPECT_EQ(replies(feed(options(5))), (Replies{{200, 5}}));
}

TEST_F(RtspProcess, OverLongUrlAndLinesAreCutAndStillAnswered)
{
    // Longer than one read: the request arrives in two.
    std::string request = "OPTIONS rtsp://cam/" + std::string(1500, 'u') + " RTSP/1.0\r\nX-Long: " +
                          std::string(1500, 'x') + "\r\nCSeq: 9\r\n\r\n";
    // Guards the premise of the test: the request is 3051 bytes long, so the cut at 2047 falls
    // inside the X-Long value and CSeq arrives only with the second read.
    ASSERT_GT(request.size(), 2047u);
    std::string stream = feed(request.substr(0, 2047));
    stream += feed(request.substr(2047));
    EXPECT_EQ(replies(stream), (Replies{{200, 9}}));
}

// Whether the peer has seen the end of the connection's output (after what it read).
bool output_ended(const ClientPeer &peer)
{
    char byte;
    pollfd p{peer.peer, POLLIN, 0};
    return poll(&p, 1, 1000) > 0 && recv(peer.peer, &byte, 1, MSG_DONTWAIT) == 0;
}

// The refusal repeats the CSeq if that header was read before the overflow (10 and 4); a request
// line that never ends leaves it at 0 and gets 414 instead of 400. In the last row the complete
// request behind the overlong one must stay unanswered, since its start can no longer be told from
// the tail of the refused one.
TEST_F(RtspProcess, RequestsLongerThanABufferAreRefusedAndTheConnectionEnded)
{
    struct {
        const char *name;
        std::vector<std::string> reads;
        Replies expected;
    } cases[] = {
        {"header line that never ends",
         {"OPTIONS rtsp://cam/ RTSP/1.0\r\nCSeq: 10\r\nX-Pad: " + std::string(2000, 'p'), std::string(2047, 'q')},
         {{400, 10}}},
        {"request line that never ends", {"DESCRIBE rtsp://cam/" + std::string(2030, 'u'), std::string(2047, 'u')}, {{414, 0}}},
        {"its tail is no request",
         {"DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nCSeq: 4\r\nX-Pad: " + std::string(2000, 'p'),
          std::string(2047, 'p'), "pp\r\n\r\n" + options(5)},
         {{400, 4}}},
    };
    for (const auto &c : cases) {
        ClientPeer peer;
        // process_reads also expects a return value of 0 for each read here, so the refusal shows
        // in the reply and in the end of the output, not in the return value.
        std::string stream = process_reads(peer, c.reads, c.name);
        EXPECT_EQ(replies(stream), c.expected) << c.name << "\n" << stream;
        EXPECT_TRUE(output_ended(peer)) << c.name;
    }
}

TEST_F(RtspProcess, TunnelGetHalfCarriesReportsThatNeverReachTheRequests)
{
    // A tunnel whose POST half is a connection of its own: the client's RTCP receiver
    // reports come on the GET half, between base64 requests on the POST half.
    int post[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, post), 0);
    // Only post[0] is needed, as a descriptor distinct from the client's own; the test sends
    // nothing through this pair.
    close(post[1]);
    ASSERT_TRUE(stream_tunnel_open(client(), nullptr));
    stream_tunnel_attach_post(client(), post[0], "");
    // Bytes for both halves go through the same feed(). Setting the flag before each piece marks
    // it as coming from the POST half, while a plain feed() stands for the GET half.
    auto on_post_raw = [&](std::string_view bytes) {
        client()->tunnel->base64 = true;
        return feed(bytes);
    };
    auto on_post = [&](std::string_view text) { return on_post_raw(b64(text)); };
    // The length 00 30 is 48, the 4 header bytes and 44 times 'A'. 'A' belongs to the base64
    // alphabet, so a report decoded by mistake would yield bytes that end up in front of the next
    // request.
    std::string report = std::string("$\x01\x00\x30", 4) + std::string("\x81\xc9\x00\x07", 4) + std::string(44, 'A');
    EXPECT_EQ(replies(on_post(options(1))), (Replies{{200, 1}}));
    EXPECT_EQ(feed(report), "");
    EXPECT_EQ(feed(report.substr(0, 3)), "") << "a report split over reads";
    // Completes the split report; the text behind it starts no frame and must be dropped without a
    // reply.
    EXPECT_EQ(feed(report.substr(3) + "junk that is no frame"), "");
    EXPECT_EQ(replies(on_post("TEARDOWN rtsp://cam/live1 RTSP/1.0\r\nCSeq: 2\r\n\r\n")), (Replies{{454, 2}}))
        << "the request after the reports is read as sent, not behind decoded junk";
    // A report that lands while a base64 group is still incomplete on the POST half.
    std::string encoded = b64(options(3));
    // Six characters are one whole group of four and half of the next. The two left over must
    // survive the report that comes in between, or the rest would decode out of step.
    EXPECT_EQ(on_post_raw(encoded.substr(0, 6)), "");
    EXPECT_EQ(feed(report), "");
    EXPECT_EQ(replies(on_post_raw(encoded.substr(6))), (Replies{{200, 3}}));
}

TEST_F(RtspProcess, TunnelledBase64RequestsDecodeAcrossPieces)
{
    ASSERT_TRUE(stream_tunnel_open(client(), nullptr));
    // Both requests are encoded as one text, so padding can occur only at its very end.
    std::string encoded = b64(options(11) + "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 12\r\n\r\n");
    // Pieces that split groups of four characters anywhere, one as short as 7.
    const std::size_t cuts[] = {0, 11, 18, 53, encoded.size()};
    std::string stream;
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
        stream += feed(encoded.substr(cuts[i], cuts[i + 1] - cuts[i]));
    EXPECT_EQ(replies(stream), (Replies{{200, 11}, {200, 12}}));
    EXPECT_FALSE(stream_tunnel_text_is_post(client()));
}

TEST_F(RtspProcess, TunnelledRequestsEachPaddedArriveInOnePiece)
{
    // A client encodes each request on its own: one that ends in padding may be followed
    // at once by the next, and both are answered.
    ASSERT_TRUE(stream_tunnel_open(client(), nullptr));
    // The first request is 42, 43 or 44 bytes long, so its encoding ends in no padding, in two '='
    // or in one: all the endings base64 has.
    for (int pad = 0; pad < 3; ++pad) {
        std::string first = "OPTIONS rtsp://cam/" + std::string(static_cast<std::size_t>(pad), 'a') +
                            " RTSP/1.0\r\nCSeq: " + std::to_string(20 + pad) + "\r\n\r\n";
        std::string piece = b64(first) + b64(options(30 + pad));
        EXPECT_EQ(replies(feed(piece)), (Replies{{200, 20 + pad}, {200, 30 + pad}})) << piece;
    }
}

TEST_F(RtspProcess, TunnelPostBodyIsDecodedAtOnceAndThePostNotAnswered)
{
    std::string post = "POST /live1 HTTP/1.0\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                       "x-sessioncookie: abc\r\nContent-Length: 32767\r\n\r\n";
    // The announced 32767 bytes are far more than what arrives, so the body must be decoded as it
    // comes instead of being collected first. The switch from plain headers to base64 happens
    // within a single read.
    EXPECT_EQ(replies(feed(post + b64(options(13)))), (Replies{{200, 13}}));
    EXPECT_TRUE(stream_tunnel_is(client()));
}

TEST_F(RtspProcess, TunnelGetIsAnsweredOnce)
{
    std::string get = "GET /live1 HTTP/1.0\r\nx-sessioncookie: Xk3Pd0\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n";
    EXPECT_EQ(feed(get), "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                         "Cache-Control: no-store\r\nPragma: no-cache\r\n\r\n");
    EXPECT_STREQ(stream_tunnel_cookie(client()), "Xk3Pd0");
    // The same GET on a connection that is already a tunnel must add nothing to the output, where
    // a second HTTP head would land in the middle of the stream.
    EXPECT_EQ(feed(get), "");
}

TEST_F(RtspProcess, MulticastTransportMarksTheConnection)
{
    // The reply is ignored; what counts is that the Transport header alone changes the connection
    // type.
    feed("SETUP rtsp://cam/live1/trackID=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP;multicast;port=5000-5001\r\n\r\n");
    EXPECT_EQ(client()->eConnectionType, RTSP_CONNECTION_MULTICAST);
}

TEST_F(RtspProcess, ReplyWaitsBehindAnUnsentTail)
{
    // Fill the socket so that a part is under way, then answer a request: the reply
    // must follow the whole part, never land inside it.
    int small = 4096;
    // With a small send buffer and a peer that is not reading yet, 200000 bytes cannot leave in
    // one go, so a tail is still unsent when the request is processed.
    setsockopt(client()->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string part(200000, 'P');
    iovec iov{part.data(), part.size()};
    ASSERT_EQ(stream_client_send_frame(client(), &iov, 1), 0);
    peer_.put_request(options(21));
    ASSERT_EQ(Rtsp_Command_Process(client()), 0);
    std::string stream;
    // Reading makes room in the socket and the flush then sends more, so the two must alternate.
    // The part is made of 'P' only, so a blank line in the stream can come only from the reply.
    ASSERT_TRUE(wait_until([&] {
        stream += peer_.read_available(1);
        return stream_client_flush(client()) == 0 && stream.size() >= part.size() + 20 &&
               stream.find("\r\n\r\n") != std::string::npos;
    }));
    // The last flush may have sent bytes after the read in the same round; they are collected
    // before the stream is split at the part's size.
    stream += peer_.read_available();
    EXPECT_EQ(stream.substr(0, part.size()), part);
    EXPECT_EQ(replies(stream.substr(part.size())), (Replies{{200, 21}}));
}

// Basic authentication against the profile's credential check and the password file.
class RtspAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The password file is named by an absolute path but written below the temporary root, so
        // the variable must be set before a credential is checked. It belongs to the whole
        // process, hence the unset in TearDown.
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        std::strcpy(info_->passwordFile, "/var/auth/secret.passwd");
        // Each line holds a first field and, after a blank, the credential in the same base64 form
        // that a Basic header carries.
        write_file(root_.file("/var/auth/secret.passwd"), "1 YWRtaW46YWRtaW4=\n2 dmlld2VyOnZpZXc=\n");
        profile_.checkAuth = stream_config_check_auth;
    }
    void TearDown() override { unsetenv("CAMERA_ROOT"); }

    TempDir root_;
    std::unique_ptr<StreamInfo> info_ = std::make_unique<StreamInfo>();
    StreamProfile profile_{};
};

// A check takes place only if the connection has a profile and that profile asks for
// authentication; otherwise the request passes without a header. The row "Basic 1" sends the first
// field of a password line, which must not match as a credential.
TEST_F(RtspAuth, CredentialsAgainstProfiles)
{
    struct {
        const char *name;
        bool has_profile;
        int authentication;
        const char *authorization;
        int code;
    } cases[] = {
        {"right credential", true, 1, "Authorization: Basic YWRtaW46YWRtaW4=\r\n", 200},
        {"second user", true, 1, "Authorization: Basic dmlld2VyOnZpZXc=\r\n", 200},
        {"wrong credential", true, 1, "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401},
        {"missing credential", true, 1, "", 401},
        {"empty credential", true, 1, "Authorization: Basic \r\n", 401},
        {"digest answer", true, 1, "Authorization: Digest username=\"admin\", response=\"x\"\r\n", 401},
        {"code field is no credential", true, 1, "Authorization: Basic 1\r\n", 401},
        {"authentication off", true, 0, "", 200},
        {"no profile yet", false, 1, "", 200},
    };
    for (const auto &c : cases) {
        // A new peer per row matters here because a refused request leaves the connection in the
        // AUTH state.
        ClientPeer peer(info_.get());
        profile_.authentication = c.authentication;
        peer.client->profile = c.has_profile ? &profile_ : nullptr;
        peer.put_request(options(5, c.authorization));
        ASSERT_EQ(Rtsp_Command_Process(peer.client.get()), 0);
        std::string stream = peer.read_available();
        EXPECT_EQ(replies(stream), (Replies{{c.code, 5}})) << c.name << "\n" << stream;
        // The searched text includes the blank line, so the challenge must be the last header of
        // the reply.
        bool challenged = stream.find("WWW-Authenticate: Basic realm=\"/\"\r\n\r\n") != std::string::npos;
        // Compared as equal truth values, so the row fails both when a 401 lacks the challenge and
        // when a 200 carries one.
        EXPECT_EQ(challenged, c.code == 401) << c.name;
        EXPECT_EQ(peer.client->eRtspState == RTSP_STATE_AUTH, c.code == 401) << c.name;
    }
}

TEST_F(RtspAuth, ProfileWithoutCredentialCheckRefuses)
{
    ClientPeer peer(info_.get());
    profile_.authentication = 1;
    // A profile that demands a login but has no function to check it must refuse. The credential
    // is one that the table above accepts, so the 401 can come only from the missing check.
    profile_.checkAuth = nullptr;
    peer.client->profile = &profile_;
    peer.put_request(options(6, "Authorization: Basic YWRtaW46YWRtaW4=\r\n"));
    Rtsp_Command_Process(peer.client.get());
    EXPECT_EQ(replies(peer.read_available()), (Replies{{401, 6}}));
}

} // namespace
