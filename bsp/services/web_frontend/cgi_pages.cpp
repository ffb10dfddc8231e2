/*
 * Answers HTTP requests for the CGI pages once they have passed the configured authentication.
 * Answer is the entry point: it takes the target from the request line, lets Refusal decide
 * whether a 401 goes back, and only then picks the page. In Digest mode a refusal hands out a
 * fresh nonce that is remembered in the object, and later credentials count only if they name a
 * remembered one, so a client has to be refused once before it can log in. The mutex guards that
 * set of nonces. Users and configuration are read from their files on each use, so edits take
 * effect without a restart.
 */
#include "cgi_pages.h"

#include "camera_root.h"
#include "motion_pages.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <strings.h>

namespace {

constexpr std::string_view kRealm = "camera";

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gives 32 lower-case hex digits. The case matters, because digests are compared as text.
std::string md5_hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// The buffer limits bytes to 32; the result has twice as many characters.
std::string random_hex(std::size_t bytes)
{
    unsigned char random[32];
    RAND_bytes(random, static_cast<int>(bytes));
    std::string hex;
    char pair[3];
    for (std::size_t i = 0; i < bytes; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", random[i]);
        hex += pair;
    }
    return hex;
}

// user -> password from the password file.
std::map<std::string, std::string> read_users()
{
    std::map<std::string, std::string> users;
    std::istringstream lines(read_file(camera_path("/var/auth/secret.passwd")));
    std::string number, encoded;
    while (lines >> number >> encoded) {
        // Base64 decodes to three bytes per four characters, so a buffer as long as the input has
        // room enough.
        std::string decoded(encoded.size(), '\0');
        int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                                     reinterpret_cast<const unsigned char *>(encoded.data()),
                                     static_cast<int>(encoded.size()));
        if (length < 0)
            continue;
        decoded.resize(static_cast<std::size_t>(length));
        // The decoder counts padding as output: 8 characters ending in one '=' give 6 bytes, the
        // last a NUL. If only NULs are found, npos + 1 is 0 and the whole text is erased.
        decoded.erase(decoded.find_last_not_of('\0') + 1); // padding decodes to NULs
        // The first colon separates the two, so a password may contain colons but a user name may
        // not. A later line for the same user replaces the earlier one.
        std::size_t colon = decoded.find(':');
        if (colon != std::string::npos)
            users[decoded.substr(0, colon)] = decoded.substr(colon + 1);
    }
    return users;
}

// The value of a header (case-insensitive name), "" when absent.
std::string_view header_value(std::string_view head, std::string_view name)
{
    // The search starts after the first line feed, so the request line is never taken for a
    // header. The first header with the name wins.
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
        std::size_t next = head.find('\n', at + 1);
        std::string_view line = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next;
        // The size test comes first so that the index stays inside the line. The colon must follow
        // the name directly, which keeps a longer name with the same beginning from matching.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                value.remove_suffix(1);
            return value;
        }
    }
    return {};
}

// A Digest parameter, quoted or not.
std::string digest_parameter(std::string_view credentials, std::string_view key)
{
    std::size_t at = 0;
    while ((at = credentials.find(key, at)) != std::string_view::npos) {
        // Without the test of the character before it, "nonce" would be found inside "cnonce".
        bool starts = at == 0 || credentials[at - 1] == ' ' || credentials[at - 1] == ',';
        std::size_t after = at + key.size();
        if (starts && after < credentials.size() && credentials[after] == '=') {
            std::string_view rest = credentials.substr(after + 1);
            // For "abc" in quotes the closing quote is at 4, so 3 characters are taken from
            // position 1. Without a closing quote the rest of the text is taken.
            if (!rest.empty() && rest.front() == '"')
                return std::string(rest.substr(1, rest.find('"', 1) - 1));
            return std::string(rest.substr(0, rest.find(',')));
        }
        at = after;
    }
    return "";
}

// Each extra header must bring its own CRLF, because the empty line that ends the head is appended
// straight after them.
std::string answer(std::string_view status, std::string_view extra_headers, std::string_view body)
{
    std::string text = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n";
    return text + std::string(body);
}

// Returns the first match exactly as it stands in the target, with no percent decoding; an absent
// key and an empty value both give "".
std::string query_value(std::string_view target, std::string_view key)
{
    std::size_t query = target.find('?');
    if (query == std::string_view::npos)
        return "";
    std::string_view rest = target.substr(query + 1);
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find('&'));
        if (item.size() > key.size() && item.substr(0, key.size()) == key && item[key.size()] == '=')
            return std::string(item.substr(key.size() + 1));
        // The last item has no '&' behind it, so removing its size plus one would run past the
        // end.
        if (item.size() == rest.size())
            break;
        rest.remove_prefix(item.size() + 1);
    }
    return "";
}

} // namespace

bool web_is_cgi_target(std::string_view target)
{
    return target.substr(0, 9) == "/cgi-bin/" || target == "/cgi" || target.substr(0, 5) == "/cgi?";
}

