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
#include "socket_file.h"
#include "service_socket.h"

#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kRequestMax = 2048;
constexpr int kReadWaitMs = 1000;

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
    service_stop_on_signals();

    std::string path = camera_socket_path("/tmp/storage.sck");
    int listener = service_listen(path);
    if (listener < 0) {
        std::fprintf(stderr, "storage-daemon: cannot listen on %s\n", path.c_str());
        return 1;
    }
    std::printf("storage-daemon: listening on %s\n", path.c_str());
    std::fflush(stdout);
    std::vector<int> held;
    while (!g_service_stop) {
        drop_closed(held);
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // The request up to its NUL.
        std::string request = service_read_text(fd, kRequestMax, kReadWaitMs, true);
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
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    return 0;
}
