/*
 * Builds the request texts and picks the codec by plain text search, holding no state. The Digest
 * variant reuses the plain head, so both requests differ just in the Authorization line.
 */
#include "talk_request.h"

#include <string>

int talk_codec_from_answer(std::string_view answer)
{
    if (answer.find("Type=PCM") != std::string_view::npos)
        return 7; // L16
    if (answer.find("alaw") != std::string_view::npos)
        return 10; // G.711 A-law
    return 5;      // G.711 mu-law
}

std::string talk_post_head(std::string_view host)
{
    // At G.711's 8000 bytes per second the announced length lasts about 34 hours.
    return std::string("POST ") + kTalkPath + " HTTP/1.1\r\n" + "Host:" + std::string(host) + "\r\n" +
           "Accept:*/*\r\n"
           "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
           "Connection:Keep-Alive\r\n"
           "Content-Type: audio/basic\r\n"
           "Content-Length: 999999999\r\n"
           "\r\n";
}

std::string talk_post_head_with_digest(std::string_view host, const CgiRequest &credentials,
                                       std::string_view answer, unsigned long clientNonce)
{
    std::optional<DigestChallenge> challenge = cgi_read_challenge(answer);
    if (!challenge)
        return {};
    CgiRequest request = credentials;
    // The digest covers the URI, so it must equal the path in the request line, whatever URI the
    // caller's request held.
    request.uri = kTalkPath;
    std::string line = http_digest_authorization("POST", request, *challenge, std::to_string(clientNonce));
    return cgi_with_authorization(talk_post_head(host), line);
}
