// The sensor bus devices "/dev/ssp" and "/dev/hi_i2c" as a virtual sensor register file.
// Descriptors of the virtual devices are real (eventfd) descriptors so they never collide
// with the process's other descriptors.
#include "camera_root.h"
#include "mpp_devices.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Routes open, ioctl and close either to a virtual sensor or to the real system calls. Open
// matches the path and notes the new descriptor with its device kind, ioctl looks the descriptor
// up and passes unknown ones to the kernel, and close drops the note. Register files, write log
// and presence flags sit in one state object behind one mutex, which the functions of
// mpp::sensor_bus take too.
enum class Device { Ssp, I2c };

// The line-length registers 0x7A and 0x7B of the sensor at I2C address 0x48 read 0x04,
// 0x65 (1125) from power-on; every other register reads 0.
std::map<uint32_t, uint8_t> i2c_power_on() { return {{0x48u << 16 | 0x7A, 0x04}, {0x48u << 16 | 0x7B, 0x65}}; }

struct Bus {
    std::mutex mutex;
    std::map<int, Device> open_devices;
    std::array<uint8_t, 0x1000> ssp{};
    std::vector<uint32_t> writes;
    std::map<uint32_t, uint8_t> i2c = i2c_power_on(); // dev_addr << 16 | reg
    bool ssp_present = true, i2c_present = true;
};

Bus &bus() {
    static Bus state;
    return state;
}

// Matches both the path as camera_path maps it and the bare device name, so a caller may pass
// either.
bool is(const char *path, const char *device) {
    return camera_path(device) == path || std::string_view(path) == device;
}

} // namespace

extern "C" {

int mpp_dev_open(const char *path, int flags) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    const bool ssp = is(path, "/dev/ssp"), i2c = !ssp && is(path, "/dev/hi_i2c");
    if (!ssp && !i2c) return open(path, flags);
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    if ((ssp && !b.ssp_present) || (i2c && !b.i2c_present)) {
        errno = ENOENT;
        return -1;
    }
    const int fd = eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) b.open_devices[fd] = ssp ? Device::Ssp : Device::I2c;
    return fd;
}

int mpp_dev_ioctl(int fd, unsigned long request, void *arg) {
    Bus &b = bus();
    std::unique_lock lock(b.mutex);
    auto it = b.open_devices.find(fd);
    if (it == b.open_devices.end()) {
        // Unlocks first, so a real ioctl that blocks does not hold up the virtual devices.
        lock.unlock();
        return ioctl(fd, request, arg);
    }
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    // Both request numbers are 3, so the device kind noted at open decides how arg is read.
    if (it->second == Device::Ssp && request == kSspWriteWord) {
        const uint32_t word = *static_cast<const uint32_t *>(arg) & 0xFFFFFF;
        // Word 0x021234 stores 0x34 in register 0x212. The mask keeps the low four bits of the
        // bank, while the log keeps all 24 bits of the word.
        b.ssp[(word >> 8) & 0xFFF] = static_cast<uint8_t>(word);
        b.writes.push_back(word);
        return 0;
    }
    if (it->second == Device::I2c && request == kI2cRead) {
        auto *req = static_cast<I2cReadRequest *>(arg);
        auto reg = b.i2c.find((req->dev_addr & 0xFF) << 16 | (req->reg_addr & 0xFFFF));
        req->data = reg == b.i2c.end() ? 0 : reg->second;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int mpp_dev_close(int fd) {
    Bus &b = bus();
    {
        std::lock_guard lock(b.mutex);
        // Forget the descriptor before closing it: once closed, its number may be handed out
        // again, and a later erase could remove the new owner's entry.
        b.open_devices.erase(fd);
    }
    return close(fd);
}

} // extern "C"

namespace mpp::sensor_bus {

uint8_t ssp_register(unsigned reg) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    return b.ssp[reg & 0xFFF];
}

std::vector<uint32_t> ssp_writes() {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    return b.writes;
}

// Open descriptors and the presence flags are left as they are.
void clear() {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    b.writes.clear();
    b.ssp.fill(0);
    b.i2c = i2c_power_on();
}

void set_i2c_register(uint8_t dev_addr, uint16_t reg, uint8_t value) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    b.i2c[uint32_t(dev_addr) << 16 | reg] = value;
}

void set_device_present(bool ssp_present, bool i2c_present) {
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    b.ssp_present = ssp_present;
    b.i2c_present = i2c_present;
}

} // namespace mpp::sensor_bus
