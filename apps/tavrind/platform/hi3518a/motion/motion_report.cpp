#include "motion_report.h"

#include "camera_log.h"
#include "camera_root.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

constexpr const char *kEventSocket = "/tmp/event.sck";
constexpr long kEventTimeoutSeconds = 1;

// A connection to the event daemon whose connect and send give up after a second: a
// stuck daemon must not hold the motion thread.
UniqueFd connect_event_daemon()
{
    const std::string path = camera_socket_path(kEventSocket);
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return UniqueFd();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The send time-out also bounds a connect that waits for room in the listen queue.
    if (!fd.valid() || set_send_timeout(fd.get(), kEventTimeoutSeconds, 0) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return UniqueFd();
    return fd;
}

} // namespace

void motion_event_text(int channel, int window, int state, char (&text)[kMotionEventSize])
{
    std::memset(text, 0, sizeof text);
    std::snprintf(text, sizeof text, "EVENT: EVT_TRIGGER_OP  Type=M%d_%d:%s", channel, window, state == 1 ? "/" : "\\");
}

int Motion_Send_Event(int channel, int window, int state)
{
    UniqueFd fd = connect_event_daemon();
    if (!fd.valid()) {
        VLOG(kLogAlways, "Open event socket failed.\n");
        return -1;
    }
    char text[kMotionEventSize];
    motion_event_text(channel, window, state, text);
    std::size_t sent = 0;
    while (sent < sizeof text) {
        const ssize_t n = send(fd.get(), text + sent, sizeof text - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            VLOG(kLogAlways, "event M%d_%d lost: the event daemon took %zu of %zu bytes\n", channel, window, sent,
                 sizeof text);
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return 0;
}

int Motion_Write_Shm(const MotionStatusShm &status, key_t key)
{
    // Readable by everyone, writable by the daemon only: no one else can fake levels.
    const int id = shmget(key, sizeof status, IPC_CREAT | 0644);
    if (id < 0) {
        std::fprintf(stderr, "shmget failed\n");
        return -1;
    }
    void *segment = shmat(id, nullptr, 0);
    if (segment == reinterpret_cast<void *>(-1)) {
        std::fprintf(stderr, "shmat failed\n");
        return -1;
    }
    std::memcpy(segment, &status, sizeof status);
    if (shmdt(segment) != 0) {
        std::fprintf(stderr, "shmdt failed\n");
        return -1;
    }
    return 0;
}
