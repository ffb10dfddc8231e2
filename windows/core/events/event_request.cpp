/*
 * Builds the listener's two GET texts and sorts the camera's answers by status code. A Challenge
 * answer is the input for the second, authorized GET.
 */
#include "event_request.h"

std::string event_get_head(std::string_view host)
{
    return std::string("GET ") + kEventPath + " HTTP/1.1\r\n" + "Host:" + std::string(host) + "\r\n" +
           "Accept:*/*\r\n"
           "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
           "Connection:Keep-Alive\r\n"
           "\r\n";
}

std::string event_get_head_with_digest(std::string_view host, const CgiRequest &credentials,
                                       std::string_view answer, std::string_view clientNonce)
{
    std::optional<DigestChallenge> challenge = cgi_read_challenge(answer);
    if (!challenge)
        return {};
    CgiRequest request = credentials;
    // The Digest response is computed over the URI, so it must be the same path as in the GET
    // line.
    request.uri = kEventPath;
    return cgi_with_authorization(event_get_head(host),
                                  http_digest_authorization("GET", request, *challenge, clientNonce));
}

EventAnswer event_answer_kind(std::string_view answer)
{
    // Text after the status line has no say: a 403 whose body mentions 200 is still Refused.
    switch (http_status_code(answer)) {
    case 401: return EventAnswer::Challenge;
    case 200: return EventAnswer::Listening;
    default: return EventAnswer::Refused;
    }
}
