// RTSP fan-out: the live H.264 profile live1 (1920x1080, 30 fps, 4 Mbit/s CBR) of the real
// tavrind, served to N viewers on loopback over UDP and over interleaved TCP. For each N
// prints the daemon's CPU per viewer above the pipeline's own, the share of frames that
// reached every viewer whole, and the capture-to-viewer latency (median and 99th percentile).
// Then a joining viewer's time to its first picture and the round trip of OPTIONS and
// GET_PARAMETER beside 100 playing viewers. The same runs go to a peer in the same
// benchmark: gst-rtsp-server serving a recording of the same profile (passed through, one
// shared media, the same packet size); the per-viewer CPU of both and their ratio close.
//
// Usage: bench_rtsp_fanout [--seconds S] [--max N] [--grain G] [--no-peer] [--server-cpus LIST]
//                          [--veth] [--busy-only]
// (--grain: the virtual sensor's grain in luma steps, 0 for the clean test picture;
//  --server-cpus: the CPUs, e.g. "0,1" or "0-1", that tavrind and the peer are held to, so the
//  servers can be measured on two cores while the benchmark's viewers run on others;
//  --busy-only: no runs, only the joins and requests beside the playing viewers;
//  --veth: the servers run in a network namespace of their own and the viewers reach them
//  through a veth pair, as over a network: the camera then sends its UDP as it does toward
//  any routed viewer, in segmented sends where the kernel offers them, and the viewers'
//  receiving is steered to the benchmark's CPUs (on loopback it runs on the sender's
//  core, so it is counted as the servers' CPU). Needs root.)
// (BENCH_KEEP_ROOT=1 in the environment keeps the temporary camera root and its logs.)
#include "fanout_client.h"
#include "program_paths.h"
#include "rtsp_fanout_probe.h"
#include "veth_namespace.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

using namespace fanout;

namespace {

constexpr const char *kProfile = "live1";
constexpr int kDefaultSeconds = 5;
// Grain that makes the 4 Mbit/s encoder use its whole rate.
constexpr int kDefaultGrain = 8;
constexpr int kViewerCounts[] = {1, 10, 100, 500, 1000};
constexpr int kTcpViewerMax = 500; // TCP runs stop here, UDP runs go on to --max
// Joins, one after another, for the time to the first picture.
constexpr int kFirstPictureJoins = 20;
// UDP viewers that play while joins and requests are timed (fewer when --max is lower), and
// the requests of each kind.
constexpr int kBusyViewers = 500;
constexpr int kRequestRounds = 1000;
// The peer's recording of the camera's profile, and the peer's packet size: the camera's
// H.264 payload limit over UDP and the RTP header.
constexpr int kRecordingSeconds = 12;
constexpr int kPeerMtu = 1436 + 12;
// Descriptors for tavrind and for the benchmark: three sockets per viewer and then some.
constexpr rlim_t kOpenFiles = 16384;
// The camera stamps an H.264 frame 0.2 s before its capture (so that audio stamped at
// capture is not behind the picture); the capture time is that stamp plus this.
constexpr int64_t kStampLeadUs = 200'000;
// Frames of a measured viewer whose content is hashed to match them with the reference
// viewer's frames; one match is enough.
constexpr int kHashFrames = 30;
// The server's RTP ports: room for many more viewers than the demo's range has.
constexpr int kServerFirstRtpPort = 20000;
constexpr int kServerLastRtpPort = 29999;
// How long the viewers of one run may take to get in; those that have not by then are
// left out of the run's figures (and counted).
constexpr int64_t kAdmissionLimitUs = 30'000'000;
// Per-viewer CPU (% of one core) below which a ratio of the two servers is not printed.
constexpr double kLeastComparableCpu = 0.005;

struct Options {
    int seconds = kDefaultSeconds;
    int max = 1000;
    int grain = kDefaultGrain;
    bool peer = true;
    bool veth = false;
    bool busy_only = false;
    std::string server_cpus;
};

// The CPUs the servers run on (empty: wherever the benchmark may run); set once from the
// options before any server starts.
cpu_set_t g_server_cpus;
bool g_pin_servers = false;

// Reads "0,1", "0-3" or "0-1,4" into a CPU set.
bool parse_cpu_list(std::string_view list, cpu_set_t &set)
{
    CPU_ZERO(&set);
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string item(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        int first = -1, last = -1;
        if (std::sscanf(item.c_str(), "%d-%d", &first, &last) == 1)
            last = first;
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return false;
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    return CPU_COUNT(&set) > 0;
}

// The servers' network namespace, with --veth.
const VethNamespace *g_namespace = nullptr;
// The servers' address as the viewers reach it.
std::string g_server_host = "127.0.0.1";
// The addresses of the two ends of the veth pair (a benchmarking range).
constexpr const char *kInsideAddress = "198.18.0.1";
constexpr const char *kOutsideAddress = "198.18.0.2";

// In a server's child process, before it runs the server: its CPUs and its network.
void prepare_server()
{
    if (g_pin_servers && sched_setaffinity(0, sizeof g_server_cpus, &g_server_cpus) != 0)
        std::perror("sched_setaffinity");
    if (g_namespace != nullptr && !g_namespace->enter()) {
        std::perror("setns");
        _exit(126);
    }
}

bool parse_options(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--no-peer") {
            options.peer = false;
            continue;
        }
        if (arg == "--veth") {
            options.veth = true;
            continue;
        }
        if (arg == "--busy-only") {
            options.busy_only = true;
            continue;
        }
        if (arg == "--server-cpus" && i + 1 < argc) {
            options.server_cpus = argv[++i];
            continue;
        }
        if ((arg == "--seconds" || arg == "--max" || arg == "--grain") && i + 1 < argc) {
            int value = std::atoi(argv[++i]);
            if (value < (arg == "--grain" ? 0 : 1))
                return false;
            (arg == "--seconds" ? options.seconds : arg == "--max" ? options.max : options.grain) = value;
        } else {
            return false;
        }
    }
    return true;
}

