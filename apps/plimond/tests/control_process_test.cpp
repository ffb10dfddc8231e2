// Platform control in the real plimond: system actions sent the way the camera's other
// parts send them, seen at the GPIO daemon and image-source stand-ins, in the LED
// states of the virtual gpio-LED device, the PWM device and "/tmp/dayNightMode".
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testing_support::DaemonProcess;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;
using testing_support::write_file;

std::size_t occurrences(const std::string &text, const std::string &needle)
{
    std::size_t n = 0;
    // The search resumes one character further on, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class Control : public ::testing::Test {
protected:
    void start(const std::string &gpio_lines = "")
    {
        testing_support::make_camera_root(root.path());
        write_file(root.file("/etc/device.conf"), "Event.MaxCnt=0\nProperties.Network.LEDControl.Mode=eth0\n"
                                                  "ImageSource.S0.DayNight.IRLevel=40\n");
        if (!gpio_lines.empty())
            write_file(root.file("/etc/gpiom.conf"), gpio_lines);
        gpio = std::make_unique<DaemonProcess>(GPIO_DAEMON_PATH, std::vector<std::string>{}, root.path(),
                                               root.path() + "/gpio.out");
        imgsrc = std::make_unique<DaemonProcess>(
            EVENT_DAEMON_PATH, std::vector<std::string>{"-s", "/tmp/imgsrc.sck", "-l", imgsrc_log()}, root.path(),
            root.path() + "/imgsrc.out");
        ASSERT_TRUE(gpio->wait_output("listening"));
        ASSERT_TRUE(imgsrc->wait_output("listening"));
        plimond = std::make_unique<DaemonProcess>(PLIMOND_PATH, std::vector<std::string>{"-d", "1"}, root.path(),
                                                  root.path() + "/plimond.out");
        ASSERT_TRUE(plimond->wait_output("init db finish!"));
        // Ready means ready for LED commands too: one sent now must not be lost.
        ASSERT_EQ(access((root.path() + "/tmp/led.sck").c_str(), F_OK), 0) << "the LED server's socket";
    }
    // The value is a letter, mostly with a number, then a colon and a state sign, such as "S0:|".
    // Returning from here does not mean the action has taken effect.
    void action(const std::string &value)
    {
        testing_support::unix_exchange(root.path() + "/tmp/iaction.sck", "ACTION: SYSTEM_ACTION_OP,Action=" + value);
    }
    std::string imgsrc_log() const { return root.path() + "/var/log/imgsrc.log"; }
    std::string gpio_log() const { return read_file(root.path() + "/var/log/gpio.log"); }
    std::string file(const char *rel) const { return read_file(root.path() + rel); }
    // The stand-ins log what they receive on their own time: wait for the line.
    bool logged(const char *rel, const std::string &text) const
    {
        // Searches the whole file each time, so a line logged earlier also matches. A test has to
        // look for text that only the new action produces.
        return wait_until([&] { return file(rel).find(text) != std::string::npos; });
    }
    bool imgsrc_shows(const std::string &text) const { return logged("/var/log/imgsrc.log", text); }
    bool gpio_shows(const std::string &text) const { return logged("/var/log/gpio.log", text); }
    // The LEDs' last operations as the gpio-LED device shows them; a failure shows the
    // device's last state and what plimond said.
    ::testing::AssertionResult leds_are(const std::map<int, int> &wanted) const
    {
        // Kept outside the polling function so that a failure can show the last state read.
        std::string state;
        if (wait_until([&] {
                state = file("/var/run/gpioled");
                for (const auto &[led, operation] : wanted)
                    if (state.find("led" + std::to_string(led) + "=" + std::to_string(operation) + "\n") ==
                        std::string::npos)
                        return false;
                return true;
            }))
            return ::testing::AssertionSuccess();
        const std::string said = plimond->output();
        return ::testing::AssertionFailure() << "the LEDs stayed at\n"
                                             << state << "plimond's last output:\n"
                                             << said.substr(said.size() > 3000 ? said.size() - 3000 : 0);
    }

    // Declared before the processes and so destroyed after them, which keeps their directory in
    // place until they are gone. Of the three, plimond goes first and its services follow.
    TempDir root;
    std::unique_ptr<DaemonProcess> gpio, imgsrc, plimond;
};

TEST_F(Control, NightThenDayOverTheGpioLines)
{
    start();
    action("D:\\");
    ASSERT_TRUE(wait_until([&] { return file("/tmp/dayNightMode") == "Night"; }));
    EXPECT_TRUE(imgsrc_shows("IMGSRC: IMGSRC_PARAM Update=0,Type=ImageColor,Value=Mono"));
    EXPECT_TRUE(gpio_shows("CMD=Set,Port=8888,State=1,Duration=0,Function_Name=IR_Led")) << gpio_log();
    EXPECT_TRUE(gpio_shows("CMD=Set,Port=8888,State=1,Duration=0,Function_Name=ICRControl")) << gpio_log();

    action("D:/");
    ASSERT_TRUE(wait_until([&] { return file("/tmp/dayNightMode") == "Day"; }));
    EXPECT_TRUE(imgsrc_shows("Value=Color"));
    // State=0 sets these lines apart from the night's entries, which carry State=1 and are still
    // in the log.
    EXPECT_TRUE(gpio_shows("State=0,Duration=0,Function_Name=IR_Led")) << gpio_log();
    EXPECT_TRUE(gpio_shows("State=0,Duration=0,Function_Name=ICRControl")) << gpio_log();
    // Taken only after both day lines have arrived; a late one would otherwise look like a change
    // made by the repeated action.
    const std::string log = gpio_log();

    action("D:/"); // already day: only the log line
    // The first day action printed this line once, so a count of 2 shows that the second has been
    // handled and the GPIO log can be compared.
    ASSERT_TRUE(wait_until([&] { return occurrences(plimond->output(), "action day!") == 2; }));
    EXPECT_EQ(gpio_log(), log);
}

