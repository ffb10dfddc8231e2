// The texts of the CGI client: the GET request, the Digest answer to a challenge, and
// the readers of an HTTP answer. Pure functions, so tables and a fuzzer can drive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "socket.h"

struct CgiRequest {
    std::string host;      // camera address; used cut to 63 characters
    int port = 0;          // web port
    std::string user;
    std::string password;  // or the Digest HA1 itself when passwordIsHA1 is set
    std::string uri;       // path and query; used cut to 1023 characters
    int passwordIsHA1 = 0;
    std::string content_type = "text/plain"; // the request's Content-Type line (it has no body)
};

inline constexpr std::size_t kCgiHostMax = 63;
inline constexpr std::size_t kCgiUriMax = 1023;
inline constexpr std::size_t kChallengeValueMax = 255;

// The request text, ending with its blank line.
std::string cgi_build_get_request(const CgiRequest &request);

struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string qop; // "auth": the one protection this client answers
};

// Reads qop, realm and nonce from a 401 answer: for each key its first occurrence, then
// the text between the next two double quotes. Nothing when a key or quote is missing,
// a value is longer than 255 characters, or the qop list does not offer "auth".
std::optional<DigestChallenge> cgi_read_challenge(std::string_view answer);

// The "Authorization: Digest ..." line (without its line end) for `request`.
// `method` is the request's method ("GET" for the CGI client).
std::string http_digest_authorization(std::string_view method, const CgiRequest &request,
                                      const DigestChallenge &challenge, std::string_view client_nonce);
std::string cgi_digest_authorization(const CgiRequest &request, const DigestChallenge &challenge,
                                     std::string_view client_nonce);

// The request with the authorization line in place of its final line end.
std::string cgi_with_authorization(std::string_view request, std::string_view authorization);

// The status code of the answer's status line ("HTTP/1.x NNN ..."), or -1.
int http_status_code(std::string_view answer);

// True once `received` holds the whole head and as many body bytes as its
// Content-Length says; an answer without Content-Length ends when the server closes.
bool http_answer_complete(std::string_view received);
