/*
 * Turns LED commands from a local socket into requests on the gpio-LED device. led_server_start()
 * opens the device, creates the socket and starts a detached thread, which takes one connection at
 * a time, reads one command from it and passes it to led_server_run_command(). From there a select
 * request and an operation request go to the device. The functions share one atomic descriptor,
 * which is -1 while the device is closed. When accepting ends, the thread closes the device.
 */
#include "led.h"

#include "camera_log.h"
#include "camera_root.h"
#include "gpioled.h"
#include "ipc.h"
#include "led_util.h"
#include "unix_socket.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

constexpr const char *kDevicePath = "/dev/ulmo_gpioled";
constexpr int kCommandWaitMs = 3000;

// Atomic because the starting thread opens the device while the server thread uses it and may
// close it.
std::atomic<int> g_device_fd{-1};

// The device descriptor, or -1 after printing the notice of a device that is not open.
int device_or_notice()
{
    const int fd = g_device_fd.load();
    if (fd < 0) {
        std::printf("Init API first!");
        std::fflush(stdout);
    }
    return fd;
}

int request(unsigned long number, void *arg)
{
    const int fd = device_or_notice();
    if (fd < 0)
        return -3;
    return board_dev_ioctl(fd, number, arg);
}

// Carries the number itself in the pointer argument of the request, where gpioled_write passes the
// address of its value.
void *value_arg(long value) { return reinterpret_cast<void *>(value); }

// The operation number is the index here, so it must be checked against 0 to 4 first.
constexpr unsigned long kOperationRequests[] = {kGpioLedOp0, kGpioLedOp1, kGpioLedOp2, kGpioLedOp3, kGpioLedOp4};

// Serves one connection: a command has 3 s to arrive whole.
void serve(IpcHandle *connection)
{
    const int fd = IPC_Select_Object(connection);
    pollfd waiting{fd, POLLIN, 0};
    // A timeout (0) and an error (-1) both drop the connection. Connections are served in turn, so
    // a silent client delays the next one by 3 s at most at this point.
    if (poll(&waiting, 1, kCommandWaitMs) <= 0)
        return;
    // A client that stops in the middle of a frame must not hold the server either.
    set_receive_timeout(fd, kCommandWaitMs / 1000, 0);
    LedCommand command{};
    if (IPC_FullRecv(connection, &command, sizeof command, 0) <= 0)
        return;
    led_server_run_command(command.operation, command.led);
}

void led_server_thread(IpcHandle *server)
{
    while (IpcHandle *connection = IPC_Server_Accept(server, 0)) {
        serve(connection);
        // The loop owns the connection and destroys it whichever way serve() returned.
        IPC_Destroy(connection);
    }
    gpioled_close();
}

} // namespace

int gpioled_open()
{
    const std::string path = camera_path(kDevicePath);
    const int fd = board_dev_open(path.c_str(), O_RDWR | O_CLOEXEC);
    g_device_fd.store(fd < 0 ? -1 : fd);
    return fd < 0 ? -1 : 0;
}

void gpioled_close()
{
    // exchange() hands the descriptor to one caller and leaves -1 behind, so two closes at once
    // cannot close the same number twice.
    const int fd = g_device_fd.exchange(-1);
    if (fd >= 0)
        board_dev_close(fd);
}

int gpioled_select(int led) { return request(kGpioLedSelect, &led); }

int gpioled_led_operation(int operation, int led)
{
    if (operation < 0 || operation > 4)
        return 0;
    // The operation's request carries no LED number and relies on this select. If the select
    // fails, its result is returned and no operation is sent.
    const int selected = gpioled_select(led);
    if (selected != 0)
        return selected;
    return request(kOperationRequests[operation], nullptr);
}

int gpioled_write(int value) { return request(kGpioLedWrite, &value); }

int gpioled_read_a(int *value)
{
    // The device fills a local, so the caller's variable changes on success alone. A null pointer
    // is accepted: the request is still made and its value dropped.
    int read = 0;
    const int result = request(kGpioLedReadA, &read);
    if (result == 0 && value != nullptr)
        *value = read;
    return result;
}

int gpioled_read_b(int *value)
{
    int read = 0;
    const int result = request(kGpioLedReadB, &read);
    if (result == 0 && value != nullptr)
        *value = read;
    return result;
}

int gpioled_command() { return request(kGpioLedCommand, nullptr); }

int gpioled_set_config(const void *record)
{
    // Tested before the record, so a closed device gives -3 even for a null record.
    if (device_or_notice() < 0)
        return -3;
    if (record == nullptr) {
        std::printf("Set io err!!");
        std::fflush(stdout);
        return -2;
    }
    return request(kGpioLedConfigure, const_cast<void *>(record));
}

int gpioled_led_write(int led, int value)
{
    const int selected = gpioled_select(led);
    if (selected != 0)
        return selected;
    return request(kGpioLedLedWrite, value_arg(value));
}

int gpioled_configure(const char *name, int led, uint8_t p1, uint8_t p2, uint8_t p3)
{
    if (device_or_notice() < 0)
        return -3;
    if (name == nullptr)
        return -2;
    GpioLedConfig config{};
    // snprintf cuts a name that is too long and still ends it with a terminator.
    std::snprintf(config.name, sizeof config.name, "%s", name);
    config.led = static_cast<uint8_t>(led);
    config.params[0] = p1;
    config.params[1] = p2;
    config.params[2] = p3;
    const int selected = gpioled_select(led);
    if (selected != 0)
        return selected;
    return request(kGpioLedConfigure, &config);
}

void led_server_run_command(uint32_t operation, uint32_t led)
{
    // The number is unsigned, so one test also refuses negatives: -1 arrives as 4294967295, fails
    // here and is logged as -1 again.
    if (led >= kGpioLedCount) {
        VLOG(kLogAlways, "Incorrect led number: %d\n", static_cast<int>(led));
        return;
    }
    if (operation <= 4)
        gpioled_led_operation(static_cast<int>(operation), static_cast<int>(led));
}

void led_server_start()
{
    // gpioled_open() overwrites the stored descriptor, so one that is still open has to be closed
    // first or it would be lost.
    gpioled_close();
    gpioled_open();
    // The socket exists before this returns: a command sent as soon as plimond is ready
    // (the burn-in's first LED, a state at boot) would otherwise find nothing to connect
    // to and be lost.
    const std::string path = camera_socket_path(kLedSocket);
    IpcHandle *server = path.empty() ? nullptr : IPC_Create_Server(path.c_str());
    if (server == nullptr) {
        VLOG(kLogAlways, "Create led ipc server failed.\n");
        std::exit(255);
    }
    VLOG(kLogAlways, "start %p listen on %s\n", static_cast<void *>(server), kLedSocket);
    // Signals that the request loop handles are kept away from this thread.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGALRM);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGUSR2);
    // The thread takes over the mask in force when it is created, hence the block before and the
    // restore after.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread(led_server_thread, server).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void led_deinit() { gpioled_close(); }
