/*
 * Gives tests a throwaway directory, file helpers, polling with a deadline, and views of a process
 * through /proc. The two counting functions take a snapshot of a process that may still be
 * changing, so a test waiting for a count can call them from wait_until. run_as_nobody runs a body
 * in a forked child, so what it changes in memory does not reach the caller; only the exit status
 * does.
 */
#include "test_support.h"

#include "program_paths.h"

#include <csignal>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <pwd.h>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/cam.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string &rel) const
{
    std::string full = path_ + rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    return full;
}

void write_file(const std::string &path, const std::string &contents)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so it gets one look even with a zero timeout and
    // another after the last sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

std::string source_path(const std::string &rel) { return std::string(CAMERA_SOURCE_DIR) + "/" + rel; }

int count_open_descriptors(int pid)
{
    std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    // Listing its own table, the process also sees the descriptor that opendir holds, which is
    // taken off here.
    return pid == 0 ? count - 1 : count;
}

int count_held_connections(int pid, const std::string &socket_path)
{
    // The sockets bound to the path in the process's network namespace, the listening
    // one (flag __SO_ACCEPTCON) left out; an accepted socket carries its listener's path.
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
    if (!table)
        return -1;
    // Inode numbers are the link between the two tables: the socket list knows paths, the
    // descriptor list only inodes.
    std::set<std::string> accepted;
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path))
            continue; // an unbound socket has no path
        constexpr unsigned long kListening = 0x10000;
        if (path == socket_path && (std::stoul(flags, nullptr, 16) & kListening) == 0)
            accepted.insert(inode);
    }
    // Of those, the ones among the process's descriptors ("socket:[inode]"): a connection
    // still waiting in the listener's queue is not held yet.
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    if (dir == nullptr)
        return -1;
    int held = 0;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        ssize_t length = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        std::string link(target, static_cast<size_t>(length));
        // Cuts the inode out of the link: "socket:[12345]" has 14 characters, 8 before the number
        // and one after, so 14 - 9 = 5 are taken.
        if (link.rfind("socket:[", 0) == 0 && link.back() == ']' &&
            accepted.count(link.substr(8, link.size() - 9)) != 0)
            ++held;
    }
    closedir(dir);
    return held;
}

int run_as_nobody(const std::function<int()> &body)
{
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        // A peer that refuses this user closes the connection unread: a write after that
        // must fail with EPIPE, not end the child.
        signal(SIGPIPE, SIG_IGN);
        // The group goes first: once the user is no longer root, setgid would be refused. Status
        // 100 reports a failed switch, so a body should not return it.
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(100);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice. Only the low 8 bits of the result reach the parent:
        // 256 arrives as 0.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testing_support
