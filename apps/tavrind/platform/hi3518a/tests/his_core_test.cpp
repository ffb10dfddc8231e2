// The media-core users file: registration, deregistration, stale lines and the
// initialisation and release of the media core by the first and last user.
#include "his_core.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

std::vector<int> init_calls;
int fail_init = 0;

int record_init(int mode)
{
    init_calls.push_back(mode);
    return mode == 1 && fail_init ? -1 : 0;
}

class HisCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        prctl(PR_SET_NAME, "tavrind"); // the registering process's comm reads "tavrind"
        init_calls.clear();
        fail_init = 0;
        his_core_set_init_hook(record_init);
        state_ = root_.file("/var/run/state.chk");
    }
    void TearDown() override
    {
        his_core_set_init_hook(nullptr);
        unsetenv("CAMERA_ROOT");
    }

    std::string own_line() const { return "tavrind," + std::to_string(getpid()) + "\n"; }

    TempDir root_;
    std::string state_;
};

// A child process that stays alive with the given command name until killed.
pid_t start_user(const char *comm)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, comm);
        pause();
        _exit(0);
    }
    return pid;
}

void stop_user(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(HisCoreTest, FirstUserInitialisesAndLastReleases)
{
    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), own_line());
    EXPECT_EQ(init_calls, std::vector<int>{1});

    ASSERT_EQ(HisCore_Register("OFF", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), "");
    EXPECT_EQ(init_calls, (std::vector<int>{1, 0}));
}

TEST_F(HisCoreTest, SecondLiveUserNeitherInitialisesNorReleases)
{
    pid_t other = start_user("korrel");
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(other) + "/comm") == "korrel\n"; }));
    std::string other_line = "korrel," + std::to_string(other) + "\n";
    write_file(state_, other_line);

    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), other_line + own_line());
    ASSERT_EQ(HisCore_Register("off", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), other_line);
    EXPECT_TRUE(init_calls.empty());
    stop_user(other);
}

TEST_F(HisCoreTest, StaleAndMalformedLinesAreDropped)
{
    pid_t ended = start_user("korrel");
    stop_user(ended); // its line is stale now
    pid_t reused = start_user("sleepy");
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(reused) + "/comm") == "sleepy\n"; }));
    write_file(state_, "korrel," + std::to_string(ended) + "\n" +       // process ended
                           "korrel," + std::to_string(reused) + "\n" +  // pid now of another program
                           "no comma here\n" +
                           "evil,../../etc\n" +                          // not a process id
                           "tavrind,1");                                 // last line without newline
    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), own_line());
    EXPECT_EQ(init_calls, std::vector<int>{1}) << "the new registrant is alone: initialise afresh";
    stop_user(reused);
}

TEST_F(HisCoreTest, RegisteringTwiceKeepsBothLinesAndDoesNotInitialise)
{
    write_file(state_, own_line());
    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    EXPECT_EQ(read_file(state_), own_line() + own_line());
    EXPECT_TRUE(init_calls.empty());
}

TEST_F(HisCoreTest, FailedInitialisationFailsAndTakesTheLineOut)
{
    fail_init = 1;
    EXPECT_EQ(HisCore_Register("on", "tavrind", getpid()), -1);
    EXPECT_EQ(read_file(state_), "");
}

TEST_F(HisCoreTest, BadParametersAreRefused)
{
    EXPECT_EQ(HisCore_Register(nullptr, "tavrind", getpid()), -1);
    EXPECT_EQ(HisCore_Register("on", nullptr, getpid()), -1);
    EXPECT_EQ(HisCore_Register("on", "tavrind", -1), -1);
    EXPECT_EQ(HisCore_Register("maybe", "tavrind", getpid()), -1);
}

TEST_F(HisCoreTest, ConcurrentUsersWaitForTheLock)
{
    // Several processes register at once: each waits for the others' lock and succeeds.
    constexpr int kUsers = 4;
    std::vector<pid_t> children;
    for (int i = 0; i < kUsers; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "tavrind");
            his_core_set_init_hook([](int) {
                usleep(50 * 1000); // hold the lock a while, as a real initialisation does
                return 0;
            });
            int result = HisCore_Register("on", "tavrind", getpid());
            _exit(result == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(SensorTypeFile, Table)
{
    struct {
        const char *contents; // nullptr: no file
        int type;
    } cases[] = {
        {"IMX122\n", kSensorIMX122}, {"IMX222", kSensorIMX222}, {"OV9712 extra", kSensorOV9712},
        {"imx122", kSensorUnknown},  {"", kSensorUnknown},      {nullptr, kSensorUnknown},
    };
    for (const auto &c : cases) {
        TempDir root;
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        if (c.contents)
            write_file(root.file("/tmp/sensorType"), c.contents);
        SensorType = kSensorNotRead;
        testing::internal::CaptureStdout();
        Vencvideoin_Get_Sensor_Type();
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(SensorType.load(), c.type) << (c.contents ? c.contents : "(no file)");
        EXPECT_EQ(printed, "sensor_type=" + std::to_string(c.type) + "\n");
        Vencvideoin_Get_Sensor_Type(); // read once only
        unsetenv("CAMERA_ROOT");
    }
}

} // namespace
