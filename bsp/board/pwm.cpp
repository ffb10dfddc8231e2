// The virtual PWM device. Its descriptors are real (eventfd) descriptors.
#include "pwm.h"

#include "camera_root.h"
#include "state_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <sys/eventfd.h>

namespace {

constexpr const char *kDevicePath = "/dev/pwm";
constexpr const char *kStatePath = "/var/run/pwm";

// `set` turns true with the first accepted command and keeps channels never touched out of the
// state file.
struct Channel {
    bool set = false;
    uint32_t duty = 0, period = 0;
    int enable = 0;
};

// Has a mutex of its own; the board_dev calls come here before taking the gpio-LED lock, so the
// two are not held together.
struct Device {
    std::mutex mutex;
    std::set<int> fds;
    std::array<Channel, kPwmChannels> channels{};
};

Device &device()
{
    static Device state;
    return state;
}

void write_state(const Device &d)
{
    std::string text;
    for (int n = 0; n < kPwmChannels; ++n) {
        const Channel &c = d.channels[n];
        if (c.set)
            text += "pwm" + std::to_string(n) + "=enable=" + std::to_string(c.enable) + ",duty=" +
                    std::to_string(c.duty) + ",period=" + std::to_string(c.period) + "\n";
    }
    board::write_state_file(kStatePath, text);
}

} // namespace

namespace board::pwm {

bool is_device(const char *path) { return camera_path(kDevicePath) == path || std::string_view(path) == kDevicePath; }

int open_device()
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0)
        d.fds.insert(fd);
    return fd;
}

bool owns(int fd)
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    return d.fds.contains(fd);
}

// The descriptor is not looked at: board_dev_ioctl() has asked owns() already, and all descriptors
// share the same channels.
int request(int, unsigned long number, void *arg)
{
    if (number != kPwmSet) {
        errno = ENOTTY;
        return -1;
    }
    const auto *command = static_cast<const PwmCommand *>(arg);
    if (command == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // A duty equal to the period is accepted, a period of 0 is not. A refused command leaves the
    // channel as it was.
    if (command->channel >= kPwmChannels || command->period == 0 || command->duty > command->period) {
        errno = EINVAL;
        return -1;
    }
    Device &d = device();
    std::lock_guard lock(d.mutex);
    // Any nonzero enable is stored as 1: channel 0 with enable 7, duty 500 and period 1000 gives
    // "pwm0=enable=1,duty=500,period=1000".
    d.channels[command->channel] = Channel{true, command->duty, command->period, command->enable ? 1 : 0};
    // Written under the lock, so that two requests cannot use the same temporary file at once.
    write_state(d);
    return 0;
}

void release(int fd)
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    d.fds.erase(fd);
}

} // namespace board::pwm
