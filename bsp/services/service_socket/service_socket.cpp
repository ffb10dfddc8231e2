/*
 * Gives a daemon its listening socket, its stop flag and a bounded read of one request. The signal
 * handler only sets the shared flag, which the caller's accept loop has to test. Closing the
 * descriptors and removing the socket file stay with the caller.
 */
#include "service_socket.h"

#include "socket_file.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

volatile std::sig_atomic_t g_service_stop = 0;

namespace {

void on_stop(int) { g_service_stop = 1; }

} // namespace

int service_listen(const std::string &path)
{
    sockaddr_un address{};
    // Strictly shorter than sun_path, so the zeroed address keeps a terminating NUL after the
    // copy.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (!socket_file_remove_stale(path, SOCK_STREAM))
        return -1; // another process serves it: a second start must not take it over
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void service_stop_on_signals()
{
    // Without SA_RESTART in the zeroed flags, a signal also interrupts blocking calls.
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

std::string service_read_text(int fd, std::size_t max, int wait_ms, bool ends_at_nul)
{
    std::string text;
    char buf[512];
    while (text.size() < max && !(ends_at_nul && text.find('\0') != std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (std::size_t nul = text.find('\0'); ends_at_nul && nul != std::string::npos)
        text.resize(nul);
    // A single recv can overshoot: with max 64 it may bring 512 bytes, which are cut here.
    if (text.size() > max)
        text.resize(max);
    return text;
}
