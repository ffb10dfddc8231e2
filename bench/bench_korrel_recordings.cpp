// korrel writing simultaneous recordings of the real tavrind's 1920x1080 30 fps 4 Mbit/s
// profile (the sensor grained so that the encoder spends its rate), korrel pinned to one
// core, the camera root and its card on a tmpfs. For N = 1, 2, 4, 8, 16, 32 recordings
// (distinct Rid, mp4, MaxFileLength 60) of SECONDS each: korrel's CPU share of its core,
// and per recording the frames written against the frames sent, judged by the frame
// counter the sensor draws into every picture against a live RTSP client of the same
// profile (ffmpeg, TCP): frames the client received within the recording's first and
// last counter that the recording lacks are lost; those every recording of a run lacks
// were lost before korrel's ring (its feed from tavrind skipped them, which korrel logs
// as "seq skipped"), the rest by the recording. korrel takes at most 11 tasks; the rest
// are refused and counted. Then the commit latency of 20 event clips with PostEventTime
// 3: from trigger + 3 s to the arrival of their EVENT_RET (median, 99th percentile).
//
// Usage: bench_korrel_recordings [SECONDS per run, default 60] [CPU for korrel, default 1]
//                                [largest N, default 32]
#include "daemon_process.h"
#include "frame_counter.h"
#include "process_stats.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"
#include "text_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kTaskLimit = 11; // korrel refuses a task while it holds more than 10

// The bench's reply socket: every text korrel sends, with its arrival time.
using Replies = TextListener;

std::string item(const std::string &text, const std::string &key)
{
    std::size_t at = text.find("," + key + "=");
    if (at == std::string::npos)
        return {};
    std::size_t start = at + key.size() + 2;
    return text.substr(start, text.find(',', start) - start);
}

void request(const std::string &root, const std::string &text)
{
    unix_exchange(root + "/tmp/korrel.sck", text + '\0');
}

// The texts of one recording, Continue reports and its Stop, in arrival order.
std::vector<std::string> texts_of(const std::vector<Replies::Text> &texts, int rid)
{
    std::vector<std::string> out;
    for (const Replies::Text &t : texts)
        if (t.text.find(",Rid=" + std::to_string(rid) + ",") != std::string::npos)
            out.push_back(t.text);
    return out;
}

struct RunFigures {
    int asked = 0, accepted = 0;
    double cpu_share = 0;
    long written = 0, sent = 0, lost = 0, repeated = 0;
    long lost_by_all = 0; // counters every recording lacks: lost before the rings (the feed)
    long feed_skips = 0;  // korrel's own count of skips in its feed from tavrind
    double worst_ratio = 1;
    int failed = 0; // recordings whose stop did not report success
};

