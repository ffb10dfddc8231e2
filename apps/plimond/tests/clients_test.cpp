// The LED server over the virtual gpio-LED device, and the clients of the GPIO daemon and
// the image-source service against their stand-ins and against peers that misbehave.
#include "daemon_process.h"
#include "gpio_util.h"
#include "gpioled.h"
#include "imgsrc_util.h"
#include "led.h"
#include "led_util.h"
#include "program_paths.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using board::gpioled::Request;
using testing_support::DaemonProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

// One camera root for the whole program: the LED server thread lives as long as it.
TempDir &camera()
{
    // Built on the first call, so whichever test runs first creates it and later ones share the
    // same directory.
    static TempDir root;
    return root;
}

// Returns a listening descriptor that the caller closes, or -1. A file left at the path is removed
// first, since bind refuses a path that exists.
int listen_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated; a
    // longer one would be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns a connected stream that the caller closes, or -1 when nobody listens at the path.
int connect_unix(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class LedServer : public ::testing::Test {
protected:
    // Runs once for the suite, as the server is started a single time. It creates its socket on
    // its own thread, so the tests may begin only when the file is there.
    static void SetUpTestSuite()
    {
        testing_support::make_camera_root(camera().path());
        setenv("CAMERA_ROOT", camera().path().c_str(), 1);
        led_server_start();
        ASSERT_TRUE(wait_until([] { return access((camera().path() + "/tmp/led.sck").c_str(), F_OK) == 0; }));
    }
    // Empties the journal before each test, so sizes and comparisons cover that test's requests
    // alone.
    void SetUp() override { board::gpioled::clear(); }

    // Sends an "off" command for `led` last and waits until the server has run it, so every
    // command sent before it has been handled too; the journal then.
    std::vector<Request> after_off(uint32_t led)
    {
        EXPECT_GT(led_util_send_command(0, led), 0);
        const Request last{kGpioLedOp0, 0}, select{kGpioLedSelect, static_cast<long>(led)};
        // A command shows up as two entries, a select and then the operation, so the last two are
        // compared. The journal must not already end with this same pair, or the wait would finish
        // before the new command has run.
        EXPECT_TRUE(wait_until([&] {
            auto journal = board::gpioled::journal();
            return journal.size() >= 2 && journal.back() == last && journal[journal.size() - 2] == select;
        }));
        return board::gpioled::journal();
    }
};

TEST_F(LedServer, CommandsBecomeDeviceRequests)
{
    // The operation comes first and the LED second: operation 2 on LED 5 becomes a select of 5
    // followed by Op2.
    ASSERT_EQ(led_util_send_command(2, 5), 8);
    // The requests arrive from the server's thread, so comparing without this wait could see the
    // select alone.
    ASSERT_TRUE(wait_until([] { return board::gpioled::journal().size() == 2; }));
    EXPECT_EQ(board::gpioled::journal(), (std::vector<Request>{{kGpioLedSelect, 5}, {kGpioLedOp2, 0}}));
    EXPECT_TRUE(wait_until([] { return read_file(camera().path() + "/var/run/gpioled") == "led5=2\n"; }))
        << read_file(camera().path() + "/var/run/gpioled");

    // An LED of 6 or more and an operation above 4 reach no device request.
    board::gpioled::clear();
    // Nothing signals a refused command. The proof is that the journal afterwards holds only the
    // two entries of the closing "off".
    led_util_send_command(1, 6);
    led_util_send_command(7, 0);
    EXPECT_EQ(after_off(1), (std::vector<Request>{{kGpioLedSelect, 1}, {kGpioLedOp0, 0}}));
}

TEST_F(LedServer, SilentAndBrokenClientsAreDropped)
{
    const std::string path = camera().path() + "/tmp/led.sck";
    // Both connections are made before the good client's and closed only after it was served, so
    // it is the server that must give up on them.
    const int silent = connect_unix(path);
    ASSERT_GE(silent, 0);
    const int half = connect_unix(path);
    ASSERT_GE(half, 0);
    // Only the beginning of a command is sent, which leaves the server waiting for the rest.
    const uint8_t part[5] = {0xF1, 0xDE, 0xBC, 0x1A, 0};
    ASSERT_EQ(write(half, part, sizeof part), 5);
    // Both are dropped after their 3 s, and the next client is served.
    EXPECT_EQ(after_off(3), (std::vector<Request>{{kGpioLedSelect, 3}, {kGpioLedOp0, 0}}));
    close(silent);
    close(half);
}

TEST(GpioLedDevice, WithoutTheDeviceEveryCallIsRefused)
{
    // The device's presence is shared by the whole program, so it has to be switched back on
    // before this test ends.
    board::gpioled::set_present(false);
    EXPECT_EQ(gpioled_open(), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gpioled_led_operation(2, 1), -3);
    EXPECT_EQ(gpioled_set_config(nullptr), -3);
    // The message carries no line break, so the two refused calls print it twice in a row.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Init API first!Init API first!");
    gpioled_close();
    gpioled_close(); // closing twice is harmless
    board::gpioled::set_present(true);
    ASSERT_EQ(gpioled_open(), 0);
    int value = -1;
    EXPECT_EQ(gpioled_write(7), 0);
    EXPECT_EQ(gpioled_read_a(&value), 0);
    EXPECT_EQ(value, 7);
    testing::internal::CaptureStdout();
    // With the device open, a null config gives -2 and a different message; while it was closed
    // the same call gave -3.
    EXPECT_EQ(gpioled_set_config(nullptr), -2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Set io err!!");
    EXPECT_EQ(gpioled_configure(nullptr, 1, 0, 0, 0), -2);
    EXPECT_EQ(gpioled_configure("net", 2, 1, 2, 3), 0);
}

// The GPIO daemon stand-in under the program's camera root.
class GpioAgainstStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        testing_support::make_camera_root(camera().path());
        setenv("CAMERA_ROOT", camera().path().c_str(), 1);
        // Removed before the daemon starts, so that log() shows only the current test's traffic.
        unlink((camera().path() + "/var/log/gpio.log").c_str());
        daemon = std::make_unique<DaemonProcess>(GPIO_DAEMON_PATH, std::vector<std::string>{}, camera().path(),
                                                 camera().path() + "/gpio-daemon.out");
        // Requests sent before the daemon listens would find no socket.
        ASSERT_TRUE(daemon->wait_output("listening"));
    }
    std::string log() const { return read_file(camera().path() + "/var/log/gpio.log"); }
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(GpioAgainstStandIn, RequestsAndReplies)
{
    // The order matters, as later reads depend on earlier sets: port 4 reads 1 because it was just
    // set, and IR_Led reads 0 before its set and 1 after it.
    EXPECT_EQ(gpio_util_set_status(4, 1, 0), 0);
    EXPECT_EQ(gpio_util_get_status_s1(4), 1);
    EXPECT_EQ(gpio_util_get_status_function("IR_Led"), 0);
    EXPECT_EQ(gpio_util_set_status_function("IR_Led", 1, 0), 0);
    EXPECT_EQ(gpio_util_get_status_function("IR_Led"), 1);
    EXPECT_EQ(gpio_util_set_status_direct(6, 1), 0);
    EXPECT_EQ(gpio_util_get_status_direct(6), 1);
    EXPECT_EQ(gpio_util_param_update(1), 0);
    char value[8];
    EXPECT_EQ(gpio_util_query(4, "Direction", value, sizeof value), 0);
    EXPECT_STREQ(value, "1");
    EXPECT_EQ(gpio_util_set_status(99, 1, 0), -6) << "an unknown port is refused";
    EXPECT_EQ(gpio_util_get_status_function("NoSuchLine"), -6);

    // Lines addressed by function name carry port 8888. The spelling "sucess" belongs to the
    // protocol and must stay: the strict test below expects a refusal for the correct word. Each
    // line is searched for on its own, so their order is not checked.
    const std::string expected_requests[] = {
        "request: GPIOM: GPIO_OP ,CMD=Set,Port=4,State=1,Duration=0\n",
        "request: GPIOM: GPIO_OP ,CMD=Get,Port=4,State=1\n",
        "request: GPIOM: GPIO_OP ,CMD=Get,Port=8888,State=1,Function_Name=IR_Led\n",
        "request: GPIOM: GPIO_OP ,CMD=Set,Port=8888,State=1,Duration=0,Function_Name=IR_Led\n",
        "request: GPIOM: GPIO_OP ,CMD=Set,Port=6,Direct,State=1\n",
        "request: GPIOM: GPIO_OP ,CMD=Get,Port=6,Direct\n",
        "request: GPIOM: GPIO_PARAM ,Update=1,Feedback=1\n",
        "request: GPIOM: GPIO_QUERY ,CMD=QUERY,Port=4,Direction\n",
        "reply: GPIOM: OP_RET Return=sucess,Status_Ret=1\n",
        "reply: GPIOM: QUERY_RET Return=sucess,Direction=1\n",
    };
    const std::string text = log();
    for (const std::string &line : expected_requests)
        EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;

    // A set with a duration goes back once the duration has passed.
    EXPECT_EQ(gpio_util_set_status(5, 1, 1), 0);
    EXPECT_TRUE(wait_until([] { return gpio_util_get_status_s1(5) == 0; }));
}

struct FakeReplyCase {
    const char *name;
    const char *reply; // null: the peer reads and never answers
    int result;
};

TEST(GpioAgainstFakePeers, RepliesAreCheckedStrictly)
{
    TempDir root;
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    // Binding the socket later needs this directory to exist.
    mkdir((root.path() + "/tmp").c_str(), 0755);
    EXPECT_EQ(gpio_util_get_status_function("IR_Led"), -1) << "no socket";

    const FakeReplyCase cases[] = {
        {"the correct spelling is refused", "GPIOM: OP_RET Return=success,Status_Ret=1", -6},
        {"Status_Ret is the result of a Get", "GPIOM: OP_RET Return=sucess,Status_Ret=1", 1},
        {"no Status_Ret reads 0", "GPIOM: OP_RET Return=sucess", 0},
        {"another head", "GPIOM: PARAM_RET Return=sucess,Status_Ret=1", -4},
        {"no Return item", "GPIOM: OP_RET Status_Ret=1", -5},
        {"a peer that never answers", nullptr, -3},
    };
    // Created after the check without a socket, then shared by the cases; each case takes one
    // connection from it.
    const int listener = listen_unix(root.path() + "/tmp/gpiom.sck");
    ASSERT_GE(listener, 0);
    for (const FakeReplyCase &c : cases) {
        // The thread refers to the loop's current case, so it must be joined before the loop moves
        // on.
        std::thread peer([&] {
            const int fd = accept(listener, nullptr, nullptr);
            char request[256];
            const ssize_t n = recv(fd, request, sizeof request, 0);
            EXPECT_GT(n, 0);
            // The reply goes out without a terminating zero byte, so the client has to work from
            // the received length.
            if (c.reply != nullptr)
                send(fd, c.reply, std::strlen(c.reply), MSG_NOSIGNAL);
            else
                recv(fd, request, sizeof request, 0); // until the client gives up and closes
            close(fd);
        });
        EXPECT_EQ(gpio_util_get_status_function("IR_Led"), c.result) << c.name;
        peer.join();
    }
    close(listener);
    // The local root ends with this test, so the variable is pointed back at the shared one for
    // whatever runs next.
    setenv("CAMERA_ROOT", camera().path().c_str(), 1);
}

TEST(ImageSource, ColourModeFollowsTheFileOrTheTimeOfDay)
{
    TempDir root;
    testing_support::make_camera_root(root.path());
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    const std::string log_path = root.path() + "/var/log/imgsrc.log";
    // Declared after the root, so it is destroyed first and the process does not outlive its
    // directory.
    DaemonProcess service(EVENT_DAEMON_PATH, {"-s", "/tmp/imgsrc.sck", "-l", log_path}, root.path(),
                          root.path() + "/imgsrc.out");
    ASSERT_TRUE(service.wait_output("listening"));

    const std::string head = "IMGSRC: IMGSRC_PARAM Update=0,Type=ImageColor,Value=";
    EXPECT_EQ(imgsrc_util_update_color_mode(kColorModeNight), 0);
    EXPECT_EQ(imgsrc_util_update_color_mode(kColorModeDay), 0);
    // The file outranks the argument: Day is passed but Mono must be sent, and below Night is
    // passed but Color is sent. One value ends in a line break and the other does not, and both
    // must be accepted.
    write_file(root.path() + "/tmp/imageColorMode", "Mono\n");
    imgsrc_util_update_color_mode(kColorModeDay);
    write_file(root.path() + "/tmp/imageColorMode", "Color");
    imgsrc_util_update_color_mode(kColorModeNight);
    const std::string expected = head + "Mono\n" + head + "Color\n" + head + "Mono\n" + head + "Color\n";
    // The log must equal the four messages exactly, so an extra or reordered one fails too.
    EXPECT_TRUE(wait_until([&] { return read_file(log_path) == expected; })) << read_file(log_path);
    setenv("CAMERA_ROOT", camera().path().c_str(), 1);
}

} // namespace
