// The virtual gpio-LED device. Its descriptors are real (eventfd) descriptors, so they
// never collide with the process's other descriptors.
#include "gpioled.h"

#include "camera_root.h"
#include "state_file.h"
#include "pwm.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *kDevicePath = "/dev/ulmo_gpioled";
constexpr const char *kStatePath = "/var/run/gpioled";

// One state for all descriptors of the device. Every access holds `mutex`; run() and write_state()
// expect their caller to hold it.
struct Device {
    std::mutex mutex;
    // Only the keys count: a descriptor is the device's own while it is in the map.
    std::map<int, bool> open_fds;
    std::vector<board::gpioled::Request> journal;
    // Taken from the select request as it comes, without a range check; the LED operations check
    // it when they use it. -1 until the first select.
    int selected = -1;
    // Needs one -1 for each LED: an element left out would be 0, which reads as operation 0 having
    // been run.
    std::array<int, kGpioLedCount> last_operation{-1, -1, -1, -1, -1, -1};
    int stored_value = 0;
    bool present = true;
};

Device &device()
{
    static Device state;
    return state;
}

bool is_device(const char *path) { return camera_path(kDevicePath) == path || std::string_view(path) == kDevicePath; }

// The request numbers do not follow the operation numbers: 21 is operation 2 and 32 is operation
// 0. -1 tells run() to try the other requests.
int operation_of(unsigned long request)
{
    switch (request) {
    case kGpioLedOp0: return 0;
    case kGpioLedOp1: return 1;
    case kGpioLedOp2: return 2;
    case kGpioLedOp3: return 3;
    case kGpioLedOp4: return 4;
    default: return -1;
    }
}

// Rewrites the state file: one "led<n>=<operation>" line per LED that was ever operated.
void write_state(const Device &d)
{
    std::string text;
    for (int led = 0; led < kGpioLedCount; ++led)
        if (d.last_operation[led] >= 0)
            text += "led" + std::to_string(led) + "=" + std::to_string(d.last_operation[led]) + "\n";
    board::write_state_file(kStatePath, text);
}

// Runs one request on the open device; 0, or -1 with errno.
int run(Device &d, unsigned long request, void *arg)
{
    const long plain = static_cast<long>(reinterpret_cast<intptr_t>(arg));
    if (const int operation = operation_of(request); operation >= 0) {
        // Refused before the journal is touched, so an operation without a valid selection leaves
        // no trace.
        if (d.selected < 0 || d.selected >= kGpioLedCount) {
            errno = EINVAL;
            return -1;
        }
        d.journal.push_back({request, 0});
        // After a select of LED 2, request 33 stores 3 here and the state file gets the line
        // "led2=3".
        d.last_operation[d.selected] = operation;
        write_state(d);
        return 0;
    }
    switch (request) {
    case kGpioLedSelect:
    case kGpioLedWrite:
        // A null pointer leaves the switch for the EFAULT return at the end, with nothing
        // journaled.
        if (arg == nullptr)
            break;
        d.journal.push_back({request, *static_cast<const int *>(arg)});
        if (request == kGpioLedSelect)
            d.selected = *static_cast<const int *>(arg);
        else
            d.stored_value = *static_cast<const int *>(arg);
        return 0;
    case kGpioLedReadA:
    case kGpioLedReadB:
        if (arg == nullptr)
            break;
        *static_cast<int *>(arg) = d.stored_value;
        // Both reads give back what the last kGpioLedWrite stored, or 0 before any; the journal
        // records the value handed out.
        d.journal.push_back({request, d.stored_value});
        return 0;
    case kGpioLedConfigure:
        if (arg == nullptr)
            break;
        d.journal.push_back({request, static_cast<const GpioLedConfig *>(arg)->led});
        return 0;
    case kGpioLedCommand:
    case kGpioLedLedWrite:
        // These two carry no pointer: the argument itself is the number to record, and no LED
        // state changes.
        d.journal.push_back({request, plain});
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
    errno = EFAULT;
    return -1;
}

} // namespace

extern "C" {

int board_dev_open(const char *path, int flags)
{
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The virtual devices are tried first; `flags` matters only to the real open().
    if (board::pwm::is_device(path))
        return board::pwm::open_device();
    if (!is_device(path))
        return open(path, flags);
    Device &d = device();
    std::lock_guard lock(d.mutex);
    if (!d.present) {
        errno = ENOENT;
        return -1;
    }
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0)
        d.open_fds[fd] = true;
    return fd;
}

int board_dev_ioctl(int fd, unsigned long request, void *arg)
{
    if (board::pwm::owns(fd))
        return board::pwm::request(fd, request, arg);
    Device &d = device();
    std::unique_lock lock(d.mutex);
    if (!d.open_fds.contains(fd)) {
        // Released before the real ioctl(), which may block and would otherwise hold up every user
        // of the virtual device.
        lock.unlock();
        return ioctl(fd, request, arg);
    }
    return run(d, request, arg);
}

int board_dev_close(int fd)
{
    // Both devices forget the descriptor before it is closed. Afterwards the kernel may give the
    // same number to another thread's open(), and a late erase would hit that one. For a
    // descriptor neither device owns, this does nothing.
    board::pwm::release(fd);
    Device &d = device();
    {
        std::lock_guard lock(d.mutex);
        d.open_fds.erase(fd);
    }
    return close(fd);
}

} // extern "C"

namespace board::gpioled {

std::vector<Request> journal()
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    return d.journal;
}

// Open descriptors and the set_present() setting stay, and the state file keeps its text until the
// next LED operation.
void clear()
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    d.journal.clear();
    d.selected = -1;
    d.last_operation.fill(-1);
    d.stored_value = 0;
}

void set_present(bool present)
{
    Device &d = device();
    std::lock_guard lock(d.mutex);
    // Looked at only when opening: descriptors already handed out go on working.
    d.present = present;
}

} // namespace board::gpioled
