/*
 * Builds request texts and picks apart answers without touching a socket. A GET text goes out
 * first; if the answer is a 401, its challenge is read, turned into an Authorization line and
 * spliced into that same text. The receiving side calls http_answer_complete on the growing buffer
 * to know when to stop. Host and path are cut to their limits wherever they are used, so the
 * request line and the digest agree.
 */
#include "cgi_http.h"

#include "md5.h"

#include <cctype>
#include <cstdio>

namespace {

// The 33 bytes are 32 hex digits and the NUL that ends the conversion to a string.
std::string hex_digest(std::string_view text)
{
    char digest[33];
    CMD5Func().HexDigest(digest, text.data(), text.size());
    return digest;
}

std::string cut(const std::string &text, std::size_t max) { return text.substr(0, max); }

// The text between the first two double quotes after the first `key` in `answer`.
std::optional<std::string_view> quoted_value(std::string_view answer, std::string_view key)
{
    // The search covers the whole text, not one header line, and is case-sensitive. The returned
    // view points into the answer and is valid no longer than it.
    std::size_t at = answer.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::size_t open = answer.find('"', at + key.size());
    if (open == std::string_view::npos)
        return std::nullopt;
    std::size_t close = answer.find('"', open + 1);
    if (close == std::string_view::npos || close - open - 1 > kChallengeValueMax)
        return std::nullopt;
    return answer.substr(open + 1, close - open - 1);
}

// Items are compared whole, so "auth-int" does not count as "auth". For "auth-int, auth" the first
// item fails, nine characters go with its comma, and " auth" matches once its space is trimmed.
bool offers_auth(std::string_view qop_list)
{
    while (!qop_list.empty()) {
        std::size_t comma = qop_list.find(',');
        std::string_view item = qop_list.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "auth")
            return true;
        if (comma == std::string_view::npos)
            break;
        qop_list.remove_prefix(comma + 1);
    }
    return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

std::string cgi_build_get_request(const CgiRequest &request)
{
    return "GET " + cut(request.uri, kCgiUriMax) + " HTTP/1.1\r\n" +
           "Host:" + cut(request.host, kCgiHostMax) + "\r\n" +
           "Accept:*/*\r\n"
           "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
           "Connection:Keep-Alive\r\n"
           "Content-Type: " + request.content_type + "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

std::optional<DigestChallenge> cgi_read_challenge(std::string_view answer)
{
    auto qop = quoted_value(answer, "qop=");
    auto realm = quoted_value(answer, "realm=");
    auto nonce = quoted_value(answer, "nonce=");
    if (!qop || !realm || !nonce || !offers_auth(*qop))
        return std::nullopt;
    // The values are copied, so the challenge may outlive the answer text.
    return DigestChallenge{std::string(*realm), std::string(*nonce), "auth"};
}

std::string cgi_digest_authorization(const CgiRequest &request, const DigestChallenge &challenge,
                                     std::string_view client_nonce)
{
    return http_digest_authorization("GET", request, challenge, client_nonce);
}

std::string http_digest_authorization(std::string_view method, const CgiRequest &request,
                                      const DigestChallenge &challenge, std::string_view client_nonce)
{
    static constexpr std::string_view kNonceCount = "00000001";
    // The digest must cover the very path sent in the request line, so it gets the same cut as in
    // cgi_build_get_request.
    std::string uri = cut(request.uri, kCgiUriMax);
    // With passwordIsHA1 set, the stored value already includes user, realm and password, so it
    // fits just the realm it was computed for.
    std::string ha1 = request.passwordIsHA1 ? request.password
                                            : hex_digest(request.user + ":" + challenge.realm + ":" + request.password);
    std::string ha2 = hex_digest(std::string(method) + ":" + uri);
    // The order of the parts is fixed by the Digest scheme, and the nonce count, client nonce and
    // qop hashed here must equal those written in the line below, or the server computes another
    // response.
    std::string response = hex_digest(ha1 + ":" + challenge.nonce + ":" + std::string(kNonceCount) + ":" +
                                      std::string(client_nonce) + ":" + challenge.qop + ":" + ha2);
    return "Authorization: Digest username=\"" + request.user + "\",realm=\"" + challenge.realm + "\",nonce=\"" +
           challenge.nonce + "\",uri=\"" + uri + "\",cnonce=\"" + std::string(client_nonce) +
           "\",nc=" + std::string(kNonceCount) + ",response=\"" + response + "\",qop=\"" + challenge.qop + "\"";
}

std::string cgi_with_authorization(std::string_view request, std::string_view authorization)
{
    // The request ends with a line end and a blank line. Dropping the last two characters removes
    // the blank line, and the append below puts it back after the new header.
    std::string text(request.substr(0, request.size() >= 2 ? request.size() - 2 : 0));
    text.append(authorization);
    text.append("\r\n\r\n");
    return text;
}

int http_status_code(std::string_view answer)
{
    // The size test keeps the reads up to index 11 in bounds. In "HTTP/1.1 401 Unauthorized" the
    // digits sit at 9 to 11 and code grows 4, 40, 401.
    if (answer.substr(0, 7) != "HTTP/1." || answer.size() < 12 || answer[8] != ' ')
        return -1;
    int code = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(answer[i])))
            return -1;
        code = code * 10 + (answer[i] - '0');
    }
    // A fourth digit or other trailing character makes the status unreadable rather than cut to
    // three digits.
    if (answer.size() > 12 && answer[12] != ' ' && answer[12] != '\r')
        return -1;
    return code;
}

bool http_answer_complete(std::string_view received)
{
    std::size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos)
        return false;
    // Keeping the last header's line end means each header line is closed by one, so the search
    // for line_end below succeeds.
    std::string_view head = received.substr(0, head_end + 2);
    // The first line end closes the status line, so the loop starts at the first header.
    std::size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos && line_start + 2 < head.size()) {
        line_start += 2;
        std::size_t line_end = head.find("\r\n", line_start);
        std::string_view line = head.substr(line_start, line_end - line_start);
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), "Content-Length")) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            std::uint64_t length = 0;
            std::size_t digits = 0;
            // Twelve digits at most keep the length far below the 64-bit limit.
            while (digits < value.size() && digits < 12 && std::isdigit(static_cast<unsigned char>(value[digits])))
                length = length * 10 + static_cast<std::uint64_t>(value[digits++] - '0');
            if (digits == 0)
                return false; // unreadable length: read until the server closes
            // The body starts four bytes after head_end: with head_end at 100 and a length of 20,
            // the answer is complete from 124 bytes on.
            return received.size() - (head_end + 4) >= length;
        }
        line_start = line_end;
    }
    return false;
}
