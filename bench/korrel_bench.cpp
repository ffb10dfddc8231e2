// korrel keeping the rings of the demo's three stream profiles, fed by the real tavrind:
// 1920x1080 H.264 at 30 fps and 4 Mbit/s (the sensor grained so that the encoder spends
// its rate), 640x360 H.264 at 25 fps and Motion JPEG at 10 fps with a JPEG ring, for a
// minute. Prints korrel's resident memory and CPU share, the frames it pumps into the
// rings per second (its own fps lines) and the seconds each ring holds (its dump).
// Usage: korrel_bench [seconds] (default 60).
#include "daemon_process.h"
#include "process_stats.h"
#include "program_paths.h"
#include "test_support.h"

#include "socket_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::DaemonProcess;

namespace {

// Asks korrel for its session dump and three fps lines per profile; returns what it printed.
std::string dump(const DaemonProcess &korrel, const std::string &root)
{
    const std::size_t from = korrel.output().size();
    testing_support::unix_exchange(root + "/tmp/korrel.sck", std::string("MEDIA: DEBUG SESS_FPS") + '\0');
    std::this_thread::sleep_for(std::chrono::milliseconds(3500)); // the fps lines take three seconds
    return korrel.output().substr(from);
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    testing_support::TempDir root;
    const std::string &r = root.path();
    testing_support::make_camera_root(r);
    {
        std::istringstream in(testing_support::read_file(r + "/etc/device.conf"));
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Media.", 0) != 0)
                kept += line + "\n";
        // One session per profile, from the line file; a medium makes korrel run.
        testing_support::write_file(r + "/etc/device.conf",
                                    kept + "Media.M0.Name=EventClip\nMedia.M0.Type=VideoClip\nMedia.M0.StorageID=1\n"
                                           "Media.M0.StreamProfile=0\nMedia.M0.PreEventTime=5\nProperties.Audio.Enabled=no\n");
    }
    testing_support::write_file(r + "/etc/korrel.conf", "StreamProfile=0\nStreamProfile=1\nStreamProfile=2,JpgBuffer=1M\n");

    DaemonProcess events(EVENT_DAEMON_PATH, {}, r, r + "/event.out");
    DaemonProcess storage(STORAGE_DAEMON_PATH, {}, r, r + "/storage.out");
    setenv("MPP_SENSOR_GRAIN", "8", 1);
    DaemonProcess tavrind(TAVRIND_PATH, {"-s", r + "/tmp/video.sck"}, r, r + "/tavrind.out");
    unsetenv("MPP_SENSOR_GRAIN");
    if (!events.wait_output("listening") || !storage.wait_output("listening")) {
        fprintf(stderr, "the stand-ins did not start\n");
        return 1;
    }
    DaemonProcess korrel(KORREL_PATH, {}, r, r + "/korrel.out");
    if (!korrel.wait_output("Korrel is ready")) {
        fprintf(stderr, "korrel did not start:\n%s\n", korrel.output().c_str());
        return 1;
    }
    // Let the streams start and the rings fill before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(10));

    const double cpu0 = cpu_seconds(korrel.pid()), tavrind0 = cpu_seconds(tavrind.pid());
    const auto t0 = std::chrono::steady_clock::now();
    long peak_rss = 0;
    std::map<int, std::vector<int>> fps; // per profile, the whole seconds counted
    std::string last;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        last = dump(korrel, r);
        std::istringstream lines(last);
        std::map<int, int> seen;
        for (std::string line; std::getline(lines, line);) {
            int profile = 0, n = 0;
            const std::size_t at = line.find("profile=");
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "profile=%d, fps=%d", &profile, &n) == 2 &&
                seen[profile]++ > 0) // the first line counts from korrel's round, not a whole second
                fps[profile].push_back(n);
        }
        peak_rss = std::max(peak_rss, resident_kib(korrel.pid()));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds(korrel.pid()) - cpu0, tavrind_cpu = cpu_seconds(tavrind.pid()) - tavrind0;

    printf("korrel with three sessions (1080p30 4 Mbit/s grain 8, 360p25, MJPEG 10 fps + JPEG ring), %.0f s:\n", elapsed);
    printf("  resident memory: %ld KiB (peak of the samples)\n", peak_rss);
    printf("  CPU: korrel %.1f%% of a core (tavrind %.1f%%)\n", 100 * cpu / elapsed, 100 * tavrind_cpu / elapsed);
    double total = 0;
    for (const auto &[profile, counts] : fps) {
        double mean = 0;
        for (int n : counts)
            mean += n;
        mean /= double(std::max<std::size_t>(1, counts.size()));
        total += mean;
        printf("  profile %d: %.1f frames pumped per second\n", profile, mean);
    }
    printf("  all profiles: %.1f frames pumped per second\n", total);
    // The dump lists the tasks in profile order, each with its sessions and their tracks
    // (0 video, 1 audio, 2 JPEG).
    std::istringstream lines(last);
    int task = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("task status=") != std::string::npos)
            ++task;
        const std::size_t at = line.find("sess ");
        if (at != std::string::npos && line.find("media length") != std::string::npos)
            printf("  task %d %s\n", task, line.c_str() + at);
    }
    return 0;
}