// The group is a plain prefix of the line: "Audio" also selects "AudioOutput.A0.Codec.Type=alaw",
// and an empty group selects every line that has a '=' and is no comment.
std::string cgi_param_list(std::string_view config, std::string_view group)
{
    std::string page;
    std::istringstream lines{std::string(config)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos)
            continue;
        if (line.compare(0, group.size(), group) == 0)
            page += line + "\n";
    }
    return page;
}

std::string CgiPages::Challenge()
{
    std::string nonce = random_hex(16);
    std::lock_guard<std::mutex> hold(mutex_);
    // The nonce is stored before the challenge is returned, so the client's next request finds it
    // even when another thread handles it.
    nonces_.insert(nonce);
    return "WWW-Authenticate: Digest realm=\"" + std::string(kRealm) + "\", nonce=\"" + nonce + "\", qop=\"auth\"\r\n";
}

bool CgiPages::Authorised(std::string_view head)
{
    std::string_view credentials = header_value(head, "Authorization");
    auto users = read_users();
    if (auth_ == CgiAuth::Basic) {
        if (credentials.substr(0, 6) != "Basic ")
            return false;
        for (const auto &[user, password] : users) {
            std::string plain = user + ":" + password;
            // Four characters for each started group of three bytes, plus the NUL that the encoder
            // writes: "user:pass" has 9 bytes and needs 12 + 1. The returned length leaves out the
            // NUL.
            std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
            int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(encoded.data()),
                                         reinterpret_cast<const unsigned char *>(plain.data()),
                                         static_cast<int>(plain.size()));
            // The stored pair is encoded and compared with what was sent, so the client's text is
            // never decoded.
            if (credentials.substr(6) == std::string_view(encoded.data(), static_cast<std::size_t>(length)))
                return true;
        }
        return false;
    }
    if (credentials.substr(0, 7) != "Digest ")
        return false;
    credentials.remove_prefix(7);
    std::string user = digest_parameter(credentials, "username");
    std::string nonce = digest_parameter(credentials, "nonce");
    std::string qop = digest_parameter(credentials, "qop");
    auto found = users.find(user);
    if (found == users.end() || digest_parameter(credentials, "realm") != kRealm || qop != "auth")
        return false;
    {
        // The lock covers just the lookup; the hashing below runs without it.
        std::lock_guard<std::mutex> hold(mutex_);
        if (nonces_.count(nonce) == 0)
            return false;
    }
    // The answer covers the request line's own target, not only the uri it names.
    std::string_view request_line = head.substr(0, head.find('\r'));
    std::size_t first = request_line.find(' ');
    // The target lies between the first and the last blank: in "GET /cgi?a=1 HTTP/1.1" these are
    // at 3 and 12, which gives 8 characters from position 4.
    std::string_view target = request_line.substr(first + 1, request_line.rfind(' ') - first - 1);
    std::string uri = digest_parameter(credentials, "uri");
    if (uri != target)
        return false;
    // The client computes the same three hashes, so nonce, nc, cnonce and qop must go in exactly
    // as it sent them. The method comes from the request line, so a response made for GET does not
    // fit another method.
    std::string ha1 = md5_hex(user + ":" + std::string(kRealm) + ":" + found->second);
    std::string method(request_line.substr(0, first));
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string expected = md5_hex(ha1 + ":" + nonce + ":" + digest_parameter(credentials, "nc") + ":" +
                                   digest_parameter(credentials, "cnonce") + ":" + qop + ":" + ha2);
    return digest_parameter(credentials, "response") == expected;
}

std::string CgiPages::Refusal(std::string_view head)
{
    // With authentication off the first test decides, and the password file is not read.
    if (auth_ == CgiAuth::Off || Authorised(head))
        return "";
    std::string challenge = auth_ == CgiAuth::Basic ? "WWW-Authenticate: Basic realm=\"" + std::string(kRealm) + "\"\r\n"
                                                    : Challenge();
    return answer("401 Unauthorized", challenge, "401 Unauthorized\n");
}

std::string CgiPages::Answer(std::string_view head)
{
    std::string_view request_line = head.substr(0, head.find('\r'));
    std::size_t first = request_line.find(' ');
    std::size_t second = request_line.find(' ', first + 1);
    std::string_view target = request_line.substr(first + 1, second - first - 1);
    // The check runs before the path is looked at, so a client without valid credentials gets 401
    // for unknown pages too, not 404.
    if (std::string refusal = Refusal(head); !refusal.empty())
        return refusal;
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/cgi-bin/param.cgi" && query_value(target, "action") == "list") {
        std::string config = read_file(camera_path("/etc/device.conf"));
        return answer("200 OK", "", cgi_param_list(config, query_value(target, "group")));
    }
    // An empty result means the target is not a motion page and falls through to 404; a result
    // that is not ok means the page exists but refused the request.
    if (auto motion = motion_page(target))
        return motion->ok ? answer("200 OK", "", motion->body) : answer("400 Bad Request", "", "400 Bad Request\n");
    return answer("404 Not Found", "", "404 Not Found\n");
}
