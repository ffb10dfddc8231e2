/*
 * Sends NUL-terminated messages over a fresh Unix socket connection each time, and for a query
 * reads the answer from that same connection. Both entry points connect through connect_to, which
 * sets the timeouts, and send through send_with_nul. UniqueFd owns the descriptor, so it is closed
 * on each return path.
 */
#include "service_message.h"

#include "korrel_log.h"

#include "camera_root.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>

namespace {

// Also passed to the socket timeouts in whole seconds, so a value below 1000 would reach them as
// 0.
constexpr int kPeerWaitMs = 2000;

UniqueFd connect_to(const char *path)
{
    std::string socket_path = camera_socket_path(path ? path : "");
    if (socket_path.empty())
        return UniqueFd();
    UniqueFd fd(unix_socket_connect(socket_path.c_str()));
    if (fd.get() <= 0)
        return UniqueFd();
    set_send_timeout(fd.get(), kPeerWaitMs / 1000, 0);
    set_receive_timeout(fd.get(), kPeerWaitMs / 1000, 0);
    return fd;
}

bool send_with_nul(int fd, const char *text)
{
    // The extra byte is the terminating NUL, which marks the end of the message in the stream.
    std::size_t length = std::strlen(text) + 1;
    std::size_t sent = 0;
    while (sent < length) {
        // send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = send(fd, text + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void media_server_send_string(const char *path, const char *text)
{
    if (!text)
        return;
    MEDIA_LOG("[Media] %s", text);
    UniqueFd fd = connect_to(path);
    if (!fd.valid())
        return;
    if (!send_with_nul(fd.get(), text))
        MEDIA_LOG("[Media] send message '%s' to unix socket '%s' error", text, path);
}

int service_message_query(const char *path, const char *request, char *reply, std::size_t size)
{
    if (!reply || size < 1)
        return -1;
    reply[0] = '\0';
    UniqueFd fd = connect_to(path);
    if (!fd.valid() || !request || !send_with_nul(fd.get(), request))
        return -1;
    // One deadline covers the whole answer, so a peer that sends a byte now and then cannot extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerWaitMs);
    std::size_t got = 0;
    // One byte stays reserved for the final NUL; with a size of 1 nothing is read and the result
    // is -1.
    while (got < size - 1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = recv(fd.get(), reply + got, size - 1 - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Searching the new bytes is enough, since an earlier NUL would already have ended the
        // loop.
        bool ends = std::memchr(reply + got, '\0', static_cast<std::size_t>(n)) != nullptr;
        got += static_cast<std::size_t>(n);
        if (ends)
            break;
    }
    reply[got] = '\0';
    return got > 0 ? 0 : -1;
}
