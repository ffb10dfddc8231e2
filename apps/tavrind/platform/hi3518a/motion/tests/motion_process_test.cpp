// End to end: the real tavrind under a temporary camera root with the event daemon's and
// the motion configuration service's stand-ins; the virtual sensor's scene file makes a
// window's content move and stand still.
#include "motion_peers.h"

#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>

using namespace motion_test;
using namespace testing_support;

namespace {

// Window 0 over the top band, which stands even while the pattern moves; window 1 in
// the middle of the picture, where the scene file's noise goes.
constexpr const char *kWindows = "ImageSource.S0.Motion.MaxCnt=4\n"
                                 "MotionService.S0.W0.Enabled=yes\n"
                                 "MotionService.S0.W0.Left=0\n"
                                 "MotionService.S0.W0.Right=4000\n"
                                 "MotionService.S0.W0.Top=0\n"
                                 "MotionService.S0.W0.Bottom=2000\n"
                                 "MotionService.S0.W0.Sensitivity=100\n"
                                 "MotionService.S0.W0.Threshold=0\n"
                                 "MotionService.S0.W1.Enabled=yes\n"
                                 "MotionService.S0.W1.Left=5000\n"
                                 "MotionService.S0.W1.Right=9000\n"
                                 "MotionService.S0.W1.Top=3000\n"
                                 "MotionService.S0.W1.Bottom=7000\n"
                                 "MotionService.S0.W1.Sensitivity=50\n"
                                 "MotionService.S0.W1.Threshold=50\n"
                                 "MotionService.S0.W1.Interval=15\n";
// The noise covers exactly window 1's rectangle and stays clear of window 0, which ends at 4000
// across and 2000 down.
constexpr const char *kNoiseOverWindow1 = "still\nnoise 5000 3000 9000 7000\n";

// A final newline adds no empty line and an empty text gives no lines, so whole event lists can be
// compared directly.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Members are destroyed in reverse order, so the process objects go before the temporary root
// their programs run in.
class MotionCamera : public ::testing::Test {
protected:
    TempDir root;
    std::string scene;
    std::unique_ptr<DaemonProcess> event_daemon, motion_service, tavrind;

    // Runs once before the tests, as a child process takes over the IPC namespace its parent has
    // when it is started. A refusal is only reported, and the tests run on.
    static void SetUpTestSuite()
    {
        // The daemon inherits the namespace: its segment 15 is ours alone.
        if (unshare(CLONE_NEWIPC) != 0)
            std::fprintf(stderr, "no IPC namespace of our own: the host's segment 15 is used\n");
    }
    void SetUp() override
    {
        make_camera_root(root.path());
        std::string config;
        // The root's own motion settings are dropped first, so that kWindows is the only source of
        // window values.
        for (const std::string &line : lines_of(read_file(root.file("/etc/device.conf"))))
            if (!line.starts_with("MotionService.") && !line.starts_with("ImageSource.S0.Motion."))
                config += line + "\n";
        write_file(root.file("/etc/device.conf"), config + kWindows);
        scene = root.file("/scene");
        // The picture stands still from the start; any event before a test changes the scene is
        // therefore a false one.
        write_file(scene, "still\n");
    }
    void TearDown() override
    {
        // The pointer is null when a test never started tavrind or has already taken its exit
        // status; otherwise SIGTERM must lead to exit status 0.
        if (tavrind != nullptr) {
            tavrind->signal(SIGTERM);
            EXPECT_EQ(tavrind->wait_exit(), 0) << tavrind->output();
        }
    }
    // Call this before start_tavrind: motion detection asks the configuration service for its
    // windows when it starts, and events need a listening daemon. A failed wait leaves only this
    // helper, not the calling test.
    void start_services()
    {
        event_daemon = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root.path(),
                                                       root.file("/event-daemon.log"));
        motion_service = std::make_unique<DaemonProcess>(MOTION_SERVICE_PATH, std::vector<std::string>{},
                                                         root.path(), root.file("/motion-service.log"));
        ASSERT_TRUE(wait_until([&] {
            struct stat st{};
            return stat(root.file("/tmp/event.sck").c_str(), &st) == 0 && stat(root.file("/tmp/imotion.sck").c_str(), &st) == 0;
        }));
    }
    void start_tavrind()
    {
        // The variable is set just around the start: the child takes it along, and the test
        // process does not keep it.
        setenv("MPP_SENSOR_SCENE", scene.c_str(), 1);
        tavrind = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", root.file("/tmp/video.sck")},
                                                  root.path(), root.file("/tavrind.log"));
        unsetenv("MPP_SENSOR_SCENE");
    }
    std::vector<std::string> events() const { return lines_of(read_file(root.file("/var/log/event.log"))); }
    bool wait_events(const std::vector<std::string> &expected)
    {
        // The whole list must match, so an extra or misplaced event makes the wait run out just as
        // a missing one does.
        return wait_until([&] { return events() == expected; }, std::chrono::seconds(60), std::chrono::milliseconds(50));
    }
};

