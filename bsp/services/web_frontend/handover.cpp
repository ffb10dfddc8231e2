/*
 * Sorts an HTTP request head into a kind, writes the matching datagram text and sends that text
 * together with the connection's descriptor over a Unix socket. Parsing comes first, because the
 * tunnel texts are built from the target and cookie it stores and rely on the length and character
 * checks made there. The text builders cut what is too long from the front parts, so that the end,
 * where the reader starts, stays complete. No state is kept between calls.
 */
#include "handover.h"

#include "cgi_pages.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPayloadMax = 1024;
constexpr std::size_t kCookieMax = 255;
constexpr std::string_view kPushPrefix = "HTTP_CONNECT";
// The length is given because the text begins with a NUL; without it the view would be empty.
constexpr std::string_view kPushSuffix{"\0HTTP", 5};

bool base64_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

} // namespace

WebRequest web_parse_request(std::string_view head)
{
    WebRequest request;
    std::size_t eol = head.find('\n');
    std::string_view line = trim(head.substr(0, eol));
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // A request line needs two blanks; otherwise the result keeps its default kind, Other, and
    // empty fields.
    if (second == std::string_view::npos)
        return request;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, second - first - 1));
    if (request.target.empty() || request.target[0] != '/')
        return request;
    bool cookie_ok = true;
    for (std::size_t at = eol; at != std::string_view::npos && at + 1 < head.size();) {
        std::size_t next = head.find('\n', at + 1);
        std::string_view header = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        at = next;
        std::size_t colon = header.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim(header.substr(0, colon));
        if (name.size() == 15 && strncasecmp(name.data(), "x-sessioncookie", 15) == 0) {
            std::string_view value = trim(header.substr(colon + 1));
            // If the header occurs more than once, the last one sets both the cookie and the
            // verdict.
            cookie_ok = !value.empty() && value.size() <= kCookieMax && std::all_of(value.begin(), value.end(), base64_char);
            request.cookie = std::string(value);
        }
    }
    bool get = request.method == "GET";
    bool post = request.method == "POST";
    // An empty cookie header also lands here through cookie_ok, so it becomes Other and not an
    // ordinary GET. A POST without the header matches neither branch and stays Other.
    if (!request.cookie.empty() || !cookie_ok)
        request.kind = !cookie_ok ? WebRequestKind::Other
                       : get      ? WebRequestKind::TunnelGet
                       : post     ? WebRequestKind::TunnelPost
                                  : WebRequestKind::Other;
    else if (get)
        request.kind = web_is_cgi_target(request.target) ? WebRequestKind::Cgi : WebRequestKind::Push;
    return request;
}

std::string web_push_payload(std::string_view head)
{
    // 1024 - 12 - 5 leaves 1007 bytes for the head; a longer one is cut so that the suffix still
    // fits.
    std::size_t room = kPayloadMax - kPushPrefix.size() - kPushSuffix.size();
    std::string payload(kPushPrefix);
    payload.append(head.substr(0, room));
    payload.append(kPushSuffix);
    return payload;
}

std::string web_tunnel_get_payload(const WebRequest &request)
{
    std::string payload = request.target.substr(0, 512) + " http_x_sessioncookie=" + request.cookie + "&method=GET";
    // For parsed requests the cut changes nothing: 512 + 22 + 255 + 11 is 800 bytes.
    return payload.substr(0, kPayloadMax);
}

std::string web_tunnel_post_payload(const WebRequest &request, std::string_view body)
{
    std::string tail = "&http_x_sessioncookie=" + request.cookie + (body.empty() ? "&body=0;" : "&body=1;");
    std::string path = request.target.substr(0, 256);
    // This must not fall below zero, which the cookie limit ensures: with a path of 256 and a tail
    // of 22 + 255 + 8 = 285 bytes, 482 remain, of which 480 are used as whole groups.
    std::size_t room = kPayloadMax - path.size() - 1 - tail.size();
    body = body.substr(0, web_base64_prefix(body.substr(0, room)));
    return path + " " + std::string(body) + tail;
}

std::size_t web_base64_prefix(std::string_view bytes)
{
    std::size_t n = 0;
    while (n < bytes.size() && base64_char(bytes[n]))
        ++n;
    // Six valid characters give 4, so the reader never gets a broken group.
    return n - n % 4;
}

int web_hand_over(const std::string &path, int fd, std::string_view payload)
{
    sockaddr_un address{};
    // The path must be shorter than sun_path so that the zeroed address keeps a final NUL.
    if (path.empty() || path.size() >= sizeof address.sun_path || payload.empty() || payload.size() > kPayloadMax) {
        errno = EINVAL;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    // The buffer is accessed as a cmsghdr, so a plain char array needs that type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{const_cast<char *>(payload.data()), payload.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    // The receiver gets its own duplicate of the descriptor; the caller's fd stays open and
    // remains the caller's to close.
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent = sendmsg(sock, &message, MSG_NOSIGNAL);
    // close may change errno, and the caller is to see the error from sendmsg.
    int saved = errno;
    close(sock);
    errno = saved;
    return sent == static_cast<ssize_t>(payload.size()) ? 0 : -1;
}
