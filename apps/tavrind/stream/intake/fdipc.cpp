/*
 * Receives client connections from the web front end over a Unix datagram socket: one datagram
 * carries a request's text and, as SCM_RIGHTS data, the client's descriptor. After
 * fdipc_server_init has bound the socket, each fdipc_recv_request takes one datagram through
 * fdipc_recv and lets fdipc_parse_payload sort it by its last bytes into a plain HTTP connection,
 * a tunnel GET or a tunnel POST. FdipcServer::fd above 0 marks the socket as open for all of them.
 * The descriptor in a filled request belongs to the caller.
 */
#include "fdipc.h"

#include "camera_log.h"
#include "socket_file.h"
#include "unique_fd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::string_view kCookieItem = "http_x_sessioncookie=";

// Longer text is cut silently to size - 1 bytes and always terminated. size must be at least 1,
// since 0 would wrap around.
void copy_text(char *dest, std::size_t size, std::string_view text)
{
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// The text from `start` up to the next '&' (or the end).
std::string_view item_value(std::string_view payload, std::size_t start)
{
    // start may equal the payload's length, which gives an empty value; beyond that substr throws.
    std::string_view rest = payload.substr(start);
    return rest.substr(0, rest.find('&'));
}

} // namespace

int fdipc_server_init(FdipcServer *server, const char *path)
{
    if (server == nullptr || path == nullptr || *path == '\0')
        return 0;
    std::snprintf(server->path, sizeof server->path, "%s", path);
    // An open server is left as it is and counts as success, so a repeated call does not bind
    // again.
    if (server->fd > 0)
        return 1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path)
        return 0;
    std::memcpy(address.sun_path, path, std::strlen(path));
    // Must come before bind, which fails while a file of that name exists, even one left by a
    // process that is gone.
    if (!socket_file_remove_stale(path, SOCK_DGRAM)) {
        VLOG_RAW(kLogAlways, "create fdipc server fail: %s is served by another process\n", path);
        return 0;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
        VLOG_RAW(kLogAlways, "fdipc_server_socket new err fd:%d %s,%d \n", fd.get(), std::strerror(errno), __LINE__);
        VLOG_RAW(kLogAlways, "create fdipc server fail\n");
        return 0;
    }
    VLOG_RAW(0, "fdipc_server_socket new OK fd:%d ,%d \n", fd.get(), __LINE__);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || chmod(path, 0660) != 0) {
        // Closing the descriptor may change errno, so the cause of the failure is kept for the
        // caller.
        int saved = errno;
        fd.reset();
        errno = saved;
        VLOG_RAW(kLogAlways, "create fdipc server fail\n");
        return 0;
    }
    // Ownership passes to the server only after every step has succeeded; until here each early
    // return closes the socket.
    server->fd = fd.release();
    VLOG_RAW(0, "create fdipc server ok\n");
    return 1;
}

void fdipc_server_close(FdipcServer *server)
{
    if (server == nullptr || server->fd <= 0)
        return;
    // Closed first, so that the check below no longer finds the socket served by this process.
    close(server->fd);
    server->fd = -1;
    socket_file_remove_stale(server->path, SOCK_DGRAM); // left alone while another process serves it
}

// Returns the result of recvmsg. *fd is -1 or a descriptor the caller must close, and is set only
// together with a payload of at least one byte.
int fdipc_recv(int socket, char *buffer, std::size_t size, int *fd)
{
    *fd = -1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{buffer, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Every descriptor that arrived is taken, even with an empty payload, so none leaks.
    for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int)))
            continue;
        // The control buffer's padding leaves room for more than one descriptor, and the
        // kernel installs as many as fit: every one past the first is closed.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
            if (*fd < 0)
                *fd = passed;
            else
                close(passed);
        }
    }
    if (n <= 0 && *fd >= 0) {
        close(*fd); // a descriptor without any description cannot be placed
        *fd = -1;
    }
    return static_cast<int>(n);
}

