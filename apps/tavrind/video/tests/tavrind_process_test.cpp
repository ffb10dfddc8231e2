// Process tests of tavrind's start-up, signals and video command server: the real
// daemon under a temporary camera root, talked to the way its peers do.
#include "program_paths.h"
#include "unix_socket.h"
#include "byte_order.h"

#include "daemon_process.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

class Tavrind : public ::testing::Test {
protected:
    void SetUp() override { make_camera_root(root_.path()); }

    std::unique_ptr<DaemonProcess> start(std::vector<std::string> args)
    {
        return std::make_unique<DaemonProcess>(TAVRIND_PATH, args, root_.path(), root_.path() + "/tavrind.log");
    }
    std::string socket_path() const { return root_.path() + "/tmp/video.sck"; }
    std::string pid_path() const { return root_.path() + "/var/run/tavrind.pid"; }

    // Starts with -s and a pid file and waits until the command socket serves.
    std::unique_ptr<DaemonProcess> start_serving(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-s", socket_path(), "-p", pid_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto daemon = start(args);
        EXPECT_TRUE(daemon->wait_output("wait_stream_init Success")) << daemon->output();
        return daemon;
    }

    TempDir root_;
};

TEST_F(Tavrind, UsageExitsZeroEvenWithOptionsAfterIt)
{
    auto daemon = start({"-d", "2", "-h", "-s", socket_path()});
    EXPECT_EQ(daemon->wait_exit(), 0);
    std::string out = daemon->output();
    EXPECT_NE(out.find("Usage: videod [-f <config file>]  [-p <pid file>] [-d <debug level (0-5)>]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Debug Level: 2"), std::string::npos) << "options before -h are applied";
    EXPECT_EQ(read_file(socket_path()), "");
}

TEST_F(Tavrind, WithoutCommandSocketExitsOneAfterPidFile)
{
    auto daemon = start({"-p", pid_path()});
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_FALSE(read_file(pid_path()).empty());
    EXPECT_NE(daemon->output().find("No Command socket filename!!"), std::string::npos);
}

TEST_F(Tavrind, CommandSocketThatCannotBeOpenedTakesTheVideoInputDownAndExitsOne)
{
    auto daemon = start({"-s", root_.path() + "/absent/video.sck"});
    EXPECT_EQ(daemon->wait_exit(), 1);
    std::string out = daemon->output();
    EXPECT_NE(out.find("Init Command socket"), std::string::npos) << out;
    EXPECT_NE(out.find("Release his core."), std::string::npos) << out;
    EXPECT_EQ(read_file(root_.path() + "/var/run/state.chk"), "") << out;
}

TEST_F(Tavrind, MissingConfigurationExitsOne)
{
    auto daemon = start({"-s", socket_path(), "-f", root_.path() + "/etc/absent.conf"});
    EXPECT_EQ(daemon->wait_exit(), 1);
    EXPECT_NE(daemon->output().find("Read Config Fail"), std::string::npos) << daemon->output();
}

TEST_F(Tavrind, ServesThenStepsDebugLevelAndStopsOnSigterm)
{
    auto daemon = start_serving({"-w"});
    pid_t pid = daemon->pid();
    EXPECT_EQ(read_file(pid_path()), std::to_string(pid) + "\n");
    EXPECT_TRUE(wait_until([&] { return !read_file(root_.path() + "/var/log/watchdog.log").empty(); }));
    EXPECT_EQ(read_file(root_.path() + "/var/log/watchdog.log"),
              "add /j/bin/tavrind /etc/init.d/tavrind restart\n");

    // Six steps run the level through 1..5 and back to 0.
    for (int expected : {1, 2, 3, 4, 5, 0}) {
        daemon->signal(SIGUSR1);
        std::string line = "VIDEOD - Debug level: " + std::to_string(expected) + " [5]";
        ASSERT_TRUE(daemon->wait_output(line)) << daemon->output();
        if (expected == 1) { // the reload request is logged above level 0
            daemon->signal(SIGTTOU);
            EXPECT_TRUE(daemon->wait_output("got SIGTTOU - Stream_Reload!!")) << daemon->output();
        }
    }
    daemon->signal(SIGUSR2); // dump: must not disturb serving

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
    EXPECT_NE(daemon->output().find("Received SIGTERM/SIGKILL"), std::string::npos);
}

