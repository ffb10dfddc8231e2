/*
 * Runs the camera's daemons in a root directory of their own and judges what real players made of
 * the streams. The Camera constructor writes the chosen ports into the configuration, then starts
 * the event daemon, tavrind and the web front end, waiting for each to report ready. Tests pass
 * url or tunnel_url to a player through run or start, and the output goes to the ffmpeg or
 * GStreamer checks. The remaining helpers find free ports, measure a test tone and move the
 * process into a private network for multicast.
 */
#include "interop_camera.h"
#include "program_paths.h"
#include "socket_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <numbers>
#include <cstdlib>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace testing_support;

namespace interop {

namespace {

// The program's full path from PATH ("" when not found).
std::string resolve(const std::string &program)
{
    // A name with a slash is taken as a path and returned unchanged, without a search or an access
    // test.
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = dir + "/" + program;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return "";
}

// Tries the port on all local addresses and releases it at once, so the answer holds only for that
// moment. If no socket can be made, bind fails on the bad descriptor and the result is false.
bool bindable(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

} // namespace

// Finds four consecutive free UDP ports and returns the first, or 0 after 200 failed attempts. The
// start is a multiple of four from 20000 to 47996: a draw that leaves 5 gives ports 20020 to
// 20023.
int free_udp_port_pair()
{
    // Mixing in the process id makes test processes started in the same second search from
    // different places.
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = 20000 + 4 * static_cast<int>(random() % 7000);
        bool free = true;
        for (int p = port; p < port + 4 && free; ++p)
            free = bindable(SOCK_DGRAM, p);
        if (free)
            return port;
    }
    return 0;
}

// Counts only the lines of stream 0. A line beginning "1, " belongs to another stream and adds
// nothing.
int framecrc_frames(const std::string &output)
{
    int frames = 0;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        frames += line.rfind("0, ", 0) == 0;
    return frames;
}

bool program_exists(const std::string &program) { return !resolve(program).empty(); }

namespace {

std::string tail_of(const std::string &text, std::size_t bytes = 3000)
{
    return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// True for a line that opens with a stream number, a comma and a blank. "1, 0, 0" passes, while
// "10 errors" and a line of digits alone do not.
bool listed_frame(const std::string &line)
{
    std::size_t digits = line.find_first_not_of("0123456789");
    return digits != std::string::npos && digits > 0 && line.compare(digits, 2, ", ") == 0;
}

} // namespace

// Keeps what is neither blank, a "#" header nor a frame line. As ffmpeg_args sets the log level to
// error, what remains is the player's error messages.
std::string ffmpeg_complaints(const std::string &output)
{
    std::string complaints;
    std::stringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] != '#' && !listed_frame(line))
            complaints += line + "\n";
    return complaints;
}

::testing::AssertionResult ffmpeg_decoded(const ClientRun &run, int frames)
{
    const int listed = framecrc_frames(run.output);
    // The count must be exceeded, not just reached: with frames at 50, 50 listed frames fail and
    // 51 pass.
    if (listed <= frames)
        return ::testing::AssertionFailure() << "ffmpeg listed " << listed << " frames, wanted more than " << frames
                                             << ":\n" << tail_of(run.output);
    const std::string complaints = ffmpeg_complaints(run.output);
    if (!complaints.empty())
        return ::testing::AssertionFailure() << "ffmpeg listed " << listed << " frames but complained:\n"
                                             << tail_of(complaints);
    return ::testing::AssertionSuccess();
}

// An error counts only when its first mention comes before the end of stream; one printed
// afterwards, during shutdown, is accepted.
bool played_to_the_end(const ClientRun &run)
{
    std::size_t eos = run.output.find("Got EOS");
    if (eos == std::string::npos)
        return false;
    std::size_t error = run.output.find("ERROR");
    return error == std::string::npos || error > eos;
}

// Counts the sink's reports of buffers taken, which appear only if the pipeline was run with
// verbose output and a sink that reports them.
int gst_sink_buffers(const std::string &output)
{
    int buffers = 0;
    for (std::size_t at = output.find("last-message = chain"); at != std::string::npos;
         at = output.find("last-message = chain", at + 1))
        ++buffers;
    return buffers;
}

::testing::AssertionResult gst_played(const ClientRun &run, int buffers)
{
    if (!played_to_the_end(run))
        return ::testing::AssertionFailure() << "no end of stream before an error:\n" << run.output.substr(0, 3000);
    const int taken = gst_sink_buffers(run.output);
    // Unlike the ffmpeg check, reaching exactly the wanted number is enough.
    if (taken < buffers)
        return ::testing::AssertionFailure() << "the end came after " << taken << " buffers, not " << buffers << ":\n"
                                             << tail_of(run.output);
    return ::testing::AssertionSuccess();
}

// Reads 16-bit little-endian mono samples at 8000 per second and returns the amplitude of their
// 1000 Hz part and the RMS of the whole signal. A pure tone of amplitude 10000 over whole periods
// of 8 samples gives about 10000 and 7071; noise raises only the second noticeably. An odd last
// byte is ignored.
std::pair<double, double> tone_of(const std::string &raw)
{
    std::size_t count = raw.size() / 2;
    double a = 0, b = 0, energy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Each byte goes through uint8_t first, because a negative char would otherwise spread its
        // sign bits over the high byte.
        int16_t s = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
        double phase = 2 * std::numbers::pi * 1000 * static_cast<double>(i) / 8000;
        // Correlating with both sine and cosine makes the amplitude independent of the phase at
        // which the recording starts.
        a += s * std::sin(phase);
        b += s * std::cos(phase);
        energy += static_cast<double>(s) * s;
    }
    double n = static_cast<double>(count);
    return {2 * std::sqrt(a * a + b * b) / n, std::sqrt(energy / n)};
}


