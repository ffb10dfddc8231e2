// Helpers shared by the tests: short temporary camera roots, files, waiting with deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testing_support {

// A fresh directory such as "/tmp/cam.Ab12Cd", removed with its contents on destruction.
// Kept short so that Unix socket paths below it fit their 108-byte limit.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + rel (rel starts with '/'); creates the parent directories.
    std::string file(const std::string &rel) const;

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &contents);
std::string read_file(const std::string &path); // "" when absent

// Polls `done` until it holds or `timeout` passes; generous deadlines keep loaded
// machines from failing tests (a whole camera started from a fresh build beside a compile
// on two cores has taken more than 20 s to answer).
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Absolute path of a file in the source tree ("etc/device.conf").
std::string source_path(const std::string &rel);
// Descriptors open in process `pid` (0: this process, not counting the one used to count);
// -1 when its descriptor table cannot be read.
int count_open_descriptors(int pid = 0);
// Connections to the Unix socket at `socket_path` that process `pid` holds open: the
// sockets it accepted there and has not closed yet (a client's own end does not count).
// Unlike the descriptor count it is not moved by what else the process opens; -1 when
// the process's tables cannot be read.
int count_held_connections(int pid, const std::string &socket_path);

// Runs `body` in a child process that has become the unprivileged user "nobody"; the
// child's exit status (-1 when there is no such user or the child did not exit).
int run_as_nobody(const std::function<int()> &body);

} // namespace testing_support