TEST_F(MotionCamera, NoiseTurnsItsWindowOnAndStillnessOffThroughTheEventDaemon)
{
    start_services();
    start_tavrind();
    ASSERT_TRUE(tavrind->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << tavrind->output();
    ASSERT_TRUE(motion_service->wait_output("4 windows sent")) << motion_service->output();
    MotionClient motion(root.file("/tmp/his_motion.sck"));
    ASSERT_TRUE(motion.valid());
    // The segment appears with the first evaluation; without this wait, the empty event list below
    // would prove nothing.
    ASSERT_TRUE(wait_until([&] { return read_segment().has_value(); })) << "the windows are evaluated";

    // The windows have been evaluated on the still picture: nothing was reported.
    EXPECT_TRUE(events().empty()) << "an event while the picture stood still";
    EXPECT_EQ(motion.is_trigger(0, 1), 0);

    write_file(scene, kNoiseOverWindow1);
    ASSERT_TRUE(wait_events({kOnText})) << tavrind->output();
    EXPECT_EQ(motion.is_trigger(0, 1), 1);
    EXPECT_EQ(motion.is_trigger(0, 0), 0) << "the still window";
    // MaxCnt=4 gives windows 0 to 3, so 4 is the first number outside.
    EXPECT_EQ(motion.is_trigger(0, 4), -1) << "beyond the window count";
    const auto on = read_segment();
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(on->state[1], 1);
    // The goal is half the blocks plus one, rounded down. On a 960 x 576 detection picture window
    // 1 has 24 x 15 = 360 blocks and a goal of 181, and 181 * 100 / 360 gives 50.
    EXPECT_GE(on->level[1], 50);
    // The state is the sharper check for window 0. Its threshold of 0 makes the goal one block,
    // while one moving block among 168 would still round to level 0.
    EXPECT_EQ(on->state[0], 0);
    EXPECT_EQ(on->level[0], 0);

    // Garbage on one connection (a short head, a size of 0, a 200-byte payload) leaves
    // another client's commands working.
    MotionClient messy(root.file("/tmp/his_motion.sck"));
    std::vector<uint8_t> garbage = trigger_bytes(0, 1);
    // Byte 20 is the low byte of the little-endian size, so 8 becomes 0 here and 200 in the next
    // command.
    garbage[20] = 0;
    garbage.resize(24);
    std::vector<uint8_t> long_payload = trigger_bytes(0, 1);
    long_payload[20] = 200;
    // The first eight payload bytes still name channel 0 and window 1; the other 192 are zeros
    // that must be skipped.
    long_payload.resize(24 + 200, 0);
    garbage.insert(garbage.end(), long_payload.begin(), long_payload.end());
    ASSERT_TRUE(messy.send_bytes(garbage));
    MotionClient short_head(root.file("/tmp/his_motion.sck"));
    // Ten of the head's 24 bytes leave this client waiting in the middle of a command while the
    // others are served.
    ASSERT_TRUE(short_head.send_bytes(std::vector<uint8_t>(10, 'M')));
    EXPECT_EQ(motion.is_trigger(0, 1), 1);
    uint8_t reply[4];
    // The command of size 0 gets no answer, so the first four bytes to arrive belong to the long
    // one. Window 1 is on, hence 1.
    ASSERT_TRUE(read_exact(messy.fd(), reply, 4, 10000)) << "the 200-byte payload is one command";
    EXPECT_EQ(reply[0], 1);

    write_file(scene, "still\n");
    ASSERT_TRUE(wait_events({kOnText, kOffText})) << tavrind->output();

    // Moving again within the 15 s since the "on": off while the interval runs (the level
    // is published, the state stays 0), then on.
    write_file(scene, kNoiseOverWindow1);
    // Evaluation stores the level before the interval is looked at, so a level of 50 or more
    // beside state 0 shows that the "on" was held back.
    EXPECT_TRUE(wait_until([&] {
        const auto s = read_segment();
        return s && s->level[1] >= 50 && s->state[1] == 0;
    })) << "no evaluation in the gap seen";
    EXPECT_EQ(events().size(), 2u) << "no report inside the interval";
    // The 60 s wait outlasts the 15 s interval, which counts from the first "on" and not from the
    // "off".
    ASSERT_TRUE(wait_events({kOnText, kOffText, kOnText})) << tavrind->output();
    for (const std::string &line : events())
        EXPECT_EQ(line.find("M0_0"), std::string::npos) << "the still window reported: " << line;
}

// A threshold far beyond 100 percent in the configuration reaches the daemon in the
// service's update at start: the window can never turn on, and the daemon runs on.
TEST_F(MotionCamera, AThresholdBeyondAHundredPercentInTheConfigurationLeavesTheDaemonRunning)
{
    std::string config = read_file(root.file("/etc/device.conf"));
    const std::string still_window = "MotionService.S0.W0.Threshold=0\n";
    // SetUp has already written the line, so the search finds it; the file must be changed before
    // the services start and read it.
    config.replace(config.find(still_window), still_window.size(), "MotionService.S0.W0.Threshold=2000000000\n");
    write_file(root.file("/etc/device.conf"), config);
    start_services();
    start_tavrind();
    ASSERT_TRUE(tavrind->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << tavrind->output();
    ASSERT_TRUE(motion_service->wait_output("4 windows sent")) << motion_service->output();
    // Noise fills the picture, so window 0 moves completely too. Its threshold is clamped to 100,
    // which makes the goal its block count plus one: 169 of 168 on a 960 x 576 detection picture.
    write_file(scene, "noise 0 0 10000 10000\n");
    // An event from window 0 would add a line to the log and break this exact match.
    ASSERT_TRUE(wait_events({kOnText})) << tavrind->output();
    MotionClient motion(root.file("/tmp/his_motion.sck"));
    ASSERT_TRUE(motion.valid());
    EXPECT_EQ(motion.is_trigger(0, 0), 0) << "a window that needs more than all its blocks stays off";
    EXPECT_EQ(motion.is_trigger(0, 1), 1);
}

TEST_F(MotionCamera, AnUnusableMotionSocketEndsTheDaemonWith255AfterAnOrderlyStop)
{
    // A directory at the socket's path keeps the daemon from binding there.
    ASSERT_EQ(mkdir(root.file("/tmp/his_motion.sck").c_str(), 0755), 0);
    start_tavrind();
    EXPECT_EQ(tavrind->wait_exit(std::chrono::seconds(90)), 255) << tavrind->output();
    EXPECT_NE(tavrind->output().find("Init motion socket"), std::string::npos) << tavrind->output();
    EXPECT_NE(tavrind->output().find("Videod Release"), std::string::npos) << "stopped in order";
    // The exit status is already taken; without the reset TearDown would signal the ended process
    // and expect 0 instead of 255.
    tavrind.reset();
}

} // namespace
