// Stand-in for the camera's event daemon: listens on "/tmp/event.sck" (under the camera
// root) and appends every text it receives, one connection per text, as a line to its
// log file ("/var/log/event.log" under the root unless -l names another). The routing of
// events to actions belongs to the event-action daemons, not to this stand-in.
//
// With -s it listens on another camera socket instead, which makes it the stand-in of
// the image-source service too ("-s /tmp/imgsrc.sck -l <root>/var/log/imgsrc.log").
//
// Usage: event-daemon [-l LOGFILE] [-s SOCKET]; stops on SIGTERM or SIGINT.
#include "camera_root.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kTextMax = 4096;
constexpr int kReadWaitMs = 1000;
volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

int listen_at(const std::string &path)
{
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The text a sender wrote before closing its connection (bounded in size and time).
std::string read_text(int fd)
{
    std::string text;
    char buf[512];
    while (text.size() < kTextMax) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReadWaitMs) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > kTextMax)
        text.resize(kTextMax);
    return text;
}

void append_line(const std::string &log_path, const std::string &text)
{
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "event-daemon: %s: %s\n", log_path.c_str(), std::strerror(errno));
        return;
    }
    std::string line = text + "\n";
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "event-daemon: write %s: %s\n", log_path.c_str(), std::strerror(errno));
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    std::string log_path = camera_path("/var/log/event.log");
    std::string socket = "/tmp/event.sck";
    int option;
    while ((option = getopt(argc, argv, "l:s:")) != -1) {
        if (option == 'l')
            log_path = optarg;
        else if (option == 's')
            socket = optarg;
        else
            return 2;
    }
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string path = camera_socket_path(socket);
    int listener = listen_at(path);
    if (listener < 0) {
        std::fprintf(stderr, "event-daemon: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("event-daemon: listening on %s, logging to %s\n", path.c_str(), log_path.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text = read_text(fd);
        close(fd);
        if (text.empty())
            continue;
        append_line(log_path, text);
        std::printf("event-daemon: %s\n", text.c_str());
        std::fflush(stdout);
    }
    close(listener);
    unlink(path.c_str());
    return 0;
}
