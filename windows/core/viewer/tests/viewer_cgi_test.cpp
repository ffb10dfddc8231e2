// The control's CGI requests against a scripted loopback peer (real sockets): the request
// and Digest lines byte for byte, and the ways an answer ends.
#include "viewer_cgi.h"

#include "md5.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

namespace {

using testing_peer::md5_hex;
using testing_peer::Reply;
using testing_peer::ScriptedServer;

// Without the length header, only the closing of the connection tells the client where the body
// ends.
std::string ok_page(const std::string &body, bool with_length = true)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
           (with_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) + "\r\n" + body;
}

// The query is part of the path here: request line, Digest uri and hash must all carry the same
// string.
const std::string kPath = "/cgi?Action=GetMDRect&ChannelID=0";
const std::string kNonce = "c0ffee00c0ffee00c0ffee00c0ffee00";
// The HA1 is the MD5 of user, realm and password joined by colons, so its realm has to match the
// one the challenge names.
const std::string kHA1 = md5_hex("admin:camera:secret");
const std::string kMotionPage = ok_page("Rect1_left=160\nResWidth=320\nResHeight=240\n");

// The argument is pasted in directly after the nonce, so it brings its own leading comma; an empty
// one gives a challenge without qop.
std::string challenge(const std::string &qop)
{
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"camera\", nonce=\"" + kNonce + "\"" + qop +
           "\r\nContent-Length: 0\r\n\r\n";
}

// The argument is either empty or a complete header line with its line end; the final line break
// closes the header block.
std::string expected_request(const std::string &authorization)
{
    return "GET " + kPath +
           " HTTP/1.1\r\nHost:127.0.0.1\r\nAccept:*/*\r\nUser-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
           "Connection:Keep-Alive\r\nContent-Type: audio/basic\r\nContent-Length: 0\r\n" +
           authorization + "\r\n";
}

// A Digest server keeping the HA1 of admin: its challenge offers "auth,auth-int"; a right
// answer gets the motion page, any other a new challenge.
ScriptedServer::Script digest_peer()
{
    return [](int, const std::string &request) -> Reply {
        // The Digest answer for qop auth: the MD5 of HA1, nonce, count, client nonce, qop and the
        // MD5 of method and path. The count stays 00000001 because the nonce is used once.
        const std::string response =
            md5_hex(kHA1 + ":" + kNonce + ":00000001:" + kCgiClientNonce + ":auth:" + md5_hex("GET:" + kPath));
        // A first request carries no Authorization line, so the search fails and the challenge
        // goes out. The same script thus serves both steps.
        const bool good = request.find("response=\"" + response + "\"") != std::string::npos;
        return {good ? kMotionPage : challenge(", qop=\"auth,auth-int\"")};
    };
}

// The third parameter is passed on as it stands, so callers hand over an HA1 and not the plain
// password.
std::string get(const ScriptedServer &server, const std::string &password = kHA1)
{
    return viewer::cgi_get(viewer::cgi_request("127.0.0.1", server.port(), "admin", password, kPath));
}

TEST(ViewerCgi, SendsItsRequestAndAnswersDigestWithThePasswordAsHA1)
{
    ScriptedServer server(digest_peer());
    EXPECT_EQ(get(server), kMotionPage);
    const auto requests = server.requests();
    // One bare request and one authorised repeat; a further retry would fail here.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], expected_request(""));
    const std::string response =
        md5_hex(kHA1 + ":" + kNonce + ":00000001:" + kCgiClientNonce + ":auth:" + md5_hex("GET:" + kPath));
    // Compared as one string, so field order, quoting and the missing spaces after the commas
    // count too. Of the two qop values offered, the client must choose auth.
    EXPECT_EQ(requests[1], expected_request("Authorization: Digest username=\"admin\",realm=\"camera\",nonce=\"" +
                                            kNonce + "\",uri=\"" + kPath + "\",cnonce=\"" + kCgiClientNonce +
                                            "\",nc=00000001,response=\"" + response + "\",qop=\"auth\"\r\n"));
}

TEST(ViewerCgi, EndsEachAnswerTheWayItsServerEndsIt)
{
    // The inner lambda copies the reply, since the parameter is gone by the time the server runs
    // the script.
    auto fixed = [](Reply reply) { return [reply](int, const std::string &) { return reply; }; };
    // The 4095-byte limit counts the header as well as the body, as the expected value is cut from
    // the whole page.
    const std::string big = ok_page(std::string(6000, 'x'));
    // A client that searched the whole answer for 401 would take this page for a challenge.
    const std::string page_with_401 = ok_page("error 401 was seen\n");
    struct Case {
        const char *name;
        ScriptedServer::Script script;
        std::string expected;
        // Only the wrong-HA1 row overrides this; the other rows fail or succeed by the server's
        // behaviour alone.
        std::string password = kHA1;
    } const cases[] = {
        {"a keep-alive answer ends after its Content-Length body", fixed({kMotionPage, true}), kMotionPage},
        {"an answer without length ends when the server closes", fixed({ok_page("ResWidth=320\n", false)}),
         ok_page("ResWidth=320\n", false)},
        {"a silent server gives nothing", fixed({"", false, true}), ""},
        {"an answer over 4095 bytes is cut", fixed({big}), big.substr(0, 4095)},
        {"a 200 page that contains 401 is returned", fixed({page_with_401}), page_with_401},
        {"a challenge without qop gives nothing", fixed({challenge("")}), ""},
        {"a wrong HA1 gives nothing", digest_peer(), "", md5_hex("admin:camera:wrong")},
    };
    for (const auto &c : cases) {
        // A new peer for each row, so no connection or recorded request carries over.
        ScriptedServer server(c.script);
        EXPECT_EQ(get(server, c.password), c.expected) << c.name;
    }
}

} // namespace
