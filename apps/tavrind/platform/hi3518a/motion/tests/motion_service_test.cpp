// Motion detection in process on the media platform: windows over the virtual sensor's
// moving colour bars and over its still top band, events on a real socket, the
// shared-memory segment, and the command socket's clients.
#include "motion.h"
#include "motion_peers.h"
#include "motion_report.h"

#include "local_peer.h"
#include "pipeline_fixture.h"
#include "socket_support.h"
#include "test_support.h"
#include "unix_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace motion_test;
using namespace testing_support;

namespace {

// Atomic because the handler may run on another thread than the test that polls the value. SetUp
// clears it, so one test's status does not reach the next.
std::atomic<int> g_fatal_status{0};
void record_fatal(int status) { g_fatal_status = status; }

MotionSettings settings(int windows)
{
    MotionSettings s;
    s.max_width = 1920;
    s.max_height = 1080;
    // One entry means one image source: channel 0 exists with this many windows, and other channel
    // numbers are unknown.
    s.window_counts = {windows};
    s.listen = local_peer_listen;
    s.accept = local_peer_accept;
    s.fatal = record_fatal;
    return s;
}

class MotionService : public ::testing::Test {
protected:
    TempDir root;
    std::string command_path;

    static void SetUpTestSuite()
    {
        // The segment's key is fixed: a namespace of our own keeps it away from any camera
        // running on this machine (the ctest lock covers the case where that is refused).
        if (unshare(CLONE_NEWIPC) != 0)
            std::fprintf(stderr, "no IPC namespace of our own: the host's segment 15 is used\n");
    }
    void SetUp() override
    {
        // Must be set before Motion_Start, so that the daemon's socket paths land in this test's
        // temporary root.
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        command_path = root.file("/tmp/his_motion.sck");
        g_fatal_status = 0;
    }
    void TearDown() override
    {
        // Motion stops before the media core it works on. Some tests have stopped it themselves by
        // then, so a second Motion_Stop must do no harm.
        Motion_Stop();
        mpp_test::stop_media_core();
        unsetenv("CAMERA_ROOT");
    }
    // A client once the motion thread listens.
    std::unique_ptr<MotionClient> client()
    {
        std::unique_ptr<MotionClient> c;
        wait_until([&] {
            c = std::make_unique<MotionClient>(command_path);
            return c->valid();
        });
        // When the wait runs out this is the last failed attempt, so callers have to look at
        // valid() or at a reply.
        return c;
    }
};

TEST_F(MotionService, MovingBarsTurnTheirWindowOnWhileTheStillBandStaysOff)
{
    mpp_test::Pipeline pipeline(1920, 1080);
    ASSERT_EQ(pipeline.bring_up_error(), 0);
    // Both sockets must listen before Motion_Start, or the request for the windows sent at start
    // would find nobody.
    UniqueFd config_service(unix_socket_open(root.file("/tmp/imotion.sck").c_str()));
    EventListener events(root.file("/tmp/event.sck"));
    ASSERT_TRUE(config_service.valid() && events.valid());

    ASSERT_EQ(Motion_Start(settings(4)), 0);
    pollfd p{config_service.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1) << "the windows are asked for";
    UniqueFd query(accept(config_service.get(), nullptr, nullptr));
    char text[32] = {};
    // The text has 21 characters, and its NUL is sent as the 22nd byte.
    ASSERT_TRUE(read_exact(query.get(), text, 22, 5000));
    EXPECT_EQ(std::string(text, 22), std::string("MOTION: MOTION_REINIT", 22)) << "with its NUL";
    EXPECT_TRUE(closed_by_peer(query.get(), 5000)) << "one text per connection";

    const auto motion = client();
    ASSERT_TRUE(motion->valid());
    // Window 0: the black band at the top (a quarter of the height) stands; window 1:
    // the colour bars below it scroll.
    ASSERT_TRUE(motion->update({.window = 0, .top = 0, .bottom = 2000, .sensitivity = 100, .threshold = 0}));
    // On the 960 x 576 detection picture this window covers rows 12 to 26, so 15 x 60 = 900
    // blocks, and its goal is 900 * 5 / 100 + 1 = 46.
    ASSERT_TRUE(motion->update({.window = 1, .top = 3500, .bottom = 7500, .sensitivity = 100, .threshold = 5}));

    ASSERT_TRUE(wait_until([&] { return !events.messages().empty(); })) << "no event";
    EXPECT_EQ(events.texts().front(), kOnText);
    EXPECT_EQ(events.messages().front().size(), kMotionEventSize);
    EXPECT_EQ(motion->is_trigger(0, 1), 1);
    EXPECT_EQ(motion->is_trigger(0, 0), 0);
    // The segment is polled separately, so the test does not depend on whether the event or the
    // segment is written first. A level above 5 takes at least 54 of the 900 blocks.
    ASSERT_TRUE(wait_until([&] {
        auto s = read_segment();
        return s && s->state[1] == 1 && s->level[1] > 5;
    })) << "the segment shows window 1 on";
    const auto segment = read_segment();
    EXPECT_EQ(segment->level[0], 0);
    EXPECT_EQ(segment->state[0], 0);

    // The numbers come straight from a client, so negative and extreme ones must be answered with
    // -1 and never used as an index.
    struct Case {
        int32_t channel, window;
    } unknown[] = {{0, 4}, {0, 5}, {0, -1}, {-1, 0}, {1, 0}, {INT32_MIN, 0}};
    for (const Case &c : unknown)
        EXPECT_EQ(motion->is_trigger(c.channel, c.window), -1) << c.channel << "_" << c.window;

    // Disabling a window that is on has to report "off" once, or the event's receiver would keep
    // it on for good.
    ASSERT_TRUE(motion->update({.window = 1, .enabled = 0, .top = 3500, .bottom = 7500}));
    ASSERT_TRUE(wait_until([&] { return events.texts().back() == kOffText; })) << "disabled while on: off";
    for (const std::string &t : events.texts())
        EXPECT_EQ(t.find("M0_0"), std::string::npos) << "the still window reported: " << t;
    EXPECT_EQ(motion->is_trigger(0, 1), 0);
    Motion_Stop(); // before the pipeline goes
}

TEST_F(MotionService, GarbageOnOneConnectionLeavesTheOthersWorkingAndTheTwentySecondIsClosed)
{
    ASSERT_EQ(mpp_test::start_media_core(), 0);
    ASSERT_EQ(Motion_Start(settings(4)), 0);
    const auto good = client();
    ASSERT_EQ(good->is_trigger(0, 1), 0);

    // With `good` these are three lasting connections, which the count further down relies on.
    MotionClient silent(command_path), messy(command_path);
    ASSERT_TRUE(silent.send_bytes(std::vector<uint8_t>(10, 'x'))) << "a short head, then nothing";
    {
        MotionClient gone(command_path);
        // This client leaves in the middle of a head; its place must become free again for the
        // count of 21 to work out.
        gone.send_bytes(std::vector<uint8_t>(10, 'y'));
    }
    std::vector<uint8_t> bytes = trigger_bytes(0, 1);
    bytes[20] = 0; // size 0: a head without payload, ignored
    bytes.resize(24);
    std::vector<uint8_t> long_update = update_bytes({.window = 2});
    long_update[20] = 200;
    // The 40 valid bytes are followed by 160 bytes of 0xEE. Taken for new commands, these would
    // put the reader out of step.
    long_update.resize(24 + 200, 0xEE);
    bytes.insert(bytes.end(), long_update.begin(), long_update.end());
    ASSERT_TRUE(messy.send_bytes(bytes));
    EXPECT_EQ(good->is_trigger(0, 1), 0) << "the other client is served";
    // An answer shows that the surplus was skipped exactly; otherwise this query would vanish in
    // the garbage and give -2.
    EXPECT_EQ(messy.is_trigger(0, 2), 0) << "the messy client stays in step";

    // Connections beyond 21 are closed at once.
    std::vector<std::unique_ptr<MotionClient>> more;
    // Three clients are connected already, so the loop adds 18. Each one waits for an answer,
    // which proves it was admitted before the next connects.
    while (more.size() + 3 < 21) {
        more.push_back(std::make_unique<MotionClient>(command_path));
        ASSERT_EQ(more.back()->is_trigger(0, 0), 0) << "client " << more.size() + 3;
    }
    MotionClient refused(command_path);
    EXPECT_TRUE(closed_by_peer(refused.fd(), 10000));
    more.pop_back();
    // The daemon notices the closed connection some time later, so each attempt connects anew; an
    // attempt that came too early is closed.
    EXPECT_TRUE(wait_until([&] {
        MotionClient again(command_path);
        return again.is_trigger(0, 0, 1000) == 0;
    })) << "a place came free";

    Motion_Stop();
    EXPECT_TRUE(closed_by_peer(good->fd(), 10000)) << "Motion_Stop closes the connections";
}

TEST_F(MotionService, CommandSocketAdmitsOnlyTheDaemonsUser)
{
    ASSERT_EQ(mpp_test::start_media_core(), 0);
    ASSERT_EQ(Motion_Start(settings(1)), 0);
    // The answer also proves that the socket exists with its final mode before stat looks at it.
    ASSERT_EQ(client()->is_trigger(0, 0), 0);
    struct stat st{};
    ASSERT_EQ(stat(command_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    const std::string path = command_path;
    const int answered = run_as_nobody([&] {
        MotionClient stranger(path);
        // A refused connect and a connection without an answer both count as kept out; only a
        // reply gives 1.
        return stranger.valid() && stranger.is_trigger(0, 0, 3000) == 0 ? 1 : 0;
    });
    if (answered < 0)
        GTEST_SKIP() << "no user nobody";
    EXPECT_EQ(answered, 0) << "a stranger's command was answered";
}

TEST_F(MotionService, AnUnusableCommandSocketAsksTheDaemonToEndWith255)
{
    ASSERT_EQ(mpp_test::start_media_core(), 0);
    ASSERT_EQ(mkdir(command_path.c_str(), 0755), 0);
    // The start itself succeeds. The bad socket is found afterwards and reported through the fatal
    // handler, hence the wait below.
    ASSERT_EQ(Motion_Start(settings(1)), 0);
    EXPECT_TRUE(wait_until([] { return g_fatal_status == 255; }));
}

} // namespace
