/*
 * Sets up a temporary camera root, appends ports and settings to its configuration, then starts
 * the event daemon and tavrind in turn, taking each as ready once its output shows a given text.
 */
#include "bench_camera.h"

#include "program_paths.h"
#include "socket_support.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

bool BenchCamera::start(const std::string &extra_config)
{
    testing_support::make_camera_root(root_.path());
    port_ = testing_support::free_tcp_port();
    std::ofstream conf(root_.path() + "/etc/device.conf", std::ios::app);
    conf << "\nNetwork.Streaming.RTSP.Port=" << port_ << "\nNetwork.HTTP.Port=" << testing_support::free_tcp_port()
         << "\n" << extra_config;
    // Flushes the buffered settings to disk before any daemon starts under this root.
    conf.close();
    const std::string &r = root_.path();
    events_ = std::make_unique<testing_support::DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, r,
                                                               r + "/events.out");
    // On this failure tavrind_ is still null, so tavrind() must not be called.
    if (!events_->wait_output("listening on"))
        return false;
    tavrind_ = std::make_unique<testing_support::DaemonProcess>(
        TAVRIND_PATH, std::vector<std::string>{"-s", r + "/tmp/video.sck", "-a", r + "/tmp/audio.sck"}, r,
        r + "/tavrind.out");
    if (tavrind_->wait_output("wait_stream_init Success", std::chrono::seconds(60)))
        return true;
    std::string log = tavrind_->output();
    // Prints the last 2000 bytes: a 5000-byte log starts at offset 3000. The size test keeps the
    // unsigned subtraction from wrapping on a shorter log.
    std::fprintf(stderr, "%s\n", log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
    return false;
}
