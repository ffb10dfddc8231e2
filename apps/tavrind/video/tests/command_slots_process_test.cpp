// The video command socket's slots against outside clients that connect and send
// nothing: the daemon's own stream server still starts its profiles.
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"
#include "unix_socket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace ts = testing_support;

namespace {

TEST(CommandSlotsProcess, SilentOutsideConnectionsDoNotKeepTheStreamServerFromStartingAProfile)
{
    ts::TempDir root;
    ts::make_camera_root(root.path());
    const int port = ts::free_tcp_port();
    ASSERT_GT(port, 0);
    ts::write_file(root.file("/etc/device.conf"), ts::read_file(root.file("/etc/device.conf")) +
                                                      "\nNetwork.Streaming.RTSP.Port=" + std::to_string(port) + "\n");
    const std::string socket_path = root.file("/tmp/video.sck");
    ts::DaemonProcess daemon(TAVRIND_PATH, {"-s", socket_path, "-d", "2"}, root.path(), root.file("/tavrind.log"));
    ASSERT_TRUE(daemon.wait_output("wait_stream_init Success")) << daemon.output();
    ASSERT_TRUE(daemon.wait_output("Stream type 0, Server fd")) << daemon.output();

    // Ten outside connections that never send take every slot.
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        const int fd = unix_socket_connect(socket_path.c_str());
        ASSERT_GT(fd, 0);
        silent.push_back(fd);
    }
    ASSERT_TRUE(ts::wait_until([&] { return ts::count_held_connections(daemon.pid(), socket_path) == 10; }));

    // An RTSP viewer of a profile that is not running yet: the stream server asks the
    // video command socket for the stream.
    const int viewer = ts::connect_tcp(port);
    ASSERT_GE(viewer, 0);
    const std::string describe = "DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) +
                                 "/live1 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    ASSERT_EQ(send(viewer, describe.data(), describe.size(), MSG_NOSIGNAL), static_cast<ssize_t>(describe.size()));
    std::string reply;
    EXPECT_TRUE(ts::receive_until(viewer, reply, "\r\n\r\n")) << reply;
    EXPECT_EQ(reply.rfind("RTSP/1.0 200", 0), 0u) << reply << daemon.output();
    close(viewer);
    for (int fd : silent)
        close(fd);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(), 0);
}

} // namespace
