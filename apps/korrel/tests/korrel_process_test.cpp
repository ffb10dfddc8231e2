// Process tests of korrel: the real daemon, the storage daemon and event daemon stand-ins
// under a temporary camera root, talked to the way their peers do.
#include "daemon_process.h"
#include "fake_video_server.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include "ipc_frame_header.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Tests compare this with the whole answer read until the close, so an added NUL or newline in
// korrel's reply would fail them.
const std::string kQueryAnswer = "MEDIA: QUERY_RET Total=0, Running=0";

// Returns a connected stream socket that the caller must close, or -1 when nobody accepts at that
// path. A path longer than sun_path would be cut by snprintf, so the temporary root has to stay
// short.
int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer writes until it closes or `wait_ms` passes.
std::string read_all(int fd, int wait_ms = 5000)
{
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    // The wait starts again with each chunk, so wait_ms limits the silence between two reads and
    // not the whole call. A timeout is not reported: the caller simply gets what came so far,
    // perhaps an empty string.
    while (poll(&p, 1, wait_ms) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed and a negative value is an error; both end the reading and
        // keep the bytes already collected.
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The announced length is passed apart from the payload and not checked against it, so the caller
// must make them agree: 12 for "MEDIA: QUERY", or 2000 for those 12 bytes plus 1988 of filler.
std::string framed(uint32_t announced, const std::string &payload)
{
    std::array<uint8_t, kIpcFrameHeaderSize> header{};
    ipc_frame_header_encode(announced, header);
    return std::string(header.begin(), header.end()) + payload;
}

// Counts occurrences of the needle, not lines: two in one line count twice. The search goes on one
// character after each hit.
int count_lines(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Korrel : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        // The video server that the line file's recording sessions take their frames from.
        video_ = std::make_unique<FakeVideoServer>(root_.path() + "/tmp/video.sck");
        FakeVideoScript script;
        script.codec_text = "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>25</FPS>";
        video_->set_script(script);
        events_ = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                  root_.path() + "/event.out");
        // Waiting for "listening" keeps korrel from being started before its peers can accept a
        // connection. A failed ASSERT in SetUp also keeps the test body from running.
        ASSERT_TRUE(events_->wait_output("listening")) << events_->output();
        storage_ = std::make_unique<DaemonProcess>(STORAGE_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                   root_.path() + "/storage.out");
        ASSERT_TRUE(storage_->wait_output("listening")) << storage_->output();
    }

    std::unique_ptr<FakeVideoServer> video_;

    // Each start writes to its own numbered log, korrel1.out, then korrel2.out, so wait_output
    // cannot be satisfied by text from an earlier run in the same test. The program can be
    // replaced by a wrapper that ends up executing korrel.
    std::unique_ptr<DaemonProcess> start(const std::string &program = KORREL_PATH, std::vector<std::string> args = {})
    {
        std::string log = root_.path() + "/korrel" + std::to_string(++starts_) + ".out";
        return std::make_unique<DaemonProcess>(program, args, root_.path(), log);
    }
    std::unique_ptr<DaemonProcess> start_ready()
    {
        auto korrel = start();
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. The process is thus handed back even when it never became
        // ready.
        EXPECT_TRUE(korrel->wait_output("Korrel is ready")) << korrel->output();
        return korrel;
    }
    std::string socket_path() const { return root_.path() + "/tmp/korrel.sck"; }
    std::string path(const std::string &rel) const { return root_.path() + rel; }

    // Sends bytes as one request and returns what comes back before the close. Like the
    // camera's daemons, the sender ends its side after the request unless it is to stay.
    std::string request(const std::string &bytes, bool end_after_request = true)
    {
        int fd = connect_unix(socket_path());
        EXPECT_GE(fd, 0) << "korrel does not listen";
        // EXPECT_GE does not leave the function, so a failed connection needs its own return
        // before the descriptor is used.
        if (fd < 0)
            return {};
        // With MSG_NOSIGNAL a peer that has already closed makes send fail instead of raising
        // SIGPIPE, which would end the whole test program.
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Only the writing half is shut: korrel sees the end of the request while the answer can
        // still come back on the same socket.
        if (end_after_request)
            shutdown(fd, SHUT_WR);
        std::string got = read_all(fd);
        close(fd);
        return got;
    }

    // The demo configuration without its media, with `extra` lines added.
    void configure_without_media(const std::string &extra)
    {
        std::istringstream in(read_file(path("/etc/device.conf")));
        std::string kept;
        for (std::string line; std::getline(in, line);) {
            // rfind with position 0 can match only at the start of the line, so a line that merely
            // contains "Media." further on is kept.
            if (line.rfind("Media.", 0) != 0)
                kept += line + "\n";
        }
        write_file(path("/etc/device.conf"), kept + extra);
    }

    // Declared before events_ and storage_, so it is destroyed after them and the directory
    // outlives the two daemon objects that use it.
    TempDir root_;
    std::unique_ptr<DaemonProcess> events_;
    std::unique_ptr<DaemonProcess> storage_;
    int starts_ = 0;
};