TEST_F(Tavrind, StreamThreadThatNeverSignalsFailsStartUpAfterTenWaits)
{
    // The video side reads its own -f file, but the stream server always reads
    // /etc/device.conf: without it the stream thread never becomes ready.
    std::string video_conf = root_.path() + "/video.conf";
    write_file(video_conf, read_file(root_.path() + "/etc/device.conf"));
    std::remove((root_.path() + "/etc/device.conf").c_str());
    auto daemon = start({"-s", socket_path(), "-f", video_conf, "-d", "2"});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->wait_exit(std::chrono::seconds(60)), 1);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(9));
    std::string out = daemon->output();
    EXPECT_NE(out.find("wait_stream_init Timeout, retry: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("wait_stream_init retry fail"), std::string::npos) << out;
    // What the video input brought up is taken down before the exit.
    EXPECT_NE(out.find("Release his core."), std::string::npos) << out;
    EXPECT_EQ(read_file(root_.path() + "/var/run/state.chk"), "") << out;
}

TEST_F(Tavrind, CommandServerKeepsTenConnectionsAndClosesTheEleventh)
{
    auto daemon = start_serving();
    // The connections the daemon holds on its command socket, not all its descriptors:
    // its stream server goes on opening and closing others after start-up.
    auto held = [&] { return count_held_connections(daemon->pid(), socket_path()); };
    ASSERT_TRUE(wait_until([&] { return held() == 0; })) << held() << " held at start";
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        int fd = unix_socket_connect(socket_path().c_str());
        ASSERT_GT(fd, 0);
        clients.push_back(fd);
    }
    // The server accepts one connection per pass: wait until it holds all ten.
    ASSERT_TRUE(wait_until([&] { return held() == 10; })) << held() << " held";
    int eleventh = unix_socket_connect(socket_path().c_str());
    ASSERT_GT(eleventh, 0);
    EXPECT_TRUE(closed_by_peer(eleventh, 10000)) << "the eleventh connection is closed at once";
    for (int fd : clients)
        EXPECT_FALSE(closed_by_peer(fd, 50)) << "the first ten stay open";

    // A request frees its slot: it is answered or refused and its connection closed.
    ASSERT_EQ(write(clients[0], "<index>0</index>", 16), 16);
    EXPECT_TRUE(closed_by_peer(clients[0], 10000));
    // A client that closes without sending frees its slot too; the daemon survives
    // writes to closed peers (SIGPIPE is ignored).
    for (int fd : clients)
        close(fd);
    close(eleventh);
    ASSERT_TRUE(wait_until([&] { return held() == 0; })) << "every slot is freed: " << held() << " held";
    int again = unix_socket_connect(socket_path().c_str());
    ASSERT_GT(again, 0);
    EXPECT_FALSE(closed_by_peer(again, 300));
    close(again);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

TEST(TavrindExports, SocketHelpersAndDebugLevelAreInTheDynamicSymbolTable)
{
    std::string command = std::string("nm -D --defined-only '") + TAVRIND_PATH + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string symbols;
    char line[512];
    while (fgets(line, sizeof line, pipe))
        symbols += line;
    pclose(pipe);
    for (const char *name : {"set_nodelay", "set_nonblocking", "set_send_timeout", "set_receive_timeout",
                             "set_send_buffer_size", "set_receive_buffer_size", "unix_socket_open",
                             "unix_socket_connect", "copy_16bits", "udp_open", "udp_write", "udp_read", "udp_close",
                             "current_dbg_level", "app_name"}) {
        EXPECT_NE(symbols.find(std::string(" ") + name + "\n"), std::string::npos) << name;
    }
}

} // namespace
