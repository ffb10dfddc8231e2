// The real plimond under a temporary camera root, talked to the way its peers do: one
// message per connection on "/tmp/iaction.sck", signals, and its standard output.
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::DaemonProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

// True when the peer has closed the connection (waits at most timeout_ms).
bool peer_closed(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A dump line with the entry's address (which differs from run to run) as ADDR.
std::string without_address(std::string line)
{
    const std::size_t at = line.find(",0x");
    if (at != std::string::npos && line.find_first_not_of("0123456789abcdef", at + 3) == std::string::npos)
        line = line.substr(0, at) + ",ADDR";
    return line;
}

class Plimond : public ::testing::Test {
protected:
    void start(const std::string &config, std::vector<std::string> args = {})
    {
        testing_support::make_camera_root(root.path());
        if (!config.empty())
            write_file(root.file("/etc/device.conf"), config);
        // A fresh output file per start, so that no line of an earlier run is taken for this one's.
        const std::string output = root.path() + "/plimond" + std::to_string(++starts) + ".out";
        daemon = std::make_unique<DaemonProcess>(PLIMOND_PATH, args, root.path(), output);
        ASSERT_TRUE(daemon->wait_output("init db finish!")) << daemon->output();
    }

    std::string socket_path() const { return root.path() + "/tmp/iaction.sck"; }

    // Sends one message the way the event daemon and the configuration side do.
    bool send_message(const std::string &text)
    {
        const int fd = testing_support::connect_unix(socket_path());
        if (fd < 0)
            return false;
        const bool sent = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        peer_closed(fd, 5000); // the daemon closes once it has handled the message
        close(fd);
        return sent;
    }

    // The next state dump: the lines between "event action state: " and the end of it.
    // A second dump marks where the first one ends.
    std::vector<std::string> dump()
    {
        const std::string marker = "event action state: ";
        auto count = [&] {
            const std::string out = daemon->output();
            std::size_t n = 0;
            for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
                ++n;
            return n;
        };
        const std::size_t before = count();
        daemon->signal(SIGUSR2);
        EXPECT_TRUE(wait_until([&] { return count() >= before + 1; }));
        daemon->signal(SIGUSR2);
        EXPECT_TRUE(wait_until([&] { return count() >= before + 2; }));
        const std::string out = daemon->output();
        std::size_t at = 0;
        for (std::size_t i = 0; i <= before; ++i)
            at = out.find(marker, i == 0 ? 0 : at + 1);
        const std::size_t end = out.find(marker, at + 1);
        std::vector<std::string> lines;
        std::size_t line_start = out.rfind('\n', at) + 1;
        std::string block = out.substr(line_start, end - line_start);
        block = block.substr(0, block.rfind('\n', block.size()) + 1);
        std::size_t pos = 0;
        while (pos < block.size()) {
            std::size_t nl = block.find('\n', pos);
            std::string line = block.substr(pos, nl - pos);
            if (line.rfind("## ACTION - ", 0) == 0)
                lines.push_back(without_address(line.substr(12)));
            pos = nl + 1;
        }
        while (!lines.empty() && lines.back().find("event action state") != std::string::npos)
            lines.pop_back();
        return lines;
    }

    TempDir root;
    std::unique_ptr<DaemonProcess> daemon;
    int starts = 0;
};

std::vector<std::string> idle_lines(int events)
{
    std::vector<std::string> lines;
    for (int e = 0; e < events; ++e)
        for (int a = 0; a < 4; ++a)
            lines.push_back("(" + std::to_string(a) + ") Idle, ");
    return lines;
}

std::vector<std::string> expected_dump(int events, const std::vector<std::string> &servers)
{
    std::vector<std::string> lines{"event action state: "};
    for (const auto &line : idle_lines(events))
        lines.push_back(line);
    lines.push_back("");
    lines.push_back("event Server: ");
    for (const auto &server : servers)
        lines.push_back(server);
    return lines;
}

TEST_F(Plimond, StartsServesItsSocketsAndLogsItsStart)
{
    start("", {"-w"});
    EXPECT_TRUE(daemon->wait_output("init server finish!"));
    struct stat info {};
    ASSERT_EQ(stat(socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(wait_until([&] { return access((root.path() + "/tmp/led.sck").c_str(), F_OK) == 0; }));
    EXPECT_TRUE(wait_until([&] { return read_file(root.path() + "/var/log/watchdog.log").find("add /j/bin/plimond /etc/init.d/plimond.sh restart") != std::string::npos; }));

    ASSERT_TRUE(send_message("ACTION: WPS_OP"));
    EXPECT_TRUE(wait_until([&] { return read_file(root.path() + "/var/log/networking-ra0.log") == "wps_pbc\n"; }));
}

struct DumpCase {
    const char *name;
    const char *config;
    int events;
    std::vector<std::string> servers;
};

TEST_F(Plimond, DumpTable)
{
    const DumpCase cases[] = {
        {"Enabled=no loads, a Name without Enabled does not, Enabled=YES loads",
         "Event.MaxCnt=4\nEvent.Prifix=E\nEvent.E0.Enabled=no\nEvent.E1.Name=x\nEvent.E2.Enabled=YES\n"
         "EventServers.MaxCnt=0\n",
         2,
         {}},
        {"an unknown Protocol still leaves the event loaded",
         "Event.MaxCnt=1\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E0.Actions.A0.Protocol=Telnet\n", 1, {}},
        {"server ids run across the types",
         "Event.MaxCnt=0\nEventServers.MaxCnt=8\nEventServers.FTP.Count=1\nEventServers.FTP.MaxCnt=1\n"
         "EventServers.FTP.Prifix=F\nEventServers.FTP.F0.Name=f\nEventServers.FTP.F0.Enabled=YES\n"
         "EventServers.SMTP.Count=2\nEventServers.SMTP.MaxCnt=2\nEventServers.SMTP.Prifix=M\n"
         "EventServers.SMTP.M0.Name=m\nEventServers.SMTP.M0.Enabled=no\n"
         "EventServers.OOS.Count=1\nEventServers.OOS.MaxCnt=1\nEventServers.OOS.Prifix=O\nEventServers.OOS.O0.Name=o\n",
         0,
         {"(0) FTP Enable,ADDR", "(1) SMTP Disable,ADDR", "(2) SMTP Disable,ADDR", "(3) OOS Unknown,ADDR"}},
    };
    for (const DumpCase &c : cases) {
        start(c.config);
        EXPECT_EQ(dump(), expected_dump(c.events, c.servers)) << c.name;
        daemon.reset();
    }
}

TEST_F(Plimond, TableChangesShowInTheDump)
{
    start("Event.MaxCnt=3\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E1.Enabled=yes\nEventServers.MaxCnt=4\n"
          "EventServers.FTP.Count=1\nEventServers.FTP.MaxCnt=1\nEventServers.FTP.Prifix=F\nEventServers.FTP.F0.Name=f\n"
          "EventServers.FTP.F0.Enabled=yes\n"
          "EventServers.HTTP.Count=1\nEventServers.HTTP.MaxCnt=1\nEventServers.HTTP.Prifix=H\nEventServers.HTTP.H0.Name=h\n");
    ASSERT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR", "(1) HTTP Unknown,ADDR"}));

    ASSERT_TRUE(send_message("ACTION: EVT_PARAM Remove=1"));
    EXPECT_EQ(dump(), expected_dump(1, {"(0) FTP Enable,ADDR", "(1) HTTP Unknown,ADDR"})) << "Remove applies at once";
    ASSERT_TRUE(send_message("ACTION: EVT_PARAM Add=1"));
    EXPECT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR", "(1) HTTP Unknown,ADDR"})) << "Add loads again";

    ASSERT_TRUE(send_message("ACTION: SERVER_PARAM Type=HTTP,Remove=0"));
    EXPECT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR"})) << "HTTP changes at once";
    ASSERT_TRUE(send_message("ACTION: SERVER_PARAM Type=FTP,Remove=0"));
    EXPECT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR"})) << "FTP waits for its next action";
    ASSERT_TRUE(send_message("ACTION: SERVER_PARAM Type=FTP,Add=0"));
    EXPECT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR"})) << "Remove then Add is an update";
    ASSERT_TRUE(send_message("ACTION: SERVER_PARAM Type=SMTP,Add=0"));
    EXPECT_EQ(dump(), expected_dump(2, {"(0) FTP Enable,ADDR", "(1) SMTP Disable,ADDR"})) << "smallest free id";
}

TEST_F(Plimond, SurvivesOddMessagesAndCrowds)
{
    start("Event.MaxCnt=2\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E1.Enabled=yes\n");
    // The descriptors of the idle daemon, counted once its loop has answered: after its last
    // start-up line it still reads a setting from the configuration file, whose descriptor a
    // count taken at that line could include (under load it did, and the end's count came
    // out one lower).
    EXPECT_EQ(dump(), expected_dump(2, {}));
    const int descriptors = testing_support::count_open_descriptors(daemon->pid());
    ASSERT_GT(descriptors, 0);

    // 600 bytes: the first 512 are the message (here: nothing the daemon knows).
    ASSERT_TRUE(send_message(std::string(600, 'A')));
    // A message cut after 512 bytes loses what follows: the Remove item never arrives.
    ASSERT_TRUE(send_message("ACTION: EVT_PARAM " + std::string(500, ' ') + "Remove=0"));
    ASSERT_TRUE(send_message(""));
    EXPECT_EQ(dump(), expected_dump(2, {}));

    // 40 silent connections: 32 take the slots, the others are closed at once; the
    // silent ones are dropped after a while and the daemon serves again.
    std::vector<int> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(testing_support::connect_unix(socket_path()));
        ASSERT_GE(crowd.back(), 0) << i;
    }
    for (int i = 32; i < 40; ++i)
        EXPECT_TRUE(peer_closed(crowd[i], 20000)) << "connection " << i << " should be closed at once";
    int still_open = 0;
    for (int i = 0; i < 32; ++i)
        still_open += peer_closed(crowd[i], 0) ? 0 : 1;
    EXPECT_EQ(still_open, 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(peer_closed(crowd[i], 30000)) << "silent connection " << i << " keeps its slot";
    for (int fd : crowd)
        close(fd);
    ASSERT_TRUE(send_message("ACTION: EVT_PARAM Remove=1"));
    EXPECT_EQ(dump(), expected_dump(1, {}));

    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(send_message("ACTION: EVT_PARAM Update=0"));
    EXPECT_TRUE(wait_until([&] { return testing_support::count_open_descriptors(daemon->pid()) == descriptors; }))
        << testing_support::count_open_descriptors(daemon->pid()) << " descriptors, " << descriptors << " at start";
}

TEST_F(Plimond, OtherUsersChangeNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    start("Event.MaxCnt=2\nEvent.Prifix=E\nEvent.E0.Enabled=yes\nEvent.E1.Enabled=yes\n");
    chmod(root.path().c_str(), 0755);
    chmod((root.path() + "/tmp").c_str(), 0777);
    const std::string path = socket_path();
    auto send_remove = [&] {
        const int fd = testing_support::connect_unix(path);
        if (fd < 0)
            return 1;
        // The daemon may close the connection before the write: either way it was let in
        // and must not act on the text.
        const char text[] = "ACTION: EVT_PARAM Remove=0";
        (void)!write(fd, text, sizeof text - 1);
        peer_closed(fd, 5000);
        return 0;
    };
    EXPECT_EQ(testing_support::run_as_nobody(send_remove), 1) << "the socket is the owner's only";

    chmod(path.c_str(), 0666); // even with the file open to all, the peer's uid is checked
    EXPECT_EQ(testing_support::run_as_nobody(send_remove), 0);
    EXPECT_TRUE(daemon->wait_output("refused, closed unread"));
    EXPECT_EQ(dump(), expected_dump(2, {}));
}

TEST_F(Plimond, SixDebugLevelStepsComeBackToTheStart)
{
    start("", {"-d", "0"});
    for (int step = 1; step <= 6; ++step) {
        daemon->signal(SIGUSR1);
        const std::string text = "ACTION - Debug Level: " + std::to_string(step % 6) + "\n";
        ASSERT_TRUE(wait_until([&] {
            const std::string out = daemon->output();
            std::size_t n = 0;
            for (std::size_t at = out.find("ACTION - Debug Level: "); at != std::string::npos;
                 at = out.find("ACTION - Debug Level: ", at + 1))
                ++n;
            return n >= static_cast<std::size_t>(step) && out.rfind(text) != std::string::npos;
        })) << daemon->output();
    }
}

} // namespace
