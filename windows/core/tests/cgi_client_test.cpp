// The CGI client against a scripted loopback server (real sockets): plain answers, the
// Digest exchange checked by the server, and the ways an answer ends.
#include "cgi_client.h"
#include "md5.h"
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using testing_peer::md5_hex;
using testing_peer::Reply;
using testing_peer::ScriptedServer;

std::string ok_page(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string kPage = ok_page("AudioOutput.A0.Codec.Type=alaw\n");
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";

// The argument is the whole header value, scheme included, so the same helper makes Digest and
// Basic challenges.
std::string challenge(const std::string &parameters)
{
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + parameters + "\r\nContent-Length: 0\r\n\r\n";
}

// The value of `key="..."` in an Authorization line.
std::string field(const std::string &request, const std::string &key)
{
    // The first match wins. A search for nonce also matches inside cnonce, so the right value is
    // found only because the client writes nonce before cnonce.
    std::size_t at = request.find(key + "=\"");
    if (at == std::string::npos)
        return "";
    // Steps over the key, the equals sign and the opening quote, 5 characters for uri. Without a
    // closing quote, find gives npos and substr takes the rest of the request.
    at += key.size() + 2;
    return request.substr(at, request.find('"', at) - at);
}

// A server that checks Digest answers as RFC 2617 says, for user "admin" password "secret".
ScriptedServer::Script digest_server(const std::string &www_authenticate, const std::string &realm,
                                     const std::string &nonce)
{
    // Captures by value, because the script runs after this function has returned, when the
    // strings behind its reference parameters may be gone.
    return [=](int, const std::string &request) -> Reply {
        if (request.find("Authorization: Digest ") == std::string::npos)
            return {challenge(www_authenticate)};
        std::string ha1 = md5_hex("admin:" + realm + ":secret");
        std::string ha2 = md5_hex("GET:" + field(request, "uri"));
        // Takes uri, cnonce and qop from the client's own line but realm and nonce from the
        // server's side, so an answer made for another realm or nonce does not match.
        std::string expected = md5_hex(ha1 + ":" + nonce + ":00000001:" + field(request, "cnonce") + ":" +
                                       field(request, "qop") + ":" + ha2);
        // The count nc is sent without quotes, so field cannot read it and it is looked for as
        // plain text. An answer that fails gets the same challenge again.
        bool good = field(request, "username") == "admin" && field(request, "realm") == realm &&
                    field(request, "nonce") == nonce && field(request, "response") == expected &&
                    request.find(",nc=00000001,") != std::string::npos;
        return {good ? kPage : challenge(www_authenticate)};
    };
}

const std::string kNonce = "0123456789abcdef0123456789abcdef";
// Built from kNonce, which must stay above it: these constants are initialised in the order they
// are defined.
const std::string kDigestChallenge = "Digest realm=\"camera\", nonce=\"" + kNonce + "\", qop=\"auth\"";

struct CgiCase {
    const char *name;
    ScriptedServer::Script script;
    std::string password = "secret";
    // When 1, password holds the hex MD5 of user:realm:password in place of the password itself.
    int password_is_ha1 = 0;
    std::string expected; // the whole answer, or empty
    // Requests the server must have seen: 1 when the client stops at the first reply, 2 when it
    // answers a challenge. Where expected is empty, this tells a challenge the client declined
    // from an answer the server rejected.
    std::size_t connections;
};

// Must be longer than the answer buffer for the last case to cut anything; the client keeps
// kAnswerBufferBytes - 1 bytes, header included.
const std::string kBigBody(200000, 'x');

std::vector<CgiCase> cgi_cases()
{
    auto fixed = [](Reply reply) { return [reply](int, const std::string &) { return reply; }; };
    // The two sides of the limit: a nonce of 255 characters is answered with a second request, one
    // of 256 ends the exchange after the first.
    std::string long_nonce(255, 'n'), too_long_nonce(256, 'n');
    return {
        {"a 200 answer is returned whole", fixed({kPage}), "secret", 0, kPage, 1},
        {"a 404 answer is returned as it came", fixed({kNotFound}), "secret", 0, kNotFound, 1},
        {"a 200 page that contains 401 is no challenge", fixed({ok_page("error 401 seen")}), "secret", 0,
         ok_page("error 401 seen"), 1},
        {"a Digest challenge is answered", digest_server(kDigestChallenge, "camera", kNonce), "secret", 0, kPage, 2},
        {"a given HA1 is used unchanged", digest_server(kDigestChallenge, "camera", kNonce),
         md5_hex("admin:camera:secret"), 1, kPage, 2},
        {"a qop list offering auth is answered with auth",
         digest_server("Digest realm=\"camera\", nonce=\"" + kNonce + "\", qop=\"auth,auth-int\"", "camera", kNonce),
         "secret", 0, kPage, 2},
        {"a 255-character nonce is answered",
         digest_server("Digest realm=\"camera\", nonce=\"" + long_nonce + "\", qop=\"auth\"", "camera", long_nonce),
         "secret", 0, kPage, 2},
        {"a longer nonce is refused",
         digest_server("Digest realm=\"camera\", nonce=\"" + too_long_nonce + "\", qop=\"auth\"", "camera",
                       too_long_nonce),
         "secret", 0, "", 1},
        {"a qop list without auth gives nothing",
         digest_server("Digest realm=\"camera\", nonce=\"" + kNonce + "\", qop=\"auth-int\"", "camera", kNonce),
         "secret", 0, "", 1},
        {"a challenge without qop gives nothing",
         digest_server("Digest realm=\"camera\", nonce=\"" + kNonce + "\"", "camera", kNonce), "secret", 0, "", 1},
        {"a Basic challenge gives nothing", fixed({challenge("Basic realm=\"camera\"")}), "secret", 0, "", 1},
        {"a wrong password gives nothing", digest_server(kDigestChallenge, "camera", kNonce), "wrong", 0, "", 2},
        {"a server that keeps the connection gives the complete answer", fixed({kPage, true}), "secret", 0, kPage, 1},
        {"a silent server gives nothing", fixed({"", false, true}), "secret", 0, "", 1},
        {"an answer is cut to the buffer", fixed({ok_page(kBigBody)}), "secret", 0,
         ok_page(kBigBody).substr(0, CCgiClient::kAnswerBufferBytes - 1), 1},
    };
}

TEST(CgiClient, AnswersFromALoopbackServer)
{
    for (const CgiCase &c : cgi_cases()) {
        ScriptedServer server(c.script);
        CgiRequest request{"127.0.0.1", server.port(), "admin", c.password, "/cgi-bin/param.cgi?action=list&group=A",
                           c.password_is_ha1};
        // Filled first, so that the cases expecting an empty answer show that Get clears what was
        // there.
        std::string answer = "stale";
        CCgiClient().Get(request, answer);
        EXPECT_EQ(answer, c.expected) << c.name;
        EXPECT_EQ(server.requests().size(), c.connections) << c.name;
    }
}

TEST(CgiClient, RequestTextsAreExact)
{
    ScriptedServer server(digest_server(kDigestChallenge, "camera", kNonce));
    CgiRequest request{"127.0.0.1", server.port(), "admin", "secret", "/cgi-bin/param.cgi?action=list", 0};
    std::string answer;
    CCgiClient().Get(request, answer);
    ASSERT_EQ(answer, kPage);
    std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string plain = "GET /cgi-bin/param.cgi?action=list HTTP/1.1\r\n"
                              "Host:127.0.0.1\r\n"
                              "Accept:*/*\r\n"
                              "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                              "Connection:Keep-Alive\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(requests[0], plain);
    std::string ha1 = md5_hex("admin:camera:secret");
    std::string ha2 = md5_hex("GET:/cgi-bin/param.cgi?action=list");
    // The test can work out the hash in advance because the client's cnonce is the constant
    // kCgiClientNonce and its count is 00000001.
    std::string response = md5_hex(ha1 + ":" + kNonce + ":00000001:" + kCgiClientNonce + ":auth:" + ha2);
    // The plain request ends with two line breaks. Cutting its last 2 bytes removes the blank
    // line, so Authorization follows Content-Length as one more header and the blank line comes
    // after it.
    EXPECT_EQ(requests[1], plain.substr(0, plain.size() - 2) +
                               "Authorization: Digest username=\"admin\",realm=\"camera\",nonce=\"" + kNonce +
                               "\",uri=\"/cgi-bin/param.cgi?action=list\",cnonce=\"" + kCgiClientNonce +
                               "\",nc=00000001,response=\"" + response + "\",qop=\"auth\"\r\n\r\n");
}

TEST(CgiClient, ConnectsToTheLastIpv4EntryOfTheResolution)
{
    ScriptedServer server([](int, const std::string &) { return Reply{kPage}; });
    using vexa::net::ResolvedAddress;
    // The first octet sits in the top byte: 0x7f is 127 and 0x63 is 99. Nothing may listen on
    // kNobody at the server's port, or the second case would get an answer.
    constexpr std::uint32_t kLoopback = 0x7f000001, kNobody = 0x7f000063; // 127.0.0.1, 127.0.0.99
    struct {
        const char *name;
        std::vector<ResolvedAddress> entries;
        std::string expected;
    } cases[] = {
        {"last IPv4 is the server", {{true, kNobody}, {false, 0}, {true, kLoopback}, {false, 0}}, kPage},
        {"last IPv4 is nobody", {{true, kLoopback}, {true, kNobody}}, ""},
        {"no IPv4 entry", {{false, 0}}, ""},
    };
    // In the first case the server's entry follows another IPv4 one and is still chosen with a
    // non-IPv4 entry after it. In the second it comes first and the answer is empty, so the client
    // does not fall back to an earlier entry.
    for (const auto &c : cases) {
        std::string asked;
        // Replaces the name lookup, so the test needs no DNS, and records the host to show that it
        // arrives unchanged. The captured references stay valid because asked and c outlive the
        // client.
        CCgiClient client([&](const char *host) {
            asked = host;
            return c.entries;
        });
        std::string answer;
        client.Get(CgiRequest{"camera.example", server.port(), "admin", "secret", "/cgi", 0}, answer);
        EXPECT_EQ(answer, c.expected) << c.name;
        EXPECT_EQ(asked, "camera.example") << c.name;
    }
}

} // namespace
