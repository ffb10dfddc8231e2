// The board's gpio-LED device "/dev/ulmo_gpioled". There is no such device on this
// machine and no device node is ever opened: board_dev_open() of that path (under the
// camera root, or as given) hands out the descriptor of a virtual device that takes the
// driver's requests, keeps a journal for tests and writes each LED's last operation to
// "/var/run/gpioled" under the camera root as "led<n>=<operation>" lines. Other paths go
// to the real calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
int board_dev_open(const char *path, int flags);
int board_dev_ioctl(int fd, unsigned long request, void *arg);
int board_dev_close(int fd);
}

// Requests of the gpio-LED driver (plain small numbers, as the driver defines them).
inline constexpr unsigned long kGpioLedOp2 = 21;       // LED operation 2 on the selected LED; arg 0
inline constexpr unsigned long kGpioLedOp0 = 32;       // LED operation 0; arg 0
inline constexpr unsigned long kGpioLedOp3 = 33;       // LED operation 3; arg 0
inline constexpr unsigned long kGpioLedOp1 = 34;       // LED operation 1; arg 0
inline constexpr unsigned long kGpioLedOp4 = 35;       // LED operation 4; arg 0
inline constexpr unsigned long kGpioLedSelect = 36;    // arg: int * holding the LED number
inline constexpr unsigned long kGpioLedConfigure = 37; // arg: GpioLedConfig *
inline constexpr unsigned long kGpioLedCommand = 38;   // arg 0
inline constexpr unsigned long kGpioLedReadA = 39;     // arg: int * receiving a value
inline constexpr unsigned long kGpioLedReadB = 40;     // arg: int * receiving a value
inline constexpr unsigned long kGpioLedWrite = 41;     // arg: int * holding a value
inline constexpr unsigned long kGpioLedLedWrite = 42;  // arg: the value itself, after a select

inline constexpr int kGpioLedCount = 6;

// Argument of the configure request: a name, the LED and three parameter bytes.
struct GpioLedConfig {
    char name[20];
    uint8_t led;
    uint8_t params[3];
};
static_assert(sizeof(GpioLedConfig) == 24);
static_assert(offsetof(GpioLedConfig, led) == 20);

namespace board::gpioled {

struct Request {
    unsigned long request;
    long value; // the int behind a pointer argument, the value argument, or the LED of a configure
    bool operator==(const Request &) const = default;
};

std::vector<Request> journal(); // every accepted request, in order
void clear();                   // forgets the journal and the LEDs' state
// Makes opening the device fail (as if the driver were not loaded).
void set_present(bool present);

} // namespace board::gpioled
