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

// A user killed a moment ago whose parent has not waited for it yet (a zombie, for as
// long as a supervisor does not reap it) still shows its command name in /proc: its line
// is stale all the same, and the new registrant initialises the media core.
TEST_F(HisCoreTest, ALineOfAnUnreapedKilledUserIsDropped)
{
    pid_t killed = start_user("tavrind");
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(killed) + "/comm") == "tavrind\n"; }));
    kill(killed, SIGKILL); // not waited for: it stays a zombie
    auto state_letter = [&] {
        std::string stat = read_file("/proc/" + std::to_string(killed) + "/stat");
        std::size_t paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
    };
    ASSERT_TRUE(wait_until([&] { return state_letter() == 'Z'; }));
    std::string stale = "tavrind," + std::to_string(killed);
    write_file(state_, stale + "\n");

    testing::internal::CaptureStdout();
    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(state_), own_line());
    EXPECT_EQ(init_calls, std::vector<int>{1});
    EXPECT_NE(log.find("users file: dropped \"" + stale + "\": the process has ended and waits to be reaped"),
              std::string::npos)
        << log;
    EXPECT_EQ(state_letter(), 'Z') << "the test still holds the zombie";
    waitpid(killed, nullptr, 0);
}

// Why the media core was or was not initialised is in the log, with the line kept.
TEST_F(HisCoreTest, ALiveUserKeepsItsLineAndTheLogSaysWhyNothingWasInitialised)
{
    pid_t other = start_user("korrel");
    ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(other) + "/comm") == "korrel\n"; }));
    std::string other_line = "korrel," + std::to_string(other);
    write_file(state_, other_line + "\n");
    testing::internal::CaptureStdout();
    ASSERT_EQ(HisCore_Register("on", "tavrind", getpid()), 0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("users file: kept \"" + other_line + "\": the process runs"), std::string::npos) << log;
    EXPECT_NE(log.find("media core not initialised: 2 users registered"), std::string::npos) << log;
    EXPECT_TRUE(init_calls.empty());
    stop_user(other);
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
        const char *logged; // the line that names the file, what it held and the choice
    } cases[] = {
        {"IMX122\n", kSensorIMX122, "holds \"IMX122\": sensor type 2 (Sony sensor, 1920x1080 capture)"},
        {"IMX222", kSensorIMX222, "holds \"IMX222\": sensor type 3 (Sony sensor, 1920x1080 capture)"},
        {"OV9712 extra", kSensorOV9712, "holds \"OV9712\": sensor type 1 (OV9712, 1280x720 capture)"},
        {"imx122", kSensorUnknown, "holds \"imx122\": sensor type 0 (unknown sensor, 1280x720 capture)"},
        {"\x01\x02garbled", kSensorUnknown, "holds \"??garbled\": sensor type 0 (unknown sensor"},
        {"", kSensorUnknown, "holds \"\": sensor type 0 (unknown sensor"},
        {nullptr, kSensorUnknown, "missing: sensor type 0 (unknown sensor, 1280x720 capture)"},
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
        EXPECT_EQ(printed.rfind("sensor_type=" + std::to_string(c.type) + "\n", 0), 0u) << printed;
        EXPECT_NE(printed.find("sensor file " + root.path() + "/tmp/sensorType " + c.logged), std::string::npos)
            << printed;
        Vencvideoin_Get_Sensor_Type(); // read once only
        unsetenv("CAMERA_ROOT");
    }
}

} // namespace
