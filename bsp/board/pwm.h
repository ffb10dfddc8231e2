// The board's PWM device "/dev/pwm" (the infrared lamp can hang on channel 0). There is
// no such device on this machine: board_dev_open() of that path hands out the
// descriptor of a virtual device that takes request 1 with a PwmCommand and writes the
// channels' settings to "/var/run/pwm" under the camera root, one line per channel that
// was ever set: "pwm<channel>=enable=<0|1>,duty=<duty>,period=<period>".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr unsigned long kPwmSet = 1; // arg: PwmCommand *
inline constexpr int kPwmChannels = 4;

// The argument of the set request: 16 bytes.
struct PwmCommand {
    uint8_t channel;
    uint8_t pad0[3];
    uint32_t duty;
    uint32_t period;
    uint8_t enable;
    uint8_t pad1[3];
};
static_assert(sizeof(PwmCommand) == 16);
static_assert(offsetof(PwmCommand, duty) == 4 && offsetof(PwmCommand, period) == 8 &&
              offsetof(PwmCommand, enable) == 12);

namespace board::pwm {

// What board_dev_open/ioctl/close do for the PWM device (called by them).
bool is_device(const char *path);
int open_device();
bool owns(int fd);
int request(int fd, unsigned long number, void *arg);
void release(int fd);

} // namespace board::pwm
