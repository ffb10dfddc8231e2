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
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

TempDir::TempDir()
{
    char templ[] = "/tmp/cam.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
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
    return pid == 0 ? count - 1 : count;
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
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(100);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testing_support
