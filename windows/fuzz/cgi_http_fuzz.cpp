// libFuzzer target: the readers of an answer from the camera's web server (status line,
// answer end, Digest challenge) and the Digest line built from what they read.
#include "cgi_http.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view answer(reinterpret_cast<const char *>(data), size);
    http_status_code(answer);
    http_answer_complete(answer);
    if (auto challenge = cgi_read_challenge(answer)) {
        if (challenge->realm.size() > kChallengeValueMax || challenge->nonce.size() > kChallengeValueMax ||
            challenge->qop != "auth")
            __builtin_trap();
        CgiRequest request{"127.0.0.1", 80, "admin", "secret", "/cgi-bin/param.cgi", 0};
        cgi_with_authorization(cgi_build_get_request(request),
                               cgi_digest_authorization(request, *challenge, "0123456789abcdef0123456789abcdef"));
    }
    return 0;
}
