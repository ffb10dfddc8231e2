// The event daemon stand-in and the real tavrind under a temporary camera root, for the
// benchmarks that talk to the stream server.
#pragma once

#include "daemon_process.h"
#include "test_support.h"

#include <memory>
#include <string>
#include <sys/types.h>

class BenchCamera {
public:
    // Starts the daemons with `extra_config` appended to the demo configuration; true once
    // the RTSP port takes connections.
    bool start(const std::string &extra_config = "");
    pid_t tavrind() const { return tavrind_->pid(); }
    int port() const { return port_; }
    const std::string &root() const { return root_.path(); }

private:
    testing_support::TempDir root_;
    int port_ = 0;
    std::unique_ptr<testing_support::DaemonProcess> events_, tavrind_;
};
