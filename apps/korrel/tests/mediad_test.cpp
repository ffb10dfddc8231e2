// Start-up pieces of korrel: the own line file, and the supervision of the workers.
#include "media_server.h"
#include "media_server_sources.h"
#include "mediad.h"
#include "mediad_config.h"

#include "daemon_process.h"
#include "media_source.h"
#include "recorder_session_manager.h"
#include "swwdt.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;

namespace {

TEST(SessionLine, ReadsProfileAndRingSizesInAnyCase)
{
    // Expected values are profile, video, audio and JPEG size in bytes. K and M are binary: 256K
    // is 256 * 1024 = 262,144, and a bare 1000 stays 1000. Sizes left out or empty become 0, but a
    // line without StreamProfile is refused.
    struct Case {
        const char *line;
        bool ok;
        SessionLine expected;
    } cases[] = {
        {"StreamProfile=0,VidBuffer=2M,AudBuffer=256K", true, {0, 2'097'152, 262'144, 0}},
        {"streamprofile=2,jpgbuffer=1m", true, {2, 0, 0, 1'048'576}},
        {"streamprofile=1 vidbuffer=1000", true, {1, 1000, 0, 0}},
        {"streamprofile=3,vidbuffer=", true, {3, 0, 0, 0}},
        {"vidbuffer=2m", false, {}},
        {"", false, {}},
    };
    for (const Case &c : cases) {
        SessionLine got{};
        ASSERT_EQ(session_line_parse(c.line, got), c.ok) << c.line;
        // After a refused line the contents of the result are not examined, only the return value.
        if (!c.ok)
            continue;
        EXPECT_EQ(got.stream_profile, c.expected.stream_profile) << c.line;
        EXPECT_EQ(got.video_size, c.expected.video_size) << c.line;
        EXPECT_EQ(got.audio_size, c.expected.audio_size) << c.line;
        EXPECT_EQ(got.jpeg_size, c.expected.jpeg_size) << c.line;
    }
}

TEST(StartUp, LineFileAndClipMediaCreateTheirRecorderSessions)
{
    TempDir root;
    make_camera_root(root.path());
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    write_file(root.path() + "/etc/device.conf", "Media.M3.Name=Clip\nMedia.M3.Type=videoclip\n"
                                                 "Media.M3.PreEventTime=5\nMedia.M3.StreamProfile=1\n"
                                                 "Media.M4.Name=Pics\nMedia.M4.Type=SnapShot\nMedia.M4.StreamProfile=2\n");
    // The second line names no profile. It is passed over without failing the load, which still
    // returns 0 below.
    write_file(root.path() + "/etc/korrel.conf", "StreamProfile=0,VidBuffer=2M,AudBuffer=256K\nVidBuffer=1k\n");

    // Static, so the registered pointer stays valid after this test returns.
    static const media_source_ops kIdleSource = {.name = "idle"}; // no peers needed here
    media_source_register(&kIdleSource);
    MediaServer server;
    server.session_manager = rec_sess_manager_create();
    // Set before the configuration is loaded, because loading already creates the line file's
    // session, which takes its source from here.
    server.session_manager->source_type = "idle";
    EXPECT_EQ(media_server_db_load_default_conf(server, root.path() + "/etc/korrel.conf"), 0);
    // Only media 3 and 4 are configured; every other number must be reported as -1.
    for (int mid = 0; mid < kMediumCount; ++mid)
        EXPECT_EQ(media_server_db_update(server, mid), mid == 3 || mid == 4 ? 0 : -1) << mid;

    // Tasks are numbered in the order they were created: 0 comes from the line file, 1 from the
    // clip medium.
    SessionTask *line = rec_sess_manager_find_task(server.session_manager, 0);
    ASSERT_TRUE(line);
    RecorderSession *rings = rec_sess_manager_task_session(line);
    ASSERT_TRUE(rings);
    EXPECT_EQ(rings->track[0]->data.capacity, 2'097'152u) << "sizes of the line file are used as given";
    EXPECT_EQ(rings->track[1]->data.capacity, 262'144u);
    EXPECT_EQ(rings->track[2], nullptr);
    EXPECT_EQ(line->state, kSessionRunning);
    SessionTask *clip = rec_sess_manager_find_task(server.session_manager, 1);
    ASSERT_TRUE(clip) << "clip medium with a pre-event time";
    // Medium 3 gives no size, so the default applies: 4 Mbit/s is 524,288 bytes a second, and 12
    // seconds of it make 6,291,456 bytes.
    EXPECT_EQ(rec_sess_manager_task_session(clip)->track[0]->data.capacity, 12u * 524'288u)
        << "default rings hold at least 10 s";
    // No third task also shows that the refused line created none.
    EXPECT_FALSE(rec_sess_manager_find_task(server.session_manager, 2)) << "snapshots need no pre-event session";
    EXPECT_TRUE(server.media[3].loaded);
    EXPECT_STREQ(server.media[4].type, "SnapShot");
    EXPECT_TRUE(media_server_is_needed(server));
    EXPECT_EQ(media_server_db_load_default_conf(server, root.path() + "/etc/none.conf"), -1);
    rec_sess_manager_free(server.session_manager);
    unsetenv("CAMERA_ROOT");
}

// The watchdog's clock for these tests, in milliseconds. It moves only when a test adds to it, so
// a ten-minute timeout passes at once.
int64_t g_now_ms = 0;
int64_t fake_now() { return g_now_ms; }

class Supervision : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        g_now_ms = 5'000'000;
        // The fake clock goes in before the worker is registered, so registration and later checks
        // read the same time base.
        swwdt_set_clock(fake_now);
        id_ = swwdt_register("media_sink_loop", 600);
    }
    void TearDown() override
    {
        // The clock and the registration outlive the fixture object, so both are undone here;
        // otherwise this worker would still be registered in the next test.
        swwdt_unregister(id_);
        swwdt_set_clock(nullptr);
        unsetenv("CAMERA_ROOT");
    }
    TempDir root_;
    int id_ = -1;
};

TEST_F(Supervision, AWorkerSilentPastItsTimeoutRebootsTheCamera)
{
    EXPECT_EQ(media_server_supervise(), 0);
    EXPECT_EQ(read_file(root_.path() + "/var/log/reboot.log"), "");

    // The timeout is 600 seconds and the worker never reports, so 601,000 ms after registration it
    // is one second late.
    g_now_ms += 601'000;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(media_server_supervise(), 1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("1 objects are timeout"), std::string::npos) << log;
    EXPECT_NE(log.find("media_sink_loop"), std::string::npos) << "the watchdog's table is dumped: " << log;
    EXPECT_EQ(read_file(root_.path() + "/var/log/reboot.log"), "reboot\n");
}

TEST_F(Supervision, WithoutARebootProgramTheRootSkipsIt)
{
    // Removed before supervising, so the timeout is found but there is nothing to execute. The
    // return value stays 1: it reports the timeout, not whether a reboot was started.
    unlink((root_.path() + "/sbin/reboot").c_str());
    g_now_ms += 601'000;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(media_server_supervise(), 1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("reboot skipped"), std::string::npos) << log;
}

} // namespace