int free_tcp_port()
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void raise_open_files()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit wanted{std::max(limit.rlim_cur, kOpenFiles), std::max(limit.rlim_max, kOpenFiles)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// CPU time (user and system, all threads) of a process, in clock ticks; -1 when gone.
long long cpu_ticks(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Behind the name: state is field 3, utime field 14 and stime field 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::atoll(field.c_str());
        else if (n == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

double self_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The event daemon stand-in and the real tavrind under a temporary camera root.
class Camera {
public:
    Camera() = default;
    ~Camera();
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    bool start(int max_viewers, int grain);
    pid_t tavrind() const { return tavrind_; }
    int rtsp_port() const { return rtsp_port_; }
    const std::string &root() const { return root_; }
    // The end of the daemons' output, for failure messages.
    std::string log_tail() const;

private:
    pid_t spawn(const char *program, const std::vector<std::string> &args, const std::string &log);
    bool wait_output(const std::string &log, const char *text, pid_t pid);
    static void stop(pid_t &pid);

    std::string root_;
    int rtsp_port_ = 0;
    int grain_ = 0;
    pid_t events_ = -1, tavrind_ = -1;
};

pid_t Camera::spawn(const char *program, const std::vector<std::string> &args, const std::string &log)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlives the benchmark
    raise_open_files();
    prepare_server();
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    setenv("CAMERA_ROOT", root_.c_str(), 1);
    // Sensor grain makes the encoder fill its bit rate, as a real scene does; the clean
    // test picture needs a small part of it.
    setenv("MPP_SENSOR_GRAIN", std::to_string(grain_).c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(program)};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
}

bool Camera::wait_output(const std::string &log, const char *text, pid_t pid)
{
    for (int k = 0; k < 200; ++k) {
        if (read_text(log).find(text) != std::string::npos)
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        usleep(100'000);
    }
    return false;
}

bool Camera::start(int max_viewers, int grain)
{
    grain_ = grain;
    char path[] = "/tmp/fanout.XXXXXX";
    if (mkdtemp(path) == nullptr)
        return false;
    root_ = path;
    std::string command = std::string("'") + CAMERA_ROOT_SCRIPT + "' '" + root_ + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        return false;
    rtsp_port_ = free_tcp_port();
    std::ofstream conf(root_ + "/etc/device.conf", std::ios::app);
    conf << "\nNetwork.Streaming.RTSP.Port=" << rtsp_port_ << "\nNetwork.HTTP.Port=" << free_tcp_port()
         << "\nStreamProfile.MaxViewers=" << max_viewers << "\nNetwork.Streaming.RTSP.StartPort=" << kServerFirstRtpPort
         << "\nNetwork.Streaming.RTSP.EndPort=" << kServerLastRtpPort << "\n";
    conf.close();
    events_ = spawn(EVENT_DAEMON_PATH, {}, root_ + "/event-daemon.out");
    if (!wait_output(root_ + "/event-daemon.out", "listening on", events_))
        return false;
    // Without a debug level, so that its logging costs nothing; it is ready once its
    // RTSP port accepts a connection.
    tavrind_ = spawn(TAVRIND_PATH, {"-s", root_ + "/tmp/video.sck"}, root_ + "/tavrind.log");
    for (int k = 0; k < 200; ++k) {
        if (waitpid(tavrind_, nullptr, WNOHANG) == tavrind_) {
            tavrind_ = -1;
            return false;
        }
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = server_address();
        address.sin_port = htons(static_cast<uint16_t>(rtsp_port_));
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return true;
        usleep(100'000);
    }
    return false;
}

std::string Camera::log_tail() const
{
    std::string text;
    for (const char *name : {"/event-daemon.out", "/tavrind.log"}) {
        std::string log = read_text(root_ + name);
        text += std::string(name + 1) + ":\n" + (log.size() > 1500 ? log.substr(log.size() - 1500) : log) + "\n";
    }
    return text;
}

void Camera::stop(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int k = 0; k < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++k)
        usleep(100'000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

Camera::~Camera()
{
    stop(tavrind_);
    stop(events_);
    // BENCH_KEEP_ROOT=1 keeps the camera root with the daemons' logs for a look afterwards.
    if (std::getenv("BENCH_KEEP_ROOT") != nullptr)
        std::fprintf(stderr, "camera root kept: %s\n", root_.c_str());
    else if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

// CPU of tavrind and of the benchmark over a stretch of time.
struct CpuMeter {
    pid_t pid;
    long long ticks = 0;
    double self = 0;
    int64_t start = 0;

    void begin()
    {
        ticks = cpu_ticks(pid);
        self = self_cpu_seconds();
        start = mono_us();
    }
    // Percent of one core: tavrind's and the benchmark's own.
    std::pair<double, double> end() const
    {
        double seconds = static_cast<double>(mono_us() - start) / 1e6;
        double daemon = static_cast<double>(cpu_ticks(pid) - ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        return {100 * daemon / seconds, 100 * (self_cpu_seconds() - self) / seconds};
    }
};

double percentile(std::vector<double> &values, double p)
{
    if (values.empty())
        return 0;
    std::size_t k = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// How the viewers of a run got in.
struct Admission {
    double all_up_s = 0;           // from the first connection to the last PLAY reply
    double handshake_median_s = 0; // one viewer's connection to its PLAY reply
    double handshake_max_s = 0;
    std::map<int, int> refused; // RTSP status -> viewers
    int broken = 0;             // connections that failed without a status
    int pending = 0;            // still in the handshake at the admission limit
};

// What one run of N viewers gave.
struct RunFigures {
    int up = 0;           // viewers that reached PLAY
    int unmatched = 0;    // viewers none of whose frames could be matched with the reference's
    int own_reports = 0;  // viewers whose latency came from their own sender report
    int frames = 0;       // distinct frames captured in the window (seen by anyone, or never sent)
    int never_sent = 0;   // of them, frames that no viewer got: gaps in the time stamps
    long skipped = 0;     // frames of the window a viewer got no packet of, summed over the viewers
    double mbit_s = 0;    // the reference viewer's RTP payload rate in the window
    double whole_every = 0, whole_mean = 0; // percent
    double median_ms = 0, p99_ms = 0;
};

// The peer: gst-rtsp-server (through Debian's Python bindings) serving a recording of the
// camera's profile, made first with ffmpeg without re-encoding.
class Peer {
public:
    ~Peer();
    bool start(const std::string &camera_url, const std::string &directory);
    pid_t pid() const { return pid_; }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

bool Peer::start(const std::string &camera_url, const std::string &directory)
{
    std::string recording = directory + "/peer-recording.mkv";
    std::string command = "ffmpeg -nostdin -loglevel error -y -rtsp_transport tcp -i '" + camera_url + "' -t " +
                          std::to_string(kRecordingSeconds) + " -an -c copy '" + recording + "'";
    if (std::system(command.c_str()) != 0)
        return false;
    port_ = free_tcp_port();
    std::string log = directory + "/peer.out";
    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        raise_open_files();
        prepare_server();
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::string port = std::to_string(port_), mtu = std::to_string(kPeerMtu);
        execl("/usr/bin/python3", "python3", PEER_SCRIPT, recording.c_str(), port.c_str(), kProfile, mtu.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int k = 0; k < 200 && pid_ > 0; ++k) {
        if (read_text(log).find("listening") != std::string::npos)
            return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            std::fprintf(stderr, "the peer ended:\n%s", read_text(log).c_str());
            return false;
        }
        usleep(100'000);
    }
    return false;
}

Peer::~Peer()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

class Bench {
public:
    // `latency_known`: the server's sender reports give capture times (the camera's do;
    // a server playing a recording stamps when it sends).
    Bench(pid_t server, Receiver &receiver, int seconds, const char *label, bool latency_known)
        : server_(server), rx_(receiver), seconds_(seconds), label_(label), latencyKnown_(latency_known)
    {
    }

    // Viewers of one transport in a run; a run may mix transports.
    struct Group {
        Transport transport;
        int n;
    };

    bool start_reference();
    std::pair<double, double> measure_cpu(int seconds);
    void run(const std::vector<Group> &groups);
    // Adds `n` UDP viewers and waits until they play; their ids.
    std::vector<int> start_playing(int n);
    void drop(const std::vector<int> &ids);
    void first_pictures(int joins, int beside);
    void request_latency(int port, const std::string &url, const std::string &track, int beside);
    double baseline = 0;
    // CPU per viewer above the baseline, by the run's kind ("UDP", "TCP", "U+T") and N.
    std::map<std::pair<std::string, int>, double> perViewer;

private:
    bool reference_alive() { return rx_.viewer(reference_).phase == Phase::Playing; }
    RunFigures analyse(const std::vector<int> &ids, int64_t from_us, int64_t to_us);
    Admission admission_of(const std::vector<int> &ids, int64_t begun);
    void print_row(const std::string &kind, int n, const RunFigures &f, double cpu, double bench_cpu,
                   const Admission &admission);

    pid_t server_;
    Receiver &rx_;
    int seconds_;
    const char *label_;
    bool latencyKnown_;
    int reference_ = -1;
};

// The reference viewer (UDP) plays throughout: it keeps the profile running between runs,
// and its frames, matched by content, give every other viewer's frames their identity and,
// through its sender report, their capture time.
bool Bench::start_reference()
{
    reference_ = rx_.add(Transport::Udp, -1);
    Viewer &v = rx_.viewer(reference_);
    rx_.run(mono_us() + 20'000'000, [&] { return v.phase >= Phase::Playing && v.report && !v.frames.frames().empty(); });
    if (!v.report) {
        std::fprintf(stderr, "the reference viewer got no stream or no sender report (phase %d, status %d)\n",
                     static_cast<int>(v.phase), v.status);
        return false;
    }
    rx_.run(mono_us() + 1'000'000);
    return true;
}

std::pair<double, double> Bench::measure_cpu(int seconds)
{
    CpuMeter meter{server_};
    meter.begin();
    rx_.run(mono_us() + static_cast<int64_t>(seconds) * 1'000'000);
    return meter.end();
}

void Bench::run(const std::vector<Group> &groups)
{
    int n = 0;
    for (const Group &g : groups)
        n += g.n;
    std::string kind = groups.size() == 1 ? transport_name(groups[0].transport) : "U+T";
    if (!reference_alive()) {
        std::printf("%-5s %-5s %5d   skipped: the reference viewer has ended\n", label_, kind.c_str(), n);
        return;
    }
    // Mixed transports join interleaved, as viewers of both kinds would.
    std::vector<int> ids;
    for (int k = 0; static_cast<int>(ids.size()) < n; ++k)
        for (const Group &g : groups)
            if (k < g.n)
                ids.push_back(rx_.add(g.transport, kHashFrames));
    auto settled = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](int id) { return rx_.viewer(id).phase >= Phase::Playing; });
    };
    int64_t begun = mono_us();
    rx_.run(begun + kAdmissionLimitUs, settled);
    Admission admission = admission_of(ids, begun);
    // Viewers still in their handshake are let go, so that the run measures a fixed set.
    std::erase_if(ids, [&](int id) {
        Viewer &v = rx_.viewer(id);
        if (v.phase == Phase::Playing)
            return false;
        rx_.drop(id);
        return true;
    });
    // Every viewer that plays has had its first frame, then a little more.
    auto started = [&] {
        return std::all_of(ids.begin(), ids.end(), [&](int id) {
            Viewer &v = rx_.viewer(id);
            return v.phase != Phase::Playing || !v.frames.frames().empty();
        });
    };
    rx_.run(mono_us() + 5'000'000, started);
    rx_.run(mono_us() + 500'000);

    CpuMeter meter{server_};
    int64_t from = wall_us();
    meter.begin();
    rx_.run(mono_us() + static_cast<int64_t>(seconds_) * 1'000'000);
    auto [cpu, bench_cpu] = meter.end();
    int64_t to = wall_us();
    rx_.run(mono_us() + 1'000'000); // frames captured before the end may still be on their way

    RunFigures figures = analyse(ids, from, to);
    for (int id : ids)
        rx_.drop(id);
    print_row(kind, n, figures, cpu, bench_cpu, admission);
    rx_.run(mono_us() + 1'500'000); // the server lets the viewers go
}

// Frames the server never sent to anyone leave gaps in the time stamps of the frames that
// arrived: the frames the capture clock puts there (the stream's usual step apart) are
// added, got by no viewer. The number added.
int add_unsent_frames(std::map<uint32_t, int> &frames)
{
    std::map<uint32_t, int> steps; // step -> how often
    for (auto it = frames.begin(), next = std::next(it); it != frames.end() && next != frames.end(); ++it, ++next)
        ++steps[next->first - it->first];
    if (steps.empty())
        return 0;
    uint32_t step = std::max_element(steps.begin(), steps.end(), [](auto &a, auto &b) { return a.second < b.second; })->first;
    if (step == 0)
        return 0;
    std::vector<uint32_t> unsent;
    for (auto it = frames.begin(), next = std::next(it); it != frames.end() && next != frames.end(); ++it, ++next) {
        uint32_t gap = next->first - it->first;
        uint32_t count = (gap + step / 2) / step;
        // Only whole multiples of the step, and no more than a few seconds of them.
        if (count < 2 || count > 300 || std::abs(static_cast<int64_t>(gap) - static_cast<int64_t>(count * step)) > step / 4)
            continue;
        for (uint32_t k = 1; k < count; ++k)
            unsent.push_back(it->first + k * step);
    }
    for (uint32_t key : unsent)
        frames.try_emplace(key, 0);
    return static_cast<int>(unsent.size());
}

RunFigures Bench::analyse(const std::vector<int> &ids, int64_t from_us, int64_t to_us)
{
    RunFigures f;
    const Viewer &reference = rx_.viewer(reference_);
    // A looped recording shows the same picture again: a viewer's frame is matched with the
    // reference frame of that content that arrived nearest to it.
    std::unordered_multimap<uint64_t, const FrameRecord *> by_hash;
    for (const FrameRecord &r : reference.frames.frames())
        if (r.hashed)
            by_hash.emplace(r.hash, &r);
    auto match = [&](const FrameRecord &r) -> const FrameRecord * {
        const FrameRecord *best = nullptr;
        auto [first, last] = by_hash.equal_range(r.hash);
        for (auto it = first; it != last; ++it)
            if (best == nullptr || std::llabs(it->second->arrival_us - r.arrival_us) < std::llabs(best->arrival_us - r.arrival_us))
                best = it->second;
        return best;
    };
    auto capture = [&](uint32_t key) { return stamp_us(*reference.report, key) + kStampLeadUs; };
    // A server whose sender reports do not give capture times: frames are placed in the
    // window by when the reference viewer got them.
    std::unordered_map<uint32_t, int64_t> reference_arrival;
    for (const FrameRecord &r : reference.frames.frames())
        reference_arrival.emplace(r.timestamp, r.arrival_us);
    auto placed = [&](uint32_t key) -> int64_t {
        if (latencyKnown_)
            return capture(key);
        auto at = reference_arrival.find(key);
        return at != reference_arrival.end() ? at->second : 0;
    };
    auto in_window = [&](int64_t t) { return t >= from_us && t < to_us; };

    // Frames by their reference time stamp: how many viewers had each whole.
    std::map<uint32_t, int> whole_at;
    double bits = 0;
    for (const FrameRecord &r : reference.frames.frames()) {
        if (in_window(placed(r.timestamp))) {
            whole_at.try_emplace(r.timestamp, 0);
            bits += 8.0 * r.bytes;
        }
    }
    f.mbit_s = bits / (static_cast<double>(to_us - from_us) / 1e6) / 1e6;
    f.never_sent = add_unsent_frames(whole_at);
    std::vector<double> latency_ms;
    std::vector<int> whole_per_viewer;
    std::vector<int> seen_per_viewer; // frames of the window of which the viewer got anything
    for (int id : ids) {
        const Viewer &v = rx_.viewer(id);
        if (v.phase != Phase::Playing && v.phase != Phase::Closed)
            continue;
        ++f.up;
        const auto &frames = v.frames.frames();
        std::optional<uint32_t> offset;
        for (const FrameRecord &r : frames) {
            if (const FrameRecord *same = r.hashed ? match(r) : nullptr) {
                offset = same->timestamp - r.timestamp;
                break;
            }
        }
        if (!offset) {
            ++f.unmatched;
            whole_per_viewer.push_back(0);
            continue;
        }
        f.own_reports += v.report.has_value();
        int whole = 0, seen = 0;
        for (const FrameRecord &r : frames) {
            uint32_t key = r.timestamp + *offset;
            bool filled_in = whole_at.count(key) > 0; // in the window also when nobody else got it
            if (!filled_in && !in_window(placed(key)))
                continue;
            ++seen;
            int &count = whole_at[key];
            if (!r.whole)
                continue;
            ++count;
            ++whole;
            int64_t captured = v.report ? stamp_us(*v.report, r.timestamp) + kStampLeadUs : capture(key);
            latency_ms.push_back(static_cast<double>(r.arrival_us - captured) / 1000.0);
        }
        whole_per_viewer.push_back(whole);
        seen_per_viewer.push_back(seen);
    }
    f.frames = static_cast<int>(whole_at.size());
    for (int seen : seen_per_viewer)
        f.skipped += std::max(0, f.frames - seen);
    if (f.frames > 0 && f.up > 0) {
        auto every = std::count_if(whole_at.begin(), whole_at.end(), [&](auto &e) { return e.second == f.up; });
        f.whole_every = 100.0 * static_cast<double>(every) / f.frames;
        double sum = 0;
        for (int w : whole_per_viewer)
            sum += 100.0 * w / f.frames;
        f.whole_mean = sum / f.up;
    }
    f.median_ms = percentile(latency_ms, 0.5);
    f.p99_ms = percentile(latency_ms, 0.99);
    return f;
}

Admission Bench::admission_of(const std::vector<int> &ids, int64_t begun)
{
    Admission a;
    std::vector<double> handshakes;
    for (int id : ids) {
        const Viewer &v = rx_.viewer(id);
        if (v.phase == Phase::Playing) {
            a.all_up_s = std::max(a.all_up_s, static_cast<double>(v.playing_us - begun) / 1e6);
            handshakes.push_back(static_cast<double>(v.playing_us - v.connect_us) / 1e6);
        } else if (v.phase == Phase::Failed && v.status > 0) {
            ++a.refused[v.status];
        } else if (v.phase == Phase::Failed) {
            ++a.broken;
        } else {
            ++a.pending;
        }
    }
    a.handshake_median_s = percentile(handshakes, 0.5);
    a.handshake_max_s = percentile(handshakes, 1.0);
    return a;
}

void Bench::print_row(const std::string &kind, int n, const RunFigures &f, double cpu, double bench_cpu,
                      const Admission &admission)
{
    double per_viewer = f.up > 0 ? (cpu - baseline) / f.up : 0;
    perViewer[{kind, n}] = per_viewer;
    char median[16] = "-", p99[16] = "-";
    if (latencyKnown_) {
        std::snprintf(median, sizeof median, "%.1f", f.median_ms);
        std::snprintf(p99, sizeof p99, "%.1f", f.p99_ms);
    }
    std::printf("%-5s %-5s %5d %5d %9.1f %10.3f %7d %6.2f %9.1f %9.1f %8ld %8s %8s %8.1f %7.1f %7.2f %7.2f", label_,
                kind.c_str(), n, f.up, cpu, per_viewer, f.frames, f.mbit_s, f.whole_every, f.whole_mean,
                f.skipped, median, p99, bench_cpu, admission.all_up_s, admission.handshake_median_s,
                admission.handshake_max_s);
    if (f.never_sent > 0)
        std::printf("   (%d frames sent to no viewer)", f.never_sent);
    for (auto &[status, count] : admission.refused)
        std::printf("   (%d refused with %d)", count, status);
    if (admission.broken > 0)
        std::printf("   (%d connections failed)", admission.broken);
    if (admission.pending > 0)
        std::printf("   (%d not up within %lld s: left out)", admission.pending,
                    static_cast<long long>(kAdmissionLimitUs / 1'000'000));
    if (f.unmatched > 0)
        std::printf("   (%d with no frame to match)", f.unmatched);
    if (f.own_reports < f.up - f.unmatched)
        std::printf("   (%d without own sender report)", f.up - f.unmatched - f.own_reports);
    std::printf("\n");
    std::fflush(stdout);
}

// Viewers join one after another into the running stream: from each one's PLAY reply to
// the end of its first whole key frame.
std::vector<int> Bench::start_playing(int n)
{
    std::vector<int> ids;
    for (int k = 0; k < n; ++k)
        ids.push_back(rx_.add(Transport::Udp, 0));
    rx_.run(mono_us() + kAdmissionLimitUs, [&] {
        return std::all_of(ids.begin(), ids.end(), [&](int id) { return rx_.viewer(id).phase >= Phase::Playing; });
    });
    // Their first frames are in before anything is timed beside them.
    rx_.run(mono_us() + 1'000'000);
    return ids;
}

void Bench::drop(const std::vector<int> &ids)
{
    for (int id : ids)
        rx_.drop(id);
    rx_.run(mono_us() + 1'500'000); // the server lets the viewers go
}

void Bench::first_pictures(int joins, int beside)
{
    std::vector<double> ms;
    int64_t wall_less_mono = wall_us() - mono_us();
    int missed = 0;
    for (int k = 0; k < joins; ++k) {
        int id = rx_.add(Transport::Udp, 0);
        Viewer &v = rx_.viewer(id);
        auto first_key = [&]() -> const FrameRecord * {
            for (const FrameRecord &r : v.frames.frames())
                if (r.whole && r.key)
                    return &r;
            return nullptr;
        };
        rx_.run(mono_us() + 10'000'000,
                [&] { return v.phase == Phase::Failed || (v.phase == Phase::Playing && first_key() != nullptr); });
        if (const FrameRecord *r = v.phase == Phase::Playing ? first_key() : nullptr)
            ms.push_back(static_cast<double>(r->arrival_us - wall_less_mono - v.playing_us) / 1000.0);
        else
            ++missed;
        rx_.drop(id);
        rx_.run(mono_us() + 300'000);
    }
    double p50 = percentile(ms, 0.5), p95 = percentile(ms, 0.95);
    std::printf("%-5s first picture over %d joins beside %d playing viewers: p50 %.1f ms, p95 %.1f ms", label_, joins,
                beside, p50, p95);
    if (missed > 0)
        std::printf("   (%d saw none within 10 s)", missed);
    std::printf("\n");
    std::fflush(stdout);
}

// The benchmark's CPUs split for the request probe: the last one for the probe, the others
// for the thread that receives the viewers' media. With a single CPU both share it.
struct ProbeCpus {
    cpu_set_t all, receiver, probe;
    bool split = false;

    ProbeCpus()
    {
        CPU_ZERO(&all);
        sched_getaffinity(0, sizeof all, &all);
        receiver = all;
        probe = all;
        if (CPU_COUNT(&all) < 2)
            return;
        int last = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all))
                last = cpu;
        CPU_CLR(last, &receiver);
        CPU_ZERO(&probe);
        CPU_SET(last, &probe);
        split = true;
    }
};

// OPTIONS and GET_PARAMETER on a connection of their own while `beside` viewers play; the
// probe runs on its own thread, on a CPU of its own where the benchmark has two or more,
// while this one receives the viewers' media: a round trip then waits for the server only.
void Bench::request_latency(int port, const std::string &url, const std::string &track, int beside)
{
    std::vector<double> options_ms, get_ms;
    std::atomic<bool> done{false};
    bool opened = false;
    ProbeCpus cpus;
    sched_setaffinity(0, sizeof cpus.receiver, &cpus.receiver);
    std::thread probe([&] {
        sched_setaffinity(0, sizeof cpus.probe, &cpus.probe);
        RequestProbe requests;
        opened = requests.open(port, url, track);
        for (int k = 0; opened && k < kRequestRounds; ++k) {
            for (auto [method, into] : {std::pair{"OPTIONS", &options_ms}, std::pair{"GET_PARAMETER", &get_ms}}) {
                int64_t us = requests.round_trip(method);
                if (us >= 0)
                    into->push_back(static_cast<double>(us) / 1000.0);
            }
            usleep(5'000);
        }
        done = true;
    });
    rx_.run(mono_us() + 120'000'000, [&] { return done.load(); });
    probe.join();
    sched_setaffinity(0, sizeof cpus.all, &cpus.all);
    if (!opened) {
        std::printf("%-5s requests: the probe could not set up a session\n", label_);
        return;
    }
    auto figures = [](std::vector<double> &ms) {
        char text[128];
        double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
        std::snprintf(text, sizeof text, "p50 %.2f p90 %.2f p99 %.2f max %.2f ms (%zu)", percentile(ms, 0.5),
                      percentile(ms, 0.9), percentile(ms, 0.99), max, ms.size());
        return std::string(text);
    };
    std::printf("%-5s requests beside %d playing viewers%s:\n      OPTIONS %s\n      GET_PARAMETER %s\n", label_,
                beside, cpus.split ? " (probe on a CPU of its own)" : "", figures(options_ms).c_str(),
                figures(get_ms).c_str());
    std::fflush(stdout);
}

// The runs, first picture and request latency of one server, behind its base line.
void measure_server(Bench &bench, const std::vector<int> &counts, int port, const std::string &url,
                    const std::string &track, const char *label, int seconds, bool busy_only)
{
    if (!bench.start_reference())
        return;
    auto [base, base_bench] = bench.measure_cpu(seconds);
    bench.baseline = base;
    std::printf("%-5s base      0     0 %9.1f   (serving the reference viewer; benchmark %.1f %%)\n", label, base,
                base_bench);
    std::fflush(stdout);
    int most = counts.back();
    if (!busy_only) {
        for (Transport transport : {Transport::Udp, Transport::Tcp})
            for (int n : counts)
                if (transport == Transport::Udp || n <= kTcpViewerMax)
                    bench.run({{transport, n}});
        // The largest count once more, half of it over TCP (at most the TCP runs' limit).
        int tcp = std::min(most / 2, kTcpViewerMax);
        if (tcp > 0)
            bench.run({{Transport::Udp, most - tcp}, {Transport::Tcp, tcp}});
    }
    std::vector<int> busy = bench.start_playing(std::min(kBusyViewers, most));
    int playing = static_cast<int>(busy.size());
    bench.first_pictures(kFirstPictureJoins, playing);
    bench.request_latency(port, url, track, playing);
    bench.drop(busy);
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse_options(argc, argv, options) ||
        (!options.server_cpus.empty() && !parse_cpu_list(options.server_cpus, g_server_cpus))) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--max N] [--grain G] [--no-peer] [--server-cpus LIST] [--veth]\n"
                     "       [--busy-only]\n",
                     argv[0]);
        return 2;
    }
    g_pin_servers = !options.server_cpus.empty();
    VethNamespace network;
    if (options.veth) {
        if (!network.create(kInsideAddress, kOutsideAddress)) {
            std::fprintf(stderr, "the servers' network namespace could not be made (root and ip needed)\n");
            return 1;
        }
        cpu_set_t own;
        CPU_ZERO(&own);
        sched_getaffinity(0, sizeof own, &own);
        if (g_pin_servers)
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &g_server_cpus) && CPU_COUNT(&own) > 1)
                    CPU_CLR(cpu, &own);
        if (!network.receive_on(own))
            std::fprintf(stderr, "the viewers' receiving could not be steered to their own CPUs: it is counted "
                                 "on the servers' cores\n");
        g_namespace = &network;
        g_server_host = network.inside_text();
        set_addresses(network.inside_address(), network.outside_address());
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_files();
    std::vector<int> counts;
    for (int n : kViewerCounts)
        if (n <= options.max)
            counts.push_back(n);
    if (counts.empty() || counts.back() != options.max)
        counts.push_back(options.max);

    Camera camera;
    if (!camera.start(options.max + 20, options.grain)) {
        std::fprintf(stderr, "the camera did not start\n%s", camera.log_tail().c_str());
        return 1;
    }
    std::string url = "rtsp://" + g_server_host + ":" + std::to_string(camera.rtsp_port()) + "/" + kProfile;
    Receiver receiver(url, camera.rtsp_port());
    if (!receiver.ok()) {
        std::perror("epoll_create1");
        return 1;
    }
    Bench bench(camera.tavrind(), receiver, options.seconds, "cam", true);

    std::printf("RTSP fan-out of %s (H.264 1920x1080, 30 fps, 4 Mbit/s CBR, sensor grain %d) %s, %d s per run, "
                "%ld CPUs\n",
                url.c_str(), options.grain,
                options.veth ? "through a veth pair into the servers' network namespace" : "on loopback", options.seconds, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("CPU: tavrind's user+system time (all threads) over the run, in %% of one core; per viewer: above the\n"
                "  N=0 baseline (pipeline and one reference viewer), divided by the viewers that reached PLAY.\n"
                "Whole: a frame whose packets all came in sequence through its marker packet; 'every' is the share\n"
                "  of the frames captured in the run that every viewer got whole, 'mean' the average viewer's share.\n"
                "  Frames captured in the run are those any viewer got and those the time stamps of the reference\n"
                "  viewer's frames skip over (sent to no viewer): a frame never sent counts as missing.\n"
                "Skipped: frames captured in the run of which a viewer got no packet, summed over the viewers.\n"
                "Latency: time of day at which the benchmark read a frame's marker packet, less the frame's capture\n"
                "  time: its RTP time stamp through the first RTCP sender report (NTP time = the camera's stamp of\n"
                "  the frame, which lies 0.2 s before capture, added back). Viewers without a sender report of their\n"
                "  own (TCP) use the reference viewer's, their frames matched to its frames by content.\n"
                "  Arrival over UDP is the kernel's receive time of the marker packet; over TCP when the one\n"
                "  receiving thread read it, so TCP figures include the benchmark's queueing.\n"
                "U+T: the largest N once more, half of it (at most %d) over interleaved TCP.\n"
                "Setup: 'all up' is the time from a run's first connection to its last PLAY reply, 'setup' one\n"
                "  viewer's time from connecting to the PLAY reply; at most 4 viewers wait for their first reply at\n"
                "  a time (the server's listen queue holds 5).\n"
                "Frames: distinct frames captured in the run; Mbit/s: the stream's RTP payload rate, as the\n"
                "  reference viewer got it.\n"
                "A reference UDP viewer plays throughout (in every run besides the N viewers).\n"
                "cam: this camera (tavrind, its pipeline encoding); gst: gst-rtsp-server passing a %d s recording of\n"
                "  the same profile through in a loop (its CPU base is serving the reference viewer; it does not\n"
                "  encode). gst latency is not shown: its sender reports stamp sending, not capture.\n"
                "First picture: from the PLAY reply to the end of the first whole key frame of a viewer joining the\n"
                "  running stream, %d joins one after another; joins and requests are timed beside %d playing UDP\n"
                "  viewers (fewer when --max is lower).\n\n",
                kTcpViewerMax, kRecordingSeconds, kFirstPictureJoins, kBusyViewers);
    if (g_pin_servers)
        std::printf("Servers held to CPUs %s (%d cores); the benchmark's viewers run where it is started.\n\n",
                    options.server_cpus.c_str(), CPU_COUNT(&g_server_cpus));
    std::printf("%-5s %-5s %5s %5s %9s %10s %7s %6s %9s %9s %8s %8s %8s %8s %7s %7s %7s\n", "", "", "N", "up", "CPU %",
                "CPU %/view", "frames", "Mbit/s", "whole %", "whole %", "skipped", "lat ms", "lat ms", "bench", "all up",
                "setup", "setup");
    std::printf("%-5s %-5s %5s %5s %9s %10s %7s %6s %9s %9s %8s %8s %8s %8s %7s %7s %7s\n", "", "", "", "", "total",
                "above base", "", "stream", "every", "mean", "frames", "median", "p99", "CPU %", "s", "med s", "max s");
    std::fflush(stdout);

    auto [idle, idle_bench] = bench.measure_cpu(std::min(options.seconds, 3));
    std::printf("cam   idle      0     0 %9.1f   (no viewer: pipeline not encoding)\n", idle);
    measure_server(bench, counts, camera.rtsp_port(), url, "/trackID=0", "cam", options.seconds, options.busy_only);
    if (!options.peer)
        return 0;

    Peer peer;
    if (!peer.start(url, camera.root())) {
        std::printf("gst   the peer did not start (python3-gi and gir1.2-gst-rtsp-server-1.0 installed?)\n");
        return 1;
    }
    std::string peer_url = "rtsp://" + g_server_host + ":" + std::to_string(peer.port()) + "/" + kProfile;
    Receiver peer_receiver(peer_url, peer.port());
    peer_receiver.set_track("stream=0");
    Bench peer_bench(peer.pid(), peer_receiver, options.seconds, "gst", false);
    measure_server(peer_bench, counts, peer.port(), peer_url, "/stream=0", "gst", options.seconds, options.busy_only);

    std::printf("\nCPU per viewer above base, this camera against gst-rtsp-server (%% of one core):\n");
    for (auto &[key, cam] : bench.perViewer) {
        auto other = peer_bench.perViewer.find(key);
        if (other == peer_bench.perViewer.end())
            continue;
        // With one or ten viewers the figures are within the base line's noise, and a
        // quotient of them means nothing.
        char ratio[32] = "-";
        if (other->second >= kLeastComparableCpu && cam >= kLeastComparableCpu)
            std::snprintf(ratio, sizeof ratio, "%.2f", cam / other->second);
        std::printf("  %-3s N=%-5d cam %.3f  gst %.3f  ratio %s\n", key.first.c_str(), key.second, cam, other->second,
                    ratio);
    }
    return 0;
}
