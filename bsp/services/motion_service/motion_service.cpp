// Stand-in for the camera's motion configuration service: listens on "/tmp/imotion.sck"
// (under the camera root); on "MOTION: MOTION_REINIT" it connects to tavrind's motion
// command socket "/tmp/his_motion.sck" and sends one "Motion_update" per motion window of
// every image source ("ImageSource.S<n>.Motion.MaxCnt" windows), built from its own keys
// in "/etc/device.conf":
//
//   MotionService.S<n>.W<w>.Enabled=yes|no        (default no)
//   MotionService.S<n>.W<w>.Left / .Right / .Top / .Bottom   0..10000 of the picture
//   MotionService.S<n>.W<w>.Sensitivity=0..100    (default 50)
//   MotionService.S<n>.W<w>.Threshold=percent     (default 10)
//   MotionService.S<n>.W<w>.Interval=seconds      (default 5)
//
// Usage: motion-service; stops on SIGTERM or SIGINT.
#include "camera_root.h"
#include "socket_file.h"
#include "cfg.h"
#include "service_socket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *kQuery = "MOTION: MOTION_REINIT";
constexpr int kReadWaitMs = 1000;

long number(const std::string &key, long fallback)
{
    char value[64];
    return param_get(key.c_str(), value, sizeof value) == 0 ? std::strtol(value, nullptr, 0) : fallback;
}

bool yes(const std::string &key)
{
    char value[16];
    return param_get(key.c_str(), value, sizeof value) == 0 && strcasecmp(value, "yes") == 0;
}

void put32(uint8_t *p, long v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// The 64-byte "Motion_update" command of one window: 24-byte head, 40-byte payload.
void update_command(int source, int window, uint8_t (&c)[64])
{
    std::memset(c, 0, sizeof c);
    std::memcpy(c, "Motion_update", 13);
    put32(c + 20, 40);
    const std::string k = "MotionService.S" + std::to_string(source) + ".W" + std::to_string(window) + ".";
    const long fields[10] = {source, window, yes(k + "Enabled"), number(k + "Left", 0), number(k + "Right", 0),
                             number(k + "Top", 0), number(k + "Bottom", 0), number(k + "Sensitivity", 50),
                             number(k + "Threshold", 10), number(k + "Interval", 5)};
    for (int i = 0; i < 10; ++i)
        put32(c + 24 + 4 * i, fields[i]);
}

void send_windows()
{
    param_reload();
    const std::string path = camera_socket_path("/tmp/his_motion.sck");
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof a.sun_path)
        return;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "motion-service: cannot reach %s\n", path.c_str());
        if (fd >= 0)
            close(fd);
        return;
    }
    int sent = 0;
    const long sources = number("ImageSource.Count", 0);
    for (int s = 0; s < sources && s < 16; ++s) {
        const long windows = number("ImageSource.S" + std::to_string(s) + ".Motion.MaxCnt", 0);
        for (int w = 0; w < windows && w < 64; ++w) {
            uint8_t command[64];
            update_command(s, w, command);
            if (send(fd, command, sizeof command, MSG_NOSIGNAL) == ssize_t(sizeof command))
                ++sent;
        }
    }
    close(fd);
    std::printf("motion-service: %d windows sent\n", sent);
    std::fflush(stdout);
}

} // namespace

int main()
{
    service_stop_on_signals();
    const std::string path = camera_socket_path("/tmp/imotion.sck");
    const int listener = service_listen(path);
    if (listener < 0) {
        std::fprintf(stderr, "motion-service: cannot listen on %s\n", path.c_str());
        return 1;
    }
    while (!g_service_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const std::string text = service_read_text(client, 64, kReadWaitMs, true);
        close(client);
        if (text == kQuery)
            send_windows();
    }
    close(listener);
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    return 0;
}
