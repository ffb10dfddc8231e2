// Runs a daemon as a child process for process tests: its standard output and error go
// to a file that the test can read, its environment gets CAMERA_ROOT.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class DaemonProcess {
public:
    // Starts `program` with `args` (argv[1]...); output goes to `log_path`.
    DaemonProcess(const std::string &program, const std::vector<std::string> &args, const std::string &camera_root,
                  const std::string &log_path);
    ~DaemonProcess(); // kills the process if it still runs

    pid_t pid() const { return pid_; }
    void signal(int signal_number) const;
    // Waits for the exit; returns the exit status, or -1 on time-out, 128+N for signal N.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string output() const;
    // Waits until the output contains `text`; the limit is generous, as wait_until's.
    bool wait_output(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// Lays out a camera root from the demo configuration (scripts/camera-root).
void make_camera_root(const std::string &root);

} // namespace testing_support
