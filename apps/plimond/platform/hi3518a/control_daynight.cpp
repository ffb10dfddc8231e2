// Day and night: the infrared lamp (a GPIO line named IR_Led, or PWM channel 0), the
// infrared cut filter, an external infrared line, the image's colour mode and
// "/tmp/dayNightMode".
#include "control.h"

#include "camera_log.h"
#include "camera_root.h"
#include "config_store.h"
#include "control_state.h"
#include "gpio_util.h"
#include "gpioled.h"
#include "imgsrc_util.h"
#include "pwm.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <thread>
#include <unistd.h>

namespace {

// The infrared duty is the IR level times ten, measured against this period: level 35 gives 350 of
// 1000, and level 100 gives the whole period.
constexpr uint32_t kPwmPeriod = 1000;

void write_mode_file(const char *word)
{
    const std::string path = camera_path("/tmp/dayNightMode");
    // O_TRUNC matters because the words differ in length: "Day" written over "Night" would
    // otherwise leave "Dayht". O_NOFOLLOW makes the open fail when the last part of the path is a
    // symbolic link. The file gets the bare word, without a newline.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        VLOG(0, "open %s failed.(%s)\n", "/tmp/dayNightMode", std::strerror(errno));
        return;
    }
    const std::size_t length = std::strlen(word);
    if (write(fd, word, length) != static_cast<ssize_t>(length))
        VLOG(0, "write %s failed.(%s)\n", "/tmp/dayNightMode", std::strerror(errno));
    close(fd);
}

// The lamp on (night) or off: the GPIO line when the GPIO daemon knows IR_Led, else PWM
// channel 0 when it drives the lamp.
void infrared_lamp(bool on)
{
    // A negative status means that no IR_Led line is known, and that sends the choice on to the
    // PWM test. The choice is made anew at every call, so nothing about the hardware is remembered
    // here.
    const int nret = gpio_util_get_status_function("IR_Led");
    VLOG(0, "gpio_util_get_status_function(IR_Led), nret=%d\n", nret);
    if (nret >= 0) {
        gpio_util_set_status_function("IR_Led", on ? 1 : 0, 0);
    } else if (control_pwm_function_init(0) == 1) {
        g_control.ir_pwm_enable = on ? 1 : 0;
        control_pwm_set(0, on ? 1 : 0);
    } else {
        VLOG(kLogAlways, "IR_Led::invalid hardware mode!!\n");
    }
}

} // namespace

void control_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A negative channel and an unreadable store both give 0, so a caller cannot tell them from a
// channel with another function.
int control_pwm_function_init(int channel)
{
    if (channel < 0) {
        VLOG(kLogAlways, "invalid set number(%d)!\n", channel);
        return 0;
    }
    ConfigStore store("/etc/hardware.conf");
    if (!store.ok())
        return 0;
    // The longest key, with a ten-digit channel, takes 3 + 10 + 9 characters and the terminator,
    // 23 bytes in all.
    char key[32];
    std::snprintf(key, sizeof key, "PWM%d.Function", channel);
    return strcasecmp(store.text(key).c_str(), "IR_Led") == 0 ? 1 : 0;
}

void control_ir_level_set()
{
    ConfigStore store;
    if (!store.ok())
        return;
    char value[16];
    if (!store.read("ImageSource.S0.DayNight.IRLevel", value, sizeof value)) {
        VLOG(kLogAlways, "get ImageSource.S0.DayNight.IRLevel failed.\n");
        return;
    }
    const int level = std::atoi(value);
    VLOG(1, "level=%d\n", level);
    // A level outside 0 to 100 leaves the stored duty as it was. Level 60 stores 600.
    if (level >= 0 && level <= 100 && level * 10 != g_control.ir_duty)
        g_control.ir_duty = level * 10;
}

void control_pwm_set(int channel, int enable)
{
    // The range test comes before the channel is narrowed to uint8_t below, where 256 would turn
    // into 0.
    if (channel < 0 || channel >= kPwmChannels) {
        VLOG(kLogAlways, "invalid PWM number(%d)\n", channel);
        return;
    }
    const std::string path = camera_path("/dev/pwm");
    const int fd = board_dev_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        VLOG(kLogAlways, "open %s failed.(%s)\n", "/dev/pwm", std::strerror(errno));
        return;
    }
    // A negative duty means that the level has not been read yet. Later calls reuse the stored
    // duty, so a changed level takes effect through control_ir_level_set() and a new call of this
    // function.
    if (g_control.ir_duty < 0)
        control_ir_level_set();
    const int duty = g_control.ir_duty;
    VLOG(0, "pwm number=%d, duty=%d(0x%x), period=%d(0x%x), enable=%d\n", channel, duty, duty, kPwmPeriod,
         kPwmPeriod, enable);
    PwmCommand command{};
    command.channel = static_cast<uint8_t>(channel);
    command.duty = static_cast<uint32_t>(duty);
    command.period = kPwmPeriod;
    command.enable = enable ? 1 : 0;
    if (board_dev_ioctl(fd, kPwmSet, &command) != 0)
        VLOG(kLogAlways, "ioctl failed.(%s)\n", std::strerror(errno));
    board_dev_close(fd);
}

int control_ext_ir_init(int mode)
{
    ConfigStore store;
    if (!store.ok())
        return -1;
    // The comparison is exact, so any other text, "Yes" included, means no external line and
    // counts as success.
    if (store.text("ImageSource.S0.DayNight.ExtIR") != "yes")
        return 0;
    const int port = store.has("ImageSource.S0.DayNight.IOPort.ExtIR")
                         ? store.number("ImageSource.S0.DayNight.IOPort.ExtIR")
                         : -1;
    VLOG(0, "do Ext IR! [%d]\n", mode);
    gpio_util_set_status(port, mode != 1 ? 1 : 0, 0);
    return 0;
}

void control_day_night(bool day)
{
    const int wanted = day ? kDay : kNight;
    // The work is done on a change alone. The record starts as kUnknown, so the first call runs
    // whichever mode it asks for. A change holds the caller for at least the one-second pause.
    if (g_control.day_night != wanted) {
        if (day) {
            infrared_lamp(false);
            gpio_util_set_status_function("ICRControl", 0, 0);
            control_ext_ir_init(1);
            control_sleep_ms(1000); // the filter settles before the picture turns to colour
            imgsrc_util_update_color_mode(kColorModeDay);
            write_mode_file("Day");
        } else {
            // Night runs the other way round: the picture leaves colour first, and the lamp and
            // filter switch a second later, so the colour picture is not taken under infrared
            // light.
            imgsrc_util_update_color_mode(kColorModeNight);
            control_sleep_ms(1000);
            infrared_lamp(true);
            gpio_util_set_status_function("ICRControl", 1, 0);
            control_ext_ir_init(2);
            write_mode_file("Night");
        }
    }
    // Stored after the steps above, so another thread reads the old mode until the switch is
    // finished.
    g_control.day_night = wanted;
    VLOG(0, "action %s!\n", day ? "day" : "night");
}