std::vector<std::string> ffmpeg_args(const std::string &url, const std::string &transport, int seconds,
                                     const std::vector<std::string> &extra)
{
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-xerror",
                                     "-rtsp_transport", transport};
    // Placed before "-i", so ffmpeg reads these as options of the input. The "-t" after it limits
    // the output's duration.
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> tail = {"-i", url, "-t", std::to_string(seconds), "-f", "framecrc", "-"};
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

// An early return leaves the later daemons unstarted and their pointers null, which stop, log and
// web_log allow for. Only the last step sets started_, so it tells whether the whole chain came
// up.
Camera::Camera(const std::string &extra_config, int debug_level)
{
    make_camera_root(root_.path());
    rtsp_port_ = free_tcp_port();
    web_port_ = free_tcp_port();
    std::string conf = root_.path() + "/etc/device.conf";
    // Appended before any daemon starts, so that each finds the ports when it reads its
    // configuration.
    write_file(conf, read_file(conf) + "\nNetwork.Streaming.RTSP.Port=" + std::to_string(rtsp_port_) +
                         "\nNetwork.HTTP.Port=" + std::to_string(web_port_) + "\n" + extra_config + "\n");
    events_ = std::make_unique<DaemonProcess>(EVENT_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                              root_.path() + "/event-daemon.out");
    // Start-up under a sanitizer on a loaded machine takes a while; the waits end as soon as
    // each daemon says it is ready.
    constexpr auto kStartLimit = std::chrono::seconds(90);
    if (!events_->wait_output("listening on", kStartLimit))
        return;
    tavrind_ = std::make_unique<DaemonProcess>(
        TAVRIND_PATH, std::vector<std::string>{"-s", root_.path() + "/tmp/video.sck", "-a", root_.path() + "/tmp/audio.sck", "-u",
                                 update_socket(), "-d", std::to_string(debug_level)}, root_.path(),
        root_.path() + "/tavrind.log");
    if (!tavrind_->wait_output("RTSP Over HTTP Tunneling for stream started.", kStartLimit))
        return;
    web_ = std::make_unique<DaemonProcess>(WEB_FRONTEND_PATH, std::vector<std::string>{"-p", std::to_string(web_port_)},
                                           root_.path(), root_.path() + "/web-frontend.out");
    // Its event control socket is there once it says so: a trigger sent now is not lost.
    started_ = web_->wait_output("listening on port", kStartLimit) &&
               access((root_.path() + "/tmp/eventcgi.sck").c_str(), F_OK) == 0;
}

Camera::~Camera() { stop(); }

// Asks tavrind to end first and waits for it while the other daemons are still up, then signals
// those without waiting. The result is tavrind's exit status, or -1 when it was not started or
// stop has already run.
int Camera::stop()
{
    int status = -1;
    if (tavrind_ != nullptr && !stopped_) {
        tavrind_->signal(SIGTERM);
        status = tavrind_->wait_exit(std::chrono::seconds(90));
    }
    if (web_ != nullptr && !stopped_)
        web_->signal(SIGTERM);
    if (events_ != nullptr && !stopped_)
        events_->signal(SIGTERM);
    stopped_ = true;
    return status;
}

std::string Camera::url(const std::string &name, const std::string &credentials) const
{
    return "rtsp://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(rtsp_port_) +
           "/" + name;
}

std::string Camera::tunnel_url(const std::string &name) const
{
    // Points at the web front end's port, because tunnelled connections arrive there over HTTP and
    // are handed on to tavrind.
    return "rtsp://127.0.0.1:" + std::to_string(web_port_) + "/" + name;
}

std::string Camera::log() const { return tavrind_ != nullptr ? tavrind_->output() : ""; }

std::string Camera::web_log() const { return web_ != nullptr ? web_->output() : ""; }

std::string Camera::log_tail(std::size_t bytes) const
{
    std::string text = log();
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

ClientRun Camera::run(const std::string &program, const std::vector<std::string> &args,
                      std::chrono::seconds limit) const
{
    // Shared by all Camera objects in the process, so each run writes to a differently numbered
    // file.
    static int counter = 0;
    std::string log_path = root_.path() + "/client" + std::to_string(++counter) + ".out";
    DaemonProcess client(resolve(program), args, root_.path(), log_path);
    ClientRun result;
    result.status = client.wait_exit(limit);
    result.output = client.output();
    return result;
}

std::unique_ptr<DaemonProcess> Camera::start(const std::string &program, const std::vector<std::string> &args,
                                             const std::string &log_name) const
{
    // Returns without waiting, unlike run; the caller owns the process and decides when it ends.
    return std::make_unique<DaemonProcess>(resolve(program), args, root_.path(), root_.path() + "/" + log_name);
}

// Returns an empty string on success, otherwise the reason. Call it before starting a Camera:
// child processes inherit the namespace, but those already running stay in the old one. The move
// is not undone here.
std::string enter_multicast_namespace()
{
    if (geteuid() != 0)
        return "multicast tests need root for a network namespace of their own";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("no network namespace: ") + std::strerror(errno);
    // A new network namespace begins with its loopback device down and no routes, so both are set
    // up before multicast can flow.
    if (std::system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0)
        return "cannot route multicast on the namespace's loopback device";
    return "";
}

} // namespace interop