void fdipc_parse_payload(std::span<const char> bytes, FdipcRequest *request)
{
    char buf[kFdipcPayloadMax];
    // Input beyond kFdipcPayloadMax is ignored. NUL bytes become blanks below, so fields separated
    // either way are split alike.
    std::size_t n = std::min(bytes.size(), sizeof buf);
    std::transform(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), buf,
                   [](char c) { return c == '\0' ? ' ' : c; });
    std::string_view payload(buf, n);
    request->cookie[0] = '\0';
    request->text[0] = '\0';
    request->length = 0;

    // The endings are tested in this order, and whatever matches neither of the first two is a
    // POST. The text starts at byte 12, so a payload of 7 to 12 bytes gives an empty one.
    if (n > 6 && payload.substr(n - 4) == "HTTP") {
        request->kind = SS_HTTP_CONNECTION;
        copy_text(request->text, sizeof request->text, n > 12 ? payload.substr(12) : std::string_view());
    } else if (n >= 2 && payload[n - 2] == 'E') {
        request->kind = SS_HTTPMETHOD_GET;
        std::string_view path = payload.substr(std::min(payload.find_first_not_of(' '), n));
        path = path.substr(0, path.find(' '));
        char text[sizeof request->text];
        std::snprintf(text, sizeof text, "GET rtsp://localhost%.*s RTSP/1.0", static_cast<int>(path.size()),
                      path.data());
        copy_text(request->text, sizeof request->text, text);
    } else {
        request->kind = SS_HTTPMETHOD_POST;
        // Without a 1 as last byte but one, or without a blank, the text stays empty and the
        // length 0.
        std::size_t blank = payload.find(' ');
        if (n >= 2 && payload[n - 2] == '1' && blank != std::string_view::npos)
            copy_text(request->text, sizeof request->text, item_value(payload, blank + 1));
    }
    request->length = static_cast<int>(std::strlen(request->text));
    if (request->kind == SS_HTTPMETHOD_POST && request->length > 0)
        ++request->length; // a POST body's length counts its terminating NUL
    // The front end writes the cookie of the request's header behind the path (and behind
    // a POST's base64 body, which cannot hold the item's name): the last item is the one.
    // A path that holds the item's text never names the cookie.
    std::size_t at = payload.rfind(kCookieItem);
    if (at != std::string_view::npos) {
        std::string_view cookie = item_value(payload, at + kCookieItem.size());
        if (fdipc_cookie_valid(cookie))
            copy_text(request->cookie, sizeof request->cookie, cookie);
        else
            VLOG_RAW(kLogAlways, "hand-over with a malformed session cookie: cookie ignored\n");
    }
}

bool fdipc_cookie_valid(std::string_view cookie)
{
    // The size must stay below the field's, so copy_text never shortens an accepted cookie.
    return !cookie.empty() && cookie.size() < sizeof FdipcRequest::cookie &&
           std::all_of(cookie.begin(), cookie.end(), [](char c) {
               // isalnum is undefined for negative values, hence the cast for bytes above 127.
               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
           });
}

int fdipc_recv_request(FdipcServer *server, FdipcRequest *request)
{
    // Reset before any return, so a result of 0 leaves no data of an earlier request behind.
    request->descriptor = -1;
    request->kind = SS_HTTPMETHOD_NONE;
    request->length = 0;
    request->cookie[0] = '\0';
    request->text[0] = '\0';
    if (server == nullptr || server->fd <= 0)
        return 0;
    char payload[kFdipcPayloadMax] = {};
    int fd = -1;
    int n = fdipc_recv(server->fd, payload, sizeof payload, &fd);
    // One more try if the first got nothing. fdipc_recv has already closed any descriptor that
    // came without a payload, so overwriting fd loses nothing.
    if (n <= 0)
        n = fdipc_recv(server->fd, payload, sizeof payload, &fd);
    if (n <= 0)
        return 0;
    // May be -1 when the datagram carried no descriptor; the function still returns 1, so the
    // caller has to check.
    request->descriptor = fd;
    fdipc_parse_payload(std::span<const char>(payload, static_cast<std::size_t>(n)), request);
    return 1;
}
