// A restart of tavrind after a crash, the way a supervisor does it: the daemon is killed
// with SIGKILL while viewers stream and a new one is started at once, before anybody has
// reaped the killed one (this test holds its zombie by not waiting for it).
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// An HTTP push viewer of an RTSP access name on the stream port; -1 when it cannot connect.
int push_viewer(int port, const std::string &name)
{
    int fd = connect_tcp(port);
    std::string request = "GET /stream?uri=" + name + " HTTP/1.1\r\n\r\n";
    if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the viewer receives a good part of the stream.
bool streams(int fd)
{
    std::vector<char> part(8192);
    return read_exact(fd, part.data(), part.size(), 20000);
}

// The state letter of a process from /proc/<pid>/stat ('?' when there is none).
char process_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

TEST(TavrindRestart, ANewDaemonServesWhileTheKilledOneIsNotYetReaped)
{
    TempDir root;
    make_camera_root(root.path());
    const int port = free_tcp_port();
    std::string conf = root.path() + "/etc/device.conf";
    write_file(conf, read_file(conf) + "\nNetwork.Streaming.RTSP.Port=" + std::to_string(port) + "\n");
    const std::vector<std::string> args = {"-s", root.path() + "/tmp/video.sck", "-d", "1"};

    auto killed = std::make_unique<DaemonProcess>(TAVRIND_PATH, args, root.path(), root.path() + "/first.log");
    ASSERT_TRUE(killed->wait_output("Stream type 0, Server fd")) << killed->output();
    std::vector<int> viewers;
    const char *names[] = {"live1", "live2", "mjpeg"};
    for (int i = 0; i < 20; ++i) {
        viewers.push_back(push_viewer(port, names[i % 3]));
        ASSERT_GE(viewers.back(), 0);
    }
    for (int fd : viewers)
        ASSERT_TRUE(streams(fd)) << killed->output();
    EXPECT_TRUE(wait_until([&] { return read_file(root.path() + "/tmp/RtspConnectNum.txt").find("\n20\n") != std::string::npos; }))
        << "the counts file shows every viewer: " << read_file(root.path() + "/tmp/RtspConnectNum.txt");

    const pid_t old_pid = killed->pid();
    killed->signal(SIGKILL); // nobody waits for it: it stays a zombie
    ASSERT_TRUE(wait_until([&] { return process_state(old_pid) == 'Z'; }));
    for (int fd : viewers)
        close(fd);

    auto started = std::chrono::steady_clock::now();
    DaemonProcess restarted(TAVRIND_PATH, args, root.path(), root.path() + "/second.log");
    int viewer = -1;
    ASSERT_TRUE(wait_until([&] {
        if (viewer < 0 && restarted.output().find("Stream type 0, Server fd") != std::string::npos)
            viewer = push_viewer(port, "live2");
        return viewer >= 0;
    })) << restarted.output();
    ASSERT_TRUE(streams(viewer)) << restarted.output();
    auto served_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    RecordProperty("served_after_ms", static_cast<int>(served_after.count()));
    EXPECT_EQ(process_state(old_pid), 'Z') << "the killed daemon was still unreaped while the new one started";

    std::string out = restarted.output();
    EXPECT_NE(out.find("users file: dropped \"tavrind," + std::to_string(old_pid) +
                       "\": the process has ended and waits to be reaped"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Init his core."), std::string::npos) << out;
    close(viewer);
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.wait_exit(), 0) << restarted.output();
    EXPECT_EQ(read_file(root.path() + "/var/run/state.chk"), "") << "the last user left the users file empty";
}

} // namespace