TEST_F(Control, TheLampOnPwmWhenNoGpioLineDrivesIt)
{
    // The list names ICRControl but no IR_Led line, so the lamp has to be driven by PWM. The
    // configured IRLevel of 40 appears as a duty of 400 in a period of 1000, which is 40 %.
    start("Ports=8\nICRControl=9\n");
    action("D:\\");
    EXPECT_TRUE(wait_until([&] { return file("/var/run/pwm") == "pwm0=enable=1,duty=400,period=1000\n"; }))
        << file("/var/run/pwm");
    action("D:/");
    // Switching off clears only the enable value; duty and period stay as they were.
    EXPECT_TRUE(wait_until([&] { return file("/var/run/pwm") == "pwm0=enable=0,duty=400,period=1000\n"; }))
        << file("/var/run/pwm");
}

TEST_F(Control, LedsFollowTheStates)
{
    start();
    action("S0:|");
    EXPECT_TRUE(leds_are({{4, 0}, {5, 2}})) << "SD card present and idle";
    action("S0:^");
    EXPECT_TRUE(leds_are({{4, 0}, {5, 3}})) << "SD card writing";
    // The first network message sets the network LEDs up and is shown itself.
    action("N0:/");
    EXPECT_TRUE(leds_are({{2, 0}, {3, 2}})) << "eth0 plugged";
    EXPECT_TRUE(gpio_shows("State=1,Duration=0,Function_Name=ETH_Led_Green_Ctrl")) << gpio_log();
    action("N0:^");
    EXPECT_TRUE(leds_are({{2, 0}, {3, 1}})) << "eth0 sending";
    action("P:/");
    EXPECT_TRUE(leds_are({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}})) << "all on";
    EXPECT_TRUE(gpio_shows("State=1,Duration=0,Function_Name=IR_Led"));
    action("I:\\");
    EXPECT_TRUE(leds_are({{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}})) << "all off";
    action("I:/");
    // LED 3 returns to 1 and LED 5 to 3, the values set by "N0:^" and "S0:^" before everything was
    // switched on and off. The states must therefore survive both overrides.
    EXPECT_TRUE(leds_are({{1, 2}, {3, 1}, {5, 3}})) << "normal again: the states shown afresh";
    action("B:/");
    EXPECT_TRUE(leds_are({{0, 0}, {1, 2}}));
}

TEST_F(Control, BurnInBlinksThePowerLed)
{
    start();
    action("F:/");
    // The dark phase has to be seen first, since LED 0 comes on again by itself.
    ASSERT_TRUE(leds_are({{0, 0}, {1, 0}}));
    EXPECT_TRUE(leds_are({{0, 2}})) << "on again after 3 s";
    action("F:/");
    action("F:\\");
    // Each of the two "F:/" actions prints the start line, and "F:\" adds none.
    EXPECT_EQ(occurrences(plimond->output(), "BurnIn mode start"), 2u);
}

TEST_F(Control, DumpAndValuesThatChangeNothing)
{
    start();
    // Accepted and refused values are mixed: X is no known type, and L7, C4 and S1 have numbers
    // out of range. The accepted L1, C0, T0 and W leave the marks that the dump below must show.
    for (const char *value : {"L1:/", "C0:/", "T0:/", "W:/", "X:/", "L7:/", "C4:\\", "S1:|", "N7:/", "L:/", "Ok"})
        action(value);
    ASSERT_TRUE(plimond->wait_output("invalid type(X, X:/)!"));
    EXPECT_TRUE(plimond->wait_output("invalid number in L7:/"));
    EXPECT_TRUE(plimond->wait_output("invalid number in C4:\\"));
    EXPECT_TRUE(plimond->wait_output("invalid number in S1:|"));
    // The dump shows the displayed record once the LED state thread has passed.
    ASSERT_TRUE(wait_until([&] {
        // The dump is asked for again at each attempt, because one printed too early shows the old
        // record and does not change afterwards.
        action("Z:/");
        const std::string out = plimond->output();
        return out.find("CAM1 plug = 0, send = 0, event = 1") != std::string::npos &&
               out.find("CAM0 plug = 1, send = 1, event = 0") != std::string::npos &&
               out.find("WEB = 1, logintime = -1") != std::string::npos;
    })) << plimond->output();
    // CAM3 was not addressed, so its zeros show that the refused numbers did not spill into
    // another camera's entry.
    EXPECT_NE(plimond->output().find("CAM3 plug = 0, send = 0, event = 0"), std::string::npos);
}

} // namespace