RunFigures run_recordings(const std::string &root, const DaemonProcess &korrel, Replies &replies, int n, int seconds,
                          int rtsp_port)
{
    RunFigures f;
    f.asked = n;
    const int base = n * 100;
    std::string reference = root + "/ref" + std::to_string(n) + ".mkv";
    DaemonProcess client("/usr/bin/ffmpeg",
                         {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
                          "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/live1", "-map", "0:v", "-c", "copy", "-f",
                          "matroska", reference},
                         root, root + "/client" + std::to_string(n) + ".out");
    wait_until([&] { return fs::exists(reference) && fs::file_size(reference) > 1000000; }, std::chrono::seconds(30));

    std::size_t texts_before = replies.texts().size();
    for (int i = 0; i < n; ++i)
        request(root, "MEDIA: RECORDING_OP Rid=" + std::to_string(base + i) +
                          ",Media=start,StreamProfile=0,FolderFormat=n" + std::to_string(n) + "/r" +
                          std::to_string(i) + ",FileFormat=mp4,FilenameFormat=f_%H%M%S,StorageID=1,"
                          "MaxFileLength=60,Socket=/tmp/event.sck");
    const std::size_t log_from = korrel.output().size();
    const double cpu0 = cpu_seconds(korrel.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.cpu_share = 100.0 * (cpu_seconds(korrel.pid()) - cpu0) / wall;

    // Refusals came back at once; every accepted recording ends with its Stop text.
    std::set<int> refused;
    for (const auto &t : replies.texts())
        if (t.text.find("Return=Fail,Desc=Fail;00012;") != std::string::npos)
            refused.insert(std::atoi(item(t.text, "Rid").c_str()));
    for (int i = 0; i < n; ++i)
        request(root, "MEDIA: RECORDING_OP Rid=" + std::to_string(base + i) + ",Media=stop");
    f.accepted = n - static_cast<int>(std::count_if(refused.begin(), refused.end(),
                                                    [&](int rid) { return rid >= base && rid < base + n; }));
    wait_until(
        [&] {
            int stops = 0;
            auto all = replies.texts();
            for (std::size_t i = texts_before; i < all.size(); ++i)
                stops += all[i].text.find("Report=Stop") != std::string::npos;
            return stops >= f.accepted;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the client receives the last frames
    client.signal(SIGINT);
    client.wait_exit();

    {
        const std::string log = korrel.output().substr(log_from);
        for (std::size_t at = log.find("seq skipped"); at != std::string::npos; at = log.find("seq skipped", at + 1))
            ++f.feed_skips;
    }
    std::vector<long> seen = file_frame_counters(reference);
    std::map<long, int> lacking; // counter -> recordings that lack it
    std::set<long> sent_counters(seen.begin(), seen.end());
    auto all = replies.texts();
    for (int i = 0; i < n; ++i) {
        if (refused.count(base + i))
            continue;
        std::vector<long> counters;
        bool stopped = false;
        for (const std::string &text : texts_of(all, base + i)) {
            if (text.find("Report=Stop") != std::string::npos)
                stopped = text.find("Return=Success") != std::string::npos;
            std::string map = item(text, "MapPath");
            if (map.empty())
                continue;
            std::vector<long> file = file_frame_counters(root + "/mnt/sd0/" + map);
            counters.insert(counters.end(), file.begin(), file.end());
        }
        if (!stopped)
            ++f.failed;
        CounterRun run = counter_run(counters);
        long sent = 0, kept = 0;
        std::set<long> own(counters.begin(), counters.end());
        std::string gaps; // the first runs of lost counters, for the reader
        for (long c : sent_counters) {
            if (c < run.first || c > run.last)
                continue;
            ++sent;
            if (own.count(c)) {
                ++kept;
                continue;
            }
            ++lacking[c];
            if (gaps.size() < 200)
                gaps += " " + std::to_string(c);
        }
        if (sent > kept || run.unreadable > 0)
            std::fprintf(stderr, "N=%d Rid=%d: counters %ld-%ld in %zu files, %ld unreadable, lost:%s\n", n, base + i,
                         run.first, run.last, texts_of(all, base + i).size(), run.unreadable, gaps.c_str());
        f.written += static_cast<long>(counters.size());
        f.sent += sent;
        f.lost += sent - kept;
        f.repeated += run.repeated;
        if (sent > 0)
            f.worst_ratio = std::min(f.worst_ratio, double(kept) / double(sent));
    }
    for (const auto &[counter, recordings] : lacking)
        f.lost_by_all += recordings == f.accepted ? 1 : 0;
    return f;
}

std::vector<double> commit_latencies(const std::string &root, Replies &replies, int clips)
{
    std::vector<double> ms;
    for (int i = 0; i < clips; ++i) {
        const int eid = 900 + i;
        const std::string head = "MEDIA: EVENT_RET,Eid=" + std::to_string(eid) + ",";
        const Clock::time_point trigger = Clock::now();
        const long long micro =
            std::chrono::duration_cast<std::chrono::microseconds>(trigger.time_since_epoch()).count();
        request(root, "MEDIA: EVENT_OP Eid=" + std::to_string(eid) + ",Mid=0,Media=start,EventName=b,TriggerType=t,"
                      "Socket=/tmp/event.sck,TriggerTime=" + std::to_string(micro));
        Clock::time_point arrived{};
        bool ok = false;
        wait_until(
            [&] {
                for (const auto &t : replies.texts())
                    if (t.text.rfind(head, 0) == 0) {
                        arrived = t.at;
                        ok = t.text.find("Return=Success") != std::string::npos;
                        return true;
                    }
                return false;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(2));
        if (!ok) {
            std::fprintf(stderr, "clip %d: no success\n", eid);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(arrived - (trigger + std::chrono::seconds(3))).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const std::string cpu = argc > 2 ? argv[2] : "1";
    const int max_n = argc > 3 ? std::atoi(argv[3]) : 32;
    char pattern[] = "/dev/shm/kbXXXXXX"; // a tmpfs: the root and its card
    if (!mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string r = pattern;
    make_camera_root(r);
    const int rtsp_port = free_tcp_port();
    {
        std::istringstream in(read_file(r + "/etc/device.conf"));
        std::string kept;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Media.", 0) != 0 && line.rfind("Network.Streaming.RTSP.Port=", 0) != 0 &&
                line.rfind("Network.HTTP.Port=", 0) != 0 && line.rfind("Properties.Audio.Enabled=", 0) != 0)
                kept += line + "\n";
        write_file(r + "/etc/device.conf",
                   kept + "Network.Streaming.RTSP.Port=" + std::to_string(rtsp_port) + "\nNetwork.HTTP.Port=" +
                       std::to_string(free_tcp_port()) + "\nProperties.Audio.Enabled=no\n"
                       "Media.M0.Name=Clip\nMedia.M0.Type=VideoClip\nMedia.M0.StorageID=1\nMedia.M0.StreamProfile=0\n"
                       "Media.M0.PreEventTime=0\nMedia.M0.PostEventTime=3\nMedia.M0.FileFormat=mp4\n"
                       "Media.M0.FileNameFormat=%E_%T_%M-%H-%S\n");
    }
    write_file(r + "/etc/korrel.conf", "StreamProfile=0\n");

    // korrel answers recording and event requests on the event socket only: the benchmark
    // takes that socket's place and reads the replies there (tavrind's own event texts
    // arrive too and are passed over).
    Replies replies(r + "/tmp/event.sck");
    DaemonProcess storage(STORAGE_DAEMON_PATH, {}, r, r + "/storage.out");
    setenv("MPP_SENSOR_GRAIN", "8", 1);
    DaemonProcess tavrind(TAVRIND_PATH, {"-s", r + "/tmp/video.sck"}, r, r + "/tavrind.out");
    unsetenv("MPP_SENSOR_GRAIN");
    // Without a debug level tavrind logs nothing: it is up once its RTSP port takes a connection.
    auto rtsp_up = [&] {
        int fd = connect_tcp(rtsp_port);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    if (!storage.wait_output("listening") ||
        !wait_until(rtsp_up, std::chrono::seconds(60), std::chrono::milliseconds(100))) {
        std::fprintf(stderr, "the camera did not start\n");
        return 1;
    }
    DaemonProcess korrel("/usr/bin/taskset", {"-c", cpu, KORREL_PATH}, r, r + "/korrel.out");
    if (!korrel.wait_output("Korrel is ready", std::chrono::seconds(60))) {
        std::fprintf(stderr, "korrel did not start:\n%s\n", korrel.output().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5)); // the ring fills

    std::printf("korrel (pinned to CPU %s) recording 1920x1080 30 fps 4 Mbit/s H.264 into mp4 on a tmpfs, %d s per run\n",
                cpu.c_str(), seconds);
    std::printf("%4s %9s %14s %10s %10s %6s %12s %11s %9s %12s %7s\n", "N", "accepted", "korrel CPU %", "written",
                "sent", "lost", "lost by all", "feed skips", "repeated", "worst kept", "failed");
    int largest = 0;
    bool clean = true; // every run so far without loss
    for (int n : {1, 2, 4, 8, 16, 32}) {
        if (n > max_n)
            break;
        RunFigures f = run_recordings(r, korrel, replies, n, seconds, rtsp_port);
        std::printf("%4d %9d %14.1f %10ld %10ld %6ld %12ld %11ld %9ld %12.4f %7d\n", n, f.accepted, f.cpu_share,
                    f.written, f.sent, f.lost, f.lost_by_all, f.feed_skips, f.repeated, f.worst_ratio, f.failed);
        std::fflush(stdout);
        clean = clean && f.lost == 0 && f.repeated == 0 && f.failed == 0 && f.sent > 0;
        if (clean)
            largest = n;
    }
    std::printf("largest N without loss: %d (of which korrel takes at most %d at once)\n", largest, kTaskLimit);

    std::vector<double> ms = commit_latencies(r, replies, 20);
    if (!ms.empty())
        std::printf("commit latency of %zu event clips (PostEventTime 3), trigger + 3 s to EVENT_RET: median %.0f ms, "
                    "p99 %.0f ms\n",
                    ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
    korrel.signal(SIGTERM);
    korrel.wait_exit();
    std::error_code error;
    fs::remove_all(r, error);
    return 0;
}
