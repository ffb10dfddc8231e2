// Stand-in for the camera's event daemon: listens on "/tmp/event.sck" (under the camera
// root) and appends every text it receives, one connection per text, as a line to its
// log file ("/var/log/event.log" under the root unless -l names another), up to its first
// NUL. The routing of events to actions belongs to the event-action daemons, not to this
// stand-in.
//
// With -s it listens on another camera socket instead, which makes it the stand-in of
// the image-source service too ("-s /tmp/imgsrc.sck -l <root>/var/log/imgsrc.log").
//
// Usage: event-daemon [-l LOGFILE] [-s SOCKET]; stops on SIGTERM or SIGINT.
#include "camera_root.h"
#include "socket_file.h"
#include "service_socket.h"

#include <algorithm>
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

constexpr std::size_t kTextMax = 4096;
constexpr int kReadWaitMs = 1000;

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
    service_stop_on_signals();

    std::string path = camera_socket_path(socket);
    int listener = service_listen(path);
    if (listener < 0) {
        std::fprintf(stderr, "event-daemon: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("event-daemon: listening on %s, logging to %s\n", path.c_str(), log_path.c_str());
    std::fflush(stdout);
    while (!g_service_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string text = service_read_text(fd, kTextMax, kReadWaitMs, false);
        close(fd);
        // Motion events come NUL-padded to a fixed size: the text ends at the first NUL.
        text.resize(std::min(text.size(), text.find('\0')));
        if (text.empty())
            continue;
        append_line(log_path, text);
        std::printf("event-daemon: %s\n", text.c_str());
        std::fflush(stdout);
    }
    close(listener);
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    return 0;
}
