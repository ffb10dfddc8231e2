// Stand-in for the camera's audio daemon: serves a tone in the configured codec of each
// audio source to the local clients of "/tmp/audio.sck" (under the camera root), behind
// the same 32-byte frame header as the video command socket.
//
// A client sends a request "<asource>N</asource>" (a NUL, a blank or a pause ends it);
// without a non-zero "<Silent>" item it gets one NUL-terminated reply naming the codec.
// Then "START" and "STOP" (any case) start and stop the frames, "QUIT" or closing ends
// the connection; other texts are ignored. The codec of source N is read from
// "/etc/device.conf" afresh for every connection and kept for the connection's life.
//
// Usage: audio-daemon [-s SOCKET] [-f CONFIG] [-t HZ]; stops on SIGTERM or SIGINT and
// removes its socket.
#include "audio_connection.h"
#include "camera_root.h"
#include "socket_file.h"
#include "service_socket.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLongestWaitMs = 200;

int wait_ms(const std::list<AudioConnection> &connections, AudioClock::time_point now)
{
    auto next = now + std::chrono::milliseconds(kLongestWaitMs);
    for (const auto &connection : connections)
        next = std::min(next, connection.nextDeadline());
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, kLongestWaitMs));
}

} // namespace

int main(int argc, char **argv)
{
    std::string socket = "/tmp/audio.sck";
    AudioDaemonSettings settings{camera_path("/etc/device.conf"), 1000};
    for (int option; (option = getopt(argc, argv, "s:f:t:")) != -1;) {
        if (option == 's')
            socket = optarg;
        else if (option == 'f')
            settings.configPath = optarg;
        else if (option == 't')
            settings.toneHz = std::atof(optarg);
        else {
            std::fprintf(stderr, "usage: audio-daemon [-s SOCKET] [-f CONFIG] [-t HZ]\n");
            return 2;
        }
    }
    std::string path = camera_socket_path(socket);
    int listener = service_listen(path);
    if (listener < 0) {
        std::fprintf(stderr, "audio-daemon: cannot listen on %s\n", path.c_str());
        return 1;
    }
    service_stop_on_signals();
    std::printf("audio-daemon: listening on %s\n", path.c_str());
    std::fflush(stdout);

    std::list<AudioConnection> connections;
    int accepted = 0;
    std::vector<pollfd> polled;
    while (!g_service_stop) {
        polled.assign(1, pollfd{listener, POLLIN, 0});
        for (const auto &connection : connections)
            polled.push_back({connection.fd(), static_cast<short>(POLLIN | (connection.wantsWrite() ? POLLOUT : 0)), 0});
        int ready = poll(polled.data(), polled.size(), wait_ms(connections, AudioClock::now()));
        auto now = AudioClock::now();
        if (ready > 0) {
            std::size_t k = 1;
            for (auto &connection : connections) {
                if ((polled[k++].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    connection.onReadable(settings, now);
            }
            if ((polled[0].revents & POLLIN) != 0) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0)
                    connections.emplace_back(fd, ++accepted, now);
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            it->onTick(settings, now);
            if (it->ended()) {
                std::printf("audio-daemon: %s\n", it->summary().c_str());
                std::fflush(stdout);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    connections.clear();
    close(listener);
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    std::printf("audio-daemon: stopped\n");
    return 0;
}
