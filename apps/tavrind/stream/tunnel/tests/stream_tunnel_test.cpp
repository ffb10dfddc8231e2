// The tunnel record of a client: its POST half and the request text it brings, the
// base64 decoding of that text and where a decoded request ends.
#include "client_peer.h"
#include "stream_tunnel.h"

#include "base64.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The buffer has room for a last partial group and a terminator: 31 bytes of text get 48
// characters, of which the encoding uses 44. The zero fill lets strlen find the end.
std::string b64(std::string_view text)
{
    std::string out(text.size() / 3 * 4 + 8, '\0');
    b64_encode(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int>(text.size()), out.data(),
               static_cast<int>(out.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The other end of a POST half: the test writes the client's requests into it.
struct PostPeer {
    int half = -1, peer = -1;
    PostPeer()
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        half = fds[0];
        peer = fds[1];
    }
    ~PostPeer() { close(peer); } // the half belongs to the record it is given to
    // This recv blocks: it returns only once the other end is closed or has sent a byte, so call
    // it when the half should already be gone.
    bool sees_eof() const
    {
        char c;
        return recv(peer, &c, 1, 0) == 0;
    }
};

TEST(StreamTunnel, AClientWithoutARecordIsNoTunnel)
{
    ClientPeer get;
    EXPECT_FALSE(stream_tunnel_is(get.client.get()));
    EXPECT_FALSE(stream_tunnel_has_post(get.client.get()));
    EXPECT_FALSE(stream_tunnel_request_pending(get.client.get()));
    EXPECT_EQ(stream_tunnel_post_fd(get.client.get()), -1);
    EXPECT_STREQ(stream_tunnel_cookie(get.client.get()), "");
    // Without a record there is no descriptor to read, so this returns false at once.
    EXPECT_FALSE(stream_tunnel_wait_request(get.client.get()));
}

TEST(StreamTunnel, ALaterPostReplacesTheEarlierAndTheRecordClosesTheLast)
{
    // Declared outside the inner block so that both peers outlive the client and can still observe
    // its record closing the second half.
    PostPeer first, second;
    {
        ClientPeer get;
        ClientNode *client = get.client.get();
        ASSERT_TRUE(stream_tunnel_open(client, "Ab3+"));
        EXPECT_STREQ(stream_tunnel_cookie(client), "Ab3+");
        EXPECT_FALSE(stream_tunnel_has_post(client));

        stream_tunnel_attach_post(client, first.half, "T1BUSU9OUw==");
        EXPECT_EQ(stream_tunnel_post_fd(client), first.half);
        EXPECT_TRUE(stream_tunnel_request_pending(client)) << "the text given with the POST half waits";
        EXPECT_STREQ(client->request, "T1BUSU9OUw==");
        // Clears the flag left by the first POST; otherwise the last check in this block could not
        // show that an empty text sets nothing.
        stream_tunnel_request_done(client);

        stream_tunnel_attach_post(client, second.half, "");
        EXPECT_TRUE(first.sees_eof()) << "the earlier POST half is closed";
        EXPECT_EQ(stream_tunnel_post_fd(client), second.half);
        EXPECT_FALSE(stream_tunnel_request_pending(client)) << "a POST half without text brings no request";
    }
    EXPECT_TRUE(second.sees_eof()) << "the record closes its POST half with it";
}

TEST(StreamTunnel, PostHalfTextIsReadAsBase64AndItsCloseSeen)
{
    PostPeer post;
    ClientPeer get;
    ClientNode *client = get.client.get();
    ASSERT_TRUE(stream_tunnel_open(client, "c1"));
    stream_tunnel_attach_post(client, post.half, "");

    // Reset first, so that the EAGAIN checked below must come from this read.
    errno = 0;
    EXPECT_LT(stream_tunnel_read_post(client), 0) << "nothing there: no waiting";
    EXPECT_EQ(errno, EAGAIN);
    // The text is "PLAY" in base64; the read hands it over still encoded, since decoding is a
    // separate step.
    ASSERT_EQ(send(post.peer, "UExBWQ==", 8, 0), 8);
    EXPECT_EQ(stream_tunnel_read_post(client), 8);
    EXPECT_STREQ(client->request, "UExBWQ==");
    EXPECT_TRUE(stream_tunnel_text_is_post(client));
    // No request was pending, so clearing the base64 flag alone is enough for the text to stop
    // counting as POST text.
    stream_tunnel_text_done(client);
    EXPECT_FALSE(stream_tunnel_text_is_post(client));

    // Text that arrives before the profile could answer is kept as the waiting request.
    ASSERT_EQ(send(post.peer, "REVTQw==", 8, 0), 8);
    // Nothing is pending at this point, so the call has to fetch the text from the socket itself.
    EXPECT_TRUE(stream_tunnel_wait_request(client));
    EXPECT_STREQ(client->request, "REVTQw==");
    EXPECT_TRUE(stream_tunnel_request_pending(client));

    // Shutting down leaves the descriptor with the record, so the next read gets 0 and not EBADF.
    stream_tunnel_shutdown_post(client);
    EXPECT_EQ(stream_tunnel_read_post(client), 0) << "a POST half that ended reads as closed";
}

TEST(StreamTunnel, Base64TextDecodesWhereverItsPiecesAreCut)
{
    // 31 bytes leave one over after ten groups of three, so this encoding ends in "==" and puts
    // padding in the middle of the joined text.
    const std::string first = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";                  // padded
    const std::string second = "DESCRIBE rtsp://cam/live1 RTSP/1.0\r\nCSeq: 2\r\n\r\n"; // padded
    // The line break between the two encodings is outside the alphabet and must vanish without
    // disturbing the grouping.
    const std::string text = b64(first) + "\r\n" + b64(second);
    ASSERT_NE(b64(first).find('='), std::string::npos);
    // Both ends are included, so an empty first piece and an empty second piece are tried too.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        std::string rest, out;
        stream_tunnel_decode(rest, std::string_view(text).substr(0, cut), out);
        // The same `rest` goes into both calls; it carries the one to three characters of a group
        // that the cut splits.
        stream_tunnel_decode(rest, std::string_view(text).substr(cut), out);
        EXPECT_EQ(out, first + second) << "cut at " << cut;
        EXPECT_EQ(rest, "") << "cut at " << cut;
    }
    // "T1BU" is a full group and gives "OPT" at once, while the three characters after it give no
    // output.
    std::string rest, out;
    stream_tunnel_decode(rest, "T1BU", out);
    stream_tunnel_decode(rest, "SU9", out);
    EXPECT_EQ(out, "OPT");
    EXPECT_EQ(rest, "SU9") << "an incomplete group waits for the next piece";
}

TEST(TunnelRequestEnd, ABodyIsWaitedForWhateverLengthItClaims)
{
    // Ends after its last header line, without the blank line, so that each case can add headers
    // or leave the head open.
    const std::string head = "DESCRIBE rtsp://cam/file/mnt/a.mp4 RTSP/1.0\r\nCSeq: 1\r\n";
    // The ends count from head.size(): a blank line adds 2; "Content-Length: 3" adds 17
    // characters, the two line ends after it 4 and the body "abc" 3, together 24, so "NEXT" is
    // left for the following request. strtoul turns both -1 and a number too large for it into the
    // largest unsigned long, so those cases end up like the largest length and stay incomplete.
    struct {
        const char *name;
        std::string text;
        std::size_t end;
    } cases[] = {
        {"no body", head + "\r\nOPTIONS", head.size() + 2},
        {"its body there", head + "Content-Length: 3\r\n\r\nabcNEXT", head.size() + 24},
        {"its body still coming", head + "Content-Length: 30\r\n\r\nabc", std::string::npos},
        {"the largest length", head + "Content-Length: 18446744073709551615\r\n\r\nabc", std::string::npos},
        {"a length past the largest", head + "Content-Length: 99999999999999999999999\r\n\r\n", std::string::npos},
        {"a negative length", head + "Content-Length: -1\r\n\r\nabc", std::string::npos},
        {"no end of the head", head, std::string::npos},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_tunnel_request_end(c.text), c.end) << c.name;
}

} // namespace
