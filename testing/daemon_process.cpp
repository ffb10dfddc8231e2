/*
 * Starts a program with fork and execv, sends its output to a log file and collects its exit
 * status. pid_ is the shared state: it is positive until wait_exit has collected the child and -1
 * afterwards, which turns signal and the destructor into no-ops. Output is read back through the
 * log's path, so it can be polled while the child runs.
 */
#include "daemon_process.h"

#include "test_support.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_support {

DaemonProcess::DaemonProcess(const std::string &program, const std::vector<std::string> &args,
                             const std::string &camera_root, const std::string &log_path)
    : log_path_(log_path)
{
    // Emptied before the constructor returns: a daemon started again on the same log would
    // otherwise let wait_output find the last one's lines until the child got to open it.
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ < 0) {
        if (out >= 0)
            close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (out >= 0) {
            // The copies made by dup2 lose the close-on-exec flag and survive execv. Both share
            // one file offset, so standard output and error do not overwrite each other.
            dup2(out, 1);
            dup2(out, 2);
        }
        setenv("CAMERA_ROOT", camera_root.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output
        // inherited from the test, and wait_exit then gives 127.
        _exit(127);
    }
    if (out >= 0)
        close(out);
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0) {
        // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows gets its exit
        // and leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void DaemonProcess::signal(int signal_number) const
{
    if (pid_ > 0)
        kill(pid_, signal_number);
}

int DaemonProcess::wait_exit(std::chrono::milliseconds timeout)
{
    int status = 0;
    bool done = wait_until(
        [&] {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        },
        timeout);
    // On a time-out pid_ is kept, so the caller can still signal the child and wait again.
    if (!done)
        return -1;
    // Once collected, the number may be given to another process, so it must be forgotten before
    // signal or the destructor could use it.
    pid_ = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string DaemonProcess::output() const { return read_file(log_path_); }

bool DaemonProcess::wait_output(const std::string &text, std::chrono::milliseconds timeout) const
{
    // Each try reads the whole log again, so a text that arrived in several writes is still found.
    return wait_until([&] { return output().find(text) != std::string::npos; }, timeout);
}

void make_camera_root(const std::string &root)
{
    std::string command = "'" + source_path("scripts/camera-root") + "' '" + root + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("camera-root failed for " + root);
}

} // namespace testing_support
