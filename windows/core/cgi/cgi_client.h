// One HTTP GET to a CGI page of the camera's web server, answering a Digest challenge
// once. The answer is the whole text (status line, headers, body) or empty on any failure.
#pragma once

#include "cgi_http.h"

#include <functional>
#include <string>
#include <vector>

class CCgiClient {
public:
    using Resolver = std::function<std::vector<vexa::net::ResolvedAddress>(const char *host)>;

    static constexpr std::size_t kAnswerBufferBytes = 102400; // the answer keeps one byte for a NUL
    static constexpr int kConnectWaitMs = 3000;
    static constexpr int kSendWaitMs = 3000;
    static constexpr int kFirstByteWaitMs = 3000;
    static constexpr int kAnswerLimitMs = 10000;

    explicit CCgiClient(Resolver resolve = vexa::net::ResolveHost, std::size_t answerBufferBytes = kAnswerBufferBytes);

    // Blocking, on the caller's thread; several threads may call it at once.
    void Get(CgiRequest request, std::string &answer) const;

private:
    bool Exchange(const CgiRequest &request, const std::string &text, std::string &answer) const;

    Resolver resolve_;
    std::size_t answerBufferBytes_;
};

// The client nonce of every Digest answer of the SDK (a build setting).
extern const char *const kCgiClientNonce;
