// Stand-in for the camera's storage daemon: answers the recording daemon's "STORAGE:"
// requests on "/tmp/storage.sck" (under the camera root) from the table "/etc/storage.conf",
// which it reads again for every request so that tests can change a storage's state by
// rewriting the file.
//
// Table lines: "<type> <id> Exist=yes Mount=/mnt/sd0 Full=no Action=stop CleanSize=100"
// (items optional; those are the defaults), '#' comments; a line "Silent=yes" makes the
// daemon read requests and never answer them.
//
// One request per connection, read up to its NUL; the answer goes back on the same
// connection in one write that ends with a NUL:
//   "STORAGE: GETLIST_OP"                    -> "STORAGE: GETLIST_RET,List=SD 1+USB 2"
//   "STORAGE: GETSTATUS_OP, Type=SD, ID=1"   -> "STORAGE: GETSTATUS_RET,Exist=yes,..."
//   "STORAGE: GETSERVERINFO_OP ID=1"         -> "STORAGE: GETSERVERINFO_RET,Type=none"
//
// Usage: storage-daemon; stops on SIGTERM or SIGINT.
#include "storage_table.h"

#include "camera_root.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRequestMax = 2048;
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

// The request up to its NUL (or the sender's close, or the size bound), waiting at most
// a second for each part of it.
std::string read_request(int fd)
{
    std::string text;
    char buf[256];
    while (text.size() < kRequestMax && text.find('\0') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kReadWaitMs) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (std::size_t nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

// Connections of a silent daemon: held open, unanswered, until their sender gives up.
void drop_closed(std::vector<int> &held)
{
    for (auto it = held.begin(); it != held.end();) {
        pollfd p{*it, POLLIN, 0};
        char c;
        if (poll(&p, 1, 0) > 0 && recv(*it, &c, 1, MSG_DONTWAIT) <= 0) {
            close(*it);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

int main()
{
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::string path = camera_socket_path("/tmp/storage.sck");
    int listener = listen_at(path);
    if (listener < 0) {
        std::fprintf(stderr, "storage-daemon: cannot listen on %s\n", path.c_str());
        return 1;
    }
    std::printf("storage-daemon: listening on %s\n", path.c_str());
    std::fflush(stdout);
    std::vector<int> held;
    while (!g_stop) {
        drop_closed(held);
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string request = read_request(fd);
        StorageTable table = storage_table_read(camera_path("/etc/storage.conf"));
        std::printf("storage-daemon: %s%s\n", request.c_str(), table.silent ? " (silent)" : "");
        std::fflush(stdout);
        if (table.silent) {
            held.push_back(fd);
            continue;
        }
        std::string answer = storage_answer(table, request);
        answer.push_back('\0');
        if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
            std::fprintf(stderr, "storage-daemon: answer lost\n");
        close(fd);
    }
    for (int fd : held)
        close(fd);
    close(listener);
    unlink(path.c_str());
    return 0;
}