TEST_F(Korrel, RunsOnlyWhenAMediumOrARecordingNeedsIt)
{
    struct Case {
        const char *name;
        const char *config;
        bool runs;
    } cases[] = {
        {"no medium, no recording", "", false},
        {"only recording 0 enabled (not examined)",
         "Recording.Prifix=R\nRecording.MaxCnt=2\nRecording.R0.Enabled=yes\nRecording.R1.Enabled=no\n", false},
        {"recording 1 enabled", "Recording.Prifix=R\nRecording.MaxCnt=2\nRecording.R1.Enabled=YES\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // configure_without_media strips only the Media lines and would carry over the Recording
        // lines of the case before, so the root is set up again for each case.
        make_camera_root(root_.path());
        write_file(path("/var/log/watchdog.log"), "");
        configure_without_media(c.config);
        auto korrel = start();
        if (c.runs) {
            ASSERT_TRUE(korrel->wait_output("Korrel is ready")) << korrel->output();
            EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
            korrel->signal(SIGTERM);
            EXPECT_EQ(korrel->wait_exit(), 0);
        } else {
            // The exit code is 0 in both branches, so it cannot tell them apart. What shows that
            // korrel declined to run is the single "del" line for the watchdog, in a log emptied
            // for this case, and the absence of the ready message.
            EXPECT_EQ(korrel->wait_exit(), 0) << korrel->output();
            EXPECT_EQ(read_file(path("/var/log/watchdog.log")), "del /j/bin/korrel\n");
            EXPECT_EQ(korrel->output().find("Korrel is ready"), std::string::npos) << "no worker started";
        }
    }
}

TEST_F(Korrel, AnswersQueryPlainAndFramed)
{
    auto korrel = start_ready();
    EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer) << "plain, with its NUL";
    // Neither a NUL nor an end of stream marks the end here, so korrel has to answer although more
    // bytes could still follow.
    EXPECT_EQ(request("MEDIA: QUERY", false), kQueryAnswer) << "plain, without NUL, the client waiting";
    EXPECT_EQ(request(framed(12, "MEDIA: QUERY")), kQueryAnswer) << "behind the frame header";

    // A frame announcing 2,000 bytes: 511 are read, the rest is not waited for.
    std::string payload = "MEDIA: QUERY" + std::string(1988, 'x');
    EXPECT_EQ(request(framed(2000, payload)), kQueryAnswer);
    // The newline in the needle proves the cut. The 511 bytes are the 12 of the query and 499 of
    // the filler; without the newline a longer logged request would match as well.
    EXPECT_TRUE(korrel->wait_output("request=" + payload.substr(0, 511) + "\n")) << "the request is cut at 511 bytes";

    struct stat st{};
    ASSERT_EQ(stat(socket_path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. 0660 lets owner and group connect
    // and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << "only the camera's daemons may send requests that name files";
}

TEST_F(Korrel, AClientThatStallsHoldsUpNobody)
{
    auto korrel = start_ready();
    int stalled = connect_unix(socket_path());
    std::string part = "MEDIA: DEBUG SESS_FP"; // 20 bytes, no end, and the sender stays
    send(stalled, part.data(), part.size(), MSG_NOSIGNAL);
    int silent = connect_unix(socket_path());

    // Asked while both other connections are still open, one with a partial request and one with
    // none, so an answer shows that neither blocks the serving of a third.
    EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
    EXPECT_TRUE(closed_by_peer(stalled)) << "a part of a request is taken as it is after a second";
    EXPECT_TRUE(korrel->wait_output("request=MEDIA: DEBUG SESS_FP\n"));
    EXPECT_TRUE(closed_by_peer(silent)) << "a connection that sends nothing is closed";
    close(stalled);
    close(silent);
}

TEST_F(Korrel, RemovingTheLastRecordingMediumEndsTheDaemon)
{
    write_file(path("/var/log/watchdog.log"), "");
    auto korrel = start_ready();
    // The answer does not matter here. The query after it shows that korrel survived the first
    // removal, so the exit below is due to the second one.
    request("MEDIA: MEDIA_PARAM Remove=0");
    EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer) << "medium 1 still takes snapshots";
    request("MEDIA: MEDIA_PARAM Remove=1");
    EXPECT_EQ(korrel->wait_exit(), 0) << korrel->output();
    EXPECT_EQ(read_file(path("/var/log/watchdog.log")), "del /j/bin/korrel\n");
}

TEST_F(Korrel, SignalsStopAndCycleTheDebugLevel)
{
    auto korrel = start_ready();
    // The order is the cycle itself: the first signal gives level 2, so korrel starts at level 1,
    // climbs to 4, turns off and returns to 1.
    for (const char *line : {"Turn On debug mode(Level 2)", "Turn On debug mode(Level 3)", "Turn On debug mode(Level 4)",
                             "Turn Off debug mode", "Turn On debug mode(Level 1)"}) {
        // The count is taken before the signal and must grow, so an older line with the same text
        // cannot pass. Waiting for each line before sending the next signal matters too, since
        // pending signals of one kind merge.
        std::size_t before = count_lines(korrel->output(), line);
        korrel->signal(SIGUSR1);
        EXPECT_TRUE(wait_until([&] { return count_lines(korrel->output(), line) > static_cast<int>(before); }))
            << line;
    }
    korrel->signal(SIGTERM);
    EXPECT_EQ(korrel->wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_NE(korrel->output().find("Korrel is stopped"), std::string::npos);
}

TEST_F(Korrel, LeaksNoDescriptorsOverManyRequests)
{
    auto korrel = start_ready();
    EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
    // Taken after one answered request, so descriptors that korrel opens once and keeps from its
    // first request on do not look like a leak.
    int before = count_open_descriptors(korrel->pid());
    ASSERT_GT(before, 0);
    // Twenty-five requests of each of four kinds: plain, framed, an event notice and a storage
    // update, so a leak in one path alone still adds up.
    for (int i = 0; i < 100; ++i) {
        switch (i % 4) {
        case 0: request("MEDIA: QUERY" + std::string(1, '\0')); break;
        case 1: request(framed(12, "MEDIA: QUERY")); break;
        case 2: request("NS_EVT: SD=ok"); break;
        default: request("MEDIA: STORAGE_UPDATE"); break;
        }
    }
    // korrel's poll of the storage daemon opens a connection of its own every few seconds, so
    // either count may catch one; a descriptor left behind per request would leave dozens
    // more after these hundred.
    EXPECT_TRUE(wait_until([&] { return count_open_descriptors(korrel->pid()) <= before; }))
        << count_open_descriptors(korrel->pid()) << " descriptors open, " << before << " before";
}

TEST_F(Korrel, PollsTheStorageDaemon)
{
    auto korrel = start_ready();
    std::string status = "STORAGE: GETSTATUS_OP, Type=SD, ID=1";
    // Three status requests are awaited because a single one could come from the start alone; more
    // show that the polling repeats.
    EXPECT_TRUE(wait_until([&] { return count_lines(storage_->output(), status) >= 3; }, std::chrono::seconds(30)))
        << storage_->output();
    std::string out = storage_->output();
    // find gives the first position of each. If the list request were missing, npos would be the
    // largest value and the comparison would fail, as it should.
    EXPECT_LT(out.find("STORAGE: GETLIST_OP"), out.find(status)) << "the list first, then the status";
}

TEST_F(Korrel, ASilentOrAbsentStorageDaemonHoldsNothingUp)
{
    write_file(path("/etc/storage.conf"), "Silent=yes\nSD 1\n");
    {
        auto korrel = start_ready();
        EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
        request("MEDIA: STORAGE_UPDATE");
        EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
        korrel->signal(SIGTERM);
        EXPECT_EQ(korrel->wait_exit(), 0);
    }
    storage_.reset();
    auto korrel = start_ready();
    EXPECT_EQ(request("MEDIA: QUERY" + std::string(1, '\0')), kQueryAnswer);
}

TEST_F(Korrel, AFullMountedStorageThatMayBeOverwrittenIsCleaned)
{
    if (getuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
    // Cleaning needs all three conditions: full, action "delete" and really mounted. The second
    // and third case each take one away.
    struct Case {
        const char *name;
        const char *table;
        bool mounted;
        bool cleaned;
    } cases[] = {
        {"full, delete, mounted", "SD 1 Mount=/mnt/sd0 Full=yes Action=delete CleanSize=100\n", true, true},
        {"full, stop, mounted", "SD 1 Mount=/mnt/sd0 Full=yes Action=stop CleanSize=100\n", true, false},
        {"full, delete, not mounted", "SD 1 Mount=/mnt/sd0 Full=yes Action=delete CleanSize=100\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("/var/log/evtdb.log"), "");
        write_file(path("/etc/storage.conf"), c.table);
        int statuses = count_lines(storage_->output(), "GETSTATUS_OP");
        std::unique_ptr<DaemonProcess> korrel;
        // The shell gets the root as $0 and korrel's path as $1. exec puts korrel in the shell's
        // place, so the later SIGTERM and exit code are korrel's own. The mount lives in the
        // private namespace and vanishes with it, which leaves /mnt/sd0 unmounted for the third
        // case.
        if (c.mounted)
            korrel = start("/usr/bin/unshare", {"-m", "sh", "-c", "mount -t tmpfs none \"$0/mnt/sd0\" && exec \"$1\"",
                                                root_.path(), KORREL_PATH});
        else
            korrel = start();
        ASSERT_TRUE(korrel->wait_output("Korrel is ready")) << korrel->output();
        // The start's query and two rounds of the storage thread.
        ASSERT_TRUE(wait_until([&] { return count_lines(storage_->output(), "GETSTATUS_OP") >= statuses + 3; },
                               std::chrono::seconds(30)));
        // "cleanup 1 100" carries the storage ID and the CleanSize of the table, and two of them
        // show that cleaning repeats while the storage stays full. An empty log proves something
        // only because the rounds awaited above have already passed.
        if (c.cleaned)
            EXPECT_TRUE(wait_until([&] { return count_lines(read_file(path("/var/log/evtdb.log")), "cleanup 1 100\n") >= 2; },
                                   std::chrono::seconds(30)))
                << read_file(path("/var/log/evtdb.log"));
        else
            EXPECT_EQ(read_file(path("/var/log/evtdb.log")), "");
        korrel->signal(SIGTERM);
        EXPECT_EQ(korrel->wait_exit(), 0);
    }
}

} // namespace
