// plimond under load, with the real daemon and the GPIO daemon stand-in:
//  1. alarm-output actions one after another through the request loop: results per
//     second and request-to-result latency (median, p99);
//  2. twenty recording actions started at staggered times that wait for a result that
//     never comes (-t 90): how late each "Return=Alive" and the final time-out arrive
//     against their 30 s grid (median, p99).
// Usage: plimond_bench [hw-actions] (default 500); takes about two minutes.
#include "daemon_process.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::DaemonProcess;

// Returns a listening stream socket bound to the path, which the caller has to close, or -1 on
// failure. A failed socket() ends there too, because bind() refuses the descriptor -1.
int listen_unix(const std::string &path)
{
    // The zeroed structure supplies the terminator, since strncpy below fills at most all but the
    // last byte of sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog lets senders connect while the sink's one thread is still reading an earlier
    // result.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Takes the event daemon's place: every result with the time it arrived.
class ResultSink {
public:
    // The socket already listens when the constructor returns, so a daemon started afterwards can
    // connect at once.
    explicit ResultSink(const std::string &path) : fd_(listen_unix(path)), thread_([this] { run(); }) {}
    // The order matters: the thread uses fd_ until it has been joined, so the descriptor is closed
    // last.
    ~ResultSink()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    // Hands over the collected results and leaves the list empty, so count() starts from zero
    // again.
    std::vector<std::pair<Clock::time_point, std::string>> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(results_, {});
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return results_.size();
    }

private:
    // Treats one connection as one result: it reads until the sender closes, then stamps the text,
    // so the arrival time includes the whole transfer.
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short timeout bounds how long an idle thread takes to notice stop_.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept(fd_, nullptr, nullptr);
            std::string text;
            char buffer[600];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(n));
            close(fd);
            // Locked only once the text is complete, so a slow sender does not hold up count() or
            // take().
            std::lock_guard lock(mutex_);
            results_.emplace_back(Clock::now(), text);
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> results_;
    // Declared last because members are initialised in this order: run() must find the descriptor,
    // flag, mutex and list already constructed.
    std::thread thread_;
};

// Nearest rank on a sorted copy: for 500 values and p = 0.99, 0.99 * 499 + 0.5 = 494.51 selects
// index 494. An empty list gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// Event 5 carries the alarm output of the first measurement; events 0 to 4 with actions 0 to 3
// give the second one its 20 distinct Media actions.
std::string config()
{
    std::string text = "IOPort.NbrOfInputs=4\nEvent.MaxCnt=6\nEvent.Prifix=E\n"
                       "Event.E5.Enabled=yes\nEvent.E5.Actions.A0.Protocol=HW\nEvent.E5.Actions.A0.Output=5\n"
                       "Event.E5.Actions.A0.Duration=1\nEvent.E5.Actions.A0.Unit=s\n";
    for (int e = 0; e < 5; ++e) {
        text += "Event.E" + std::to_string(e) + ".Enabled=yes\n";
        for (int a = 0; a < 4; ++a)
            text += "Event.E" + std::to_string(e) + ".Actions.A" + std::to_string(a) + ".Protocol=Media\n";
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const int actions = argc > 1 ? std::atoi(argv[1]) : 500;
    testing_support::TempDir root;
    testing_support::make_camera_root(root.path());
    testing_support::write_file(root.path() + "/etc/device.conf", config());
    DaemonProcess gpio(GPIO_DAEMON_PATH, {"-l", "/dev/null"}, root.path(), root.path() + "/gpio.out");
    // The sink takes the socket path before plimond starts, so it is there for the first result.
    ResultSink sink(root.path() + "/tmp/event.sck");
    DaemonProcess plimond(PLIMOND_PATH, {"-t", "90", "-d", "0"}, root.path(), root.path() + "/plimond.out");
    if (!gpio.wait_output("listening") || !plimond.wait_output("init db finish!")) {
        std::fprintf(stderr, "start-up failed\n");
        return 1;
    }
    const std::string socket = root.path() + "/tmp/iaction.sck";

    // 1. Alarm outputs, one at a time.
    std::vector<double> latency_ms;
    const auto begin = Clock::now();
    // The next request goes out only after the previous result is in, so the rate printed below
    // follows from the latency of single requests, not from parallel load.
    for (int i = 0; i < actions; ++i) {
        const std::size_t before = sink.count();
        const auto sent = Clock::now();
        testing_support::unix_exchange(socket, "ACTION: ACTION_OP Socket=/tmp/event.sck,Eid=5,Mid=0,Aid=0,Action=Start");
        while (sink.count() == before)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        // Uses the sink's own arrival stamp, so the 100 µs polling step above does not enter the
        // latency. take() also empties the sink for the next round.
        latency_ms.push_back(std::chrono::duration<double, std::milli>(sink.take().back().first - sent).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("alarm outputs: %d results in %.2f s = %.0f results/s; latency median %.2f ms, p99 %.2f ms\n",
                actions, seconds, actions / seconds, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99));

    // 2. Twenty waiting recordings (no korrel), started 1.5 s apart.
    std::map<std::string, Clock::time_point> started;
    for (int n = 0; n < 20; ++n) {
        // The key has to equal the text cut from a report further down, including the last comma:
        // n = 7 gives "Eid=1,Aid=3,".
        const std::string id = "Eid=" + std::to_string(n / 4) + ",Aid=" + std::to_string(n % 4) + ",";
        // Taken before the request is sent, so the lateness includes the time plimond needs to
        // accept the action.
        started[id] = Clock::now();
        testing_support::unix_exchange(socket, "ACTION: ACTION_OP Socket=/tmp/event.sck," + id + "Mid=0,Action=Start");
        // Twenty starts 1.5 s apart spread over one 30 s period, which keeps the reports of
        // different actions from falling due together.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    std::vector<double> late_ms;
    std::vector<std::pair<Clock::time_point, std::string>> results;
    // The last action started about 1.5 s before this point, so its report at 90 s is due about
    // 88.5 s into the wait; the rest is margin.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    // Sixty is 20 actions times three reports, due 30, 60 and 90 s after each start. If some never
    // come, the deadline ends the wait and the figures cover those that did.
    while (results.size() < 60 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto &r : sink.take())
            results.push_back(r);
    }
    std::map<std::string, int> seen;
    // Relies on the results being in arrival order, because a report's number is found by counting
    // the earlier ones with the same key.
    for (const auto &[at, text] : results) {
        const std::size_t from = text.find("Eid=");
        const std::string id = text.substr(from, text.find("Protocol") - from);
        const int k = ++seen[id]; // the k-th report of this action is due at k x 30 s
        const double due_ms = k * 30000.0;
        // A second report 60.004 s after the start gives 60004 - 60000 = 4 ms; an early one gives
        // a negative value.
        late_ms.push_back(std::chrono::duration<double, std::milli>(at - started[id]).count() - due_ms);
    }
    std::printf("waiting actions: %zu reports (Alive and time-out) of 20 actions; lateness against the 30 s grid "
                "median %.1f ms, p99 %.1f ms\n",
                results.size(), percentile(late_ms, 0.5), percentile(late_ms, 0.99));
    return 0;
}
