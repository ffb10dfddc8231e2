#include "socket_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <string>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <unistd.h>

namespace testing_support {

namespace {

// True when a listening socket could take the port on every address right now.
bool tcp_port_bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

} // namespace

int free_tcp_port()
{
    // Ports are taken from below the kernel's ephemeral range (32768 and up by default),
    // from a block of this process's own. Letting the kernel pick (bind to port 0) can
    // give the same port to two calls in a row, so that the second of a camera's two
    // servers cannot listen; and a port it picked may go to an outgoing connection of
    // any process before the server binds it. Here one process never hands out a port
    // twice, and processes running side by side start in different blocks.
    constexpr int kFirstPort = 10000;
    constexpr int kBlockSize = 100;
    constexpr int kBlocks = 220; // up to port 31999
    static std::mutex lock;
    static int handed_out = 0;
    std::lock_guard<std::mutex> guard(lock);
    const int block = static_cast<int>(getpid() % kBlocks);
    for (int tries = 0; tries < kBlocks * kBlockSize; ++tries) {
        int index = handed_out++;
        int port = kFirstPort + ((block + index / kBlockSize) % kBlocks) * kBlockSize + index % kBlockSize;
        if (tcp_port_bindable(port))
            return port;
    }
    return 0;
}

int connect_tcp(int port, int receive_buffer)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_tcp_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closed_by_peer(int fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    // A zero wait still looks once: "closed by now?"
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms > 0 ? 100 : 0) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool read_exact(int fd, void *buffer, std::size_t size, int timeout_ms)
{
    auto *at = static_cast<uint8_t *>(buffer);
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = recv(fd, at, size, 0);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_until(int fd, std::string &got, const std::string &needle, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (got.find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool wait_for_filled_connection(int fd, int settle_ms, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int last = -1;
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) < 0)
            return false;
        if (queued != last) {
            last = queued;
            since = Clock::now();
        } else if (queued > 0 && Clock::now() - since >= std::chrono::milliseconds(settle_ms)) {
            return true;
        }
        usleep(10 * 1000);
    }
    return false;
}

int connect_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string unix_exchange(const std::string &path, const std::string &text, int timeout_ms)
{
    const int fd = connect_unix(path);
    if (fd < 0)
        return "(no connection)";
    std::string reply;
    if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        char buffer[512];
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, timeout_ms) > 0) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return reply;
}

} // namespace testing_support
