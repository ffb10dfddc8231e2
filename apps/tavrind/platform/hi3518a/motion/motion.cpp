/*
 * Turns the detection unit's block maps into on and off reports for windows, on one thread that
 * also answers command clients. Motion_Start sets up a channel per source and then leaves the
 * shared service state to the thread. Each pass of its loop polls, runs client commands, drops
 * stalled ones and evaluates windows last, so an update already counts for detections taken in the
 * same pass. No lock guards the state: the caller changes it only before the thread starts or
 * after Motion_Stop has joined it.
 */
#include "motion.h"

#include "motion_command.h"
#include "motion_report.h"
#include "motion_window.h"

#include "byte_order.h"
#include "camera_log.h"
#include "camera_root.h"
#include "mpi_sys.h"
#include "mpi_vda.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kCommandSocket = "/tmp/his_motion.sck";
constexpr const char *kConfigService = "/tmp/imotion.sck";
constexpr char kReinitText[] = "MOTION: MOTION_REINIT"; // sent with its NUL
constexpr std::size_t kClientMax = 21;
constexpr int kPollMs = 1000;
constexpr auto kCommandTimeout = std::chrono::seconds(1); // a begun command must be complete by then

using Clock = std::chrono::steady_clock;

struct MotionClient {
    UniqueFd fd;
    MotionCommandReader reader;
    Clock::time_point begun; // when the partial command began
};

struct MotionService {
    MotionSettings settings;
    std::vector<MotionChannel> channels;
    // Entry j belongs to channels[j]. It is added only once the channel is fully set up, so after
    // a failed start this list is the shorter one.
    std::vector<int> vda_fds; // per channel
    MotionStatusShm status{};  // windows 0..11; the last channel evaluated wins
    UniqueFd listen;
    std::vector<MotionClient> clients;
    std::thread thread;
    UniqueFd wake; // eventfd: written by Motion_Stop to end the thread at once
};

MotionService &service()
{
    // A static object destroyed at exit while its thread is still joinable would end the process
    // through std::terminate.
    static MotionService &state = *new MotionService; // never destroyed: its thread may outlive main
    return state;
}

// Seconds on a clock that setting the time of day does not move.
int64_t monotonic_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

VDA_CHN_ATTR_S detection_attr(int width, int height)
{
    VDA_CHN_ATTR_S attr{};
    attr.enWorkMode = VDA_WORK_MODE_MD;
    // Blocks of 16 x 16 pixels make a 960 x 576 picture a map of 60 x 36 values. The 8-bit width
    // must agree with the test in Motion_Check_Windows, which discards any other map.
    attr.stMdAttr = {VDA_ALG_BG, VDA_MB_16PIXEL, VDA_MB_SAD_8BIT, VDA_REF_MODE_DYNAMIC, 8, 5, 128, 100, 128};
    attr.u32Width = static_cast<HI_U32>(width);
    attr.u32Height = static_cast<HI_U32>(height);
    return attr;
}

MPP_CHN_S video_input(int channel) { return MPP_CHN_S{HI_ID_VIU, 0, channel}; }
MPP_CHN_S detection_unit(int channel) { return MPP_CHN_S{HI_ID_VDA, 0, channel}; }

// Opens the command socket and asks the configuration service for the windows, once.
bool Motion_Open_Server(MotionService &s)
{
    const std::string path = camera_socket_path(kCommandSocket);
    // The listener comes before the query: nothing is read back on the query's connection, so the
    // windows have to arrive as Motion_update commands on this socket.
    s.listen.reset(path.empty() ? -1 : s.settings.listen(path.c_str()));
    if (!s.listen.valid()) {
        VLOG(kLogAlways, "Init motion socket %s fail !!\n", path.c_str());
        return false;
    }
    const std::string query = camera_socket_path(kConfigService);
    UniqueFd fd(query.empty() ? -1 : unix_socket_connect(query.c_str()));
    if (fd.valid() && send(fd.get(), kReinitText, sizeof kReinitText, MSG_NOSIGNAL) != ssize_t(sizeof kReinitText))
        VLOG(kLogAlways, "%s: the query was not sent whole\n", query.c_str());
    return true;
}

void Motion_Close_Clients(MotionService &s)
{
    s.clients.clear();
    s.listen.reset();
}

void reply_trigger(int fd, int32_t value)
{
    uint8_t bytes[4];
    store_le32(bytes, static_cast<uint32_t>(value));
    // A client that does not read its replies loses them; the thread never waits for it.
    if (send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof bytes))
        VLOG(1, "Motion_istrigger reply not sent\n");
}

// The window a command names, or null when the channel or the window does not exist.
MotionWindow *named_window(MotionService &s, int32_t channel, int32_t window)
{
    if (channel < 0 || channel >= static_cast<int32_t>(s.channels.size()))
        return nullptr;
    std::vector<MotionWindow> &windows = s.channels[static_cast<std::size_t>(channel)].windows;
    if (window < 0 || window >= static_cast<int32_t>(windows.size()))
        return nullptr;
    return &windows[static_cast<std::size_t>(window)];
}

void handle_command(MotionService &s, int fd, const MotionCommand &command)
{
    int32_t channel = 0, window = 0;
    // Serves the log and the trigger reply; an update is parsed again in full below. A payload
    // under 8 bytes leaves both numbers at 0.
    const bool addressed = motion_parse_trigger(command, &channel, &window); // both payloads begin so
    VLOG(1, "%s vda %d index %d \n", command.name, channel, window);
    if (command.kind == MotionCommandKind::Update) {
        MotionUpdate update;
        // named_window acts here as the range check for the channel index used on the next line.
        if (motion_parse_update(command, &update) && named_window(s, update.channel, update.window) != nullptr)
            Motion_Update_Window(s.channels[static_cast<std::size_t>(update.channel)], update.window, update);
    } else if (command.kind == MotionCommandKind::IsTrigger && addressed) {
        const MotionWindow *w = named_window(s, channel, window);
        reply_trigger(fd, w != nullptr ? w->state : -1);
    }
}

// Reads what a client sent and runs the commands it completes; false when it closed.
bool read_client(MotionService &s, MotionClient &client)
{
    uint8_t bytes[512];
    const ssize_t n = recv(client.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    std::vector<MotionCommand> done;
    const bool was_partial = client.reader.partial();
    client.reader.take(std::span<const uint8_t>(bytes, static_cast<std::size_t>(n)), done);
    // The clock starts only for a new partial command: one begun in this read, or one that follows
    // a command completed in it. Later pieces of the same command do not move it, so sending byte
    // by byte cannot stretch the limit.
    if (client.reader.partial() && (!was_partial || !done.empty()))
        client.begun = Clock::now();
    for (const MotionCommand &command : done)
        handle_command(s, client.fd.get(), command);
    return true;
}

void accept_client(MotionService &s)
{
    UniqueFd fd(s.settings.accept(s.listen.get()));
    if (!fd.valid())
        return;
    // With 21 clients the next one is still accepted, then closed by UniqueFd on return. Left in
    // the queue, it would keep the listener readable and the loop spinning.
    if (s.clients.size() >= kClientMax) {
        VLOG(kLogAlways, "motion: %zu clients already, another one closed\n", s.clients.size());
        return;
    }
    s.clients.push_back(MotionClient{std::move(fd), {}, {}});
}

void report(int channel, int window, int state)
{
    VLOG(0, "ch %d window %d %s\n", channel, window, state == 1 ? "on" : "off");
    Motion_Send_Event(channel, window, state);
}

void Motion_Check_Windows(MotionService &s, int channel, const VDA_DATA_S &data)
{
    if (data.enMbSadBits != VDA_MB_SAD_8BIT) {
        VLOG(kLogAlways, "Error. we're using 8bit width, please change settings\n");
        return;
    }
    // A view into the unit's buffer, not a copy: it holds only until take_detection releases the
    // data.
    const MotionSadMap map{static_cast<const uint8_t *>(data.pAddr), static_cast<int>(data.u32MbWidth),
                           static_cast<int>(data.u32MbHeight), data.u32Stride};
    const int64_t now = monotonic_seconds();
    std::vector<MotionWindow> &windows = s.channels[static_cast<std::size_t>(channel)].windows;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        MotionWindow &w = windows[i];
        const int index = static_cast<int>(i);
        // Disabling a window that was on ends its report with a single off; state 0 keeps that
        // from being repeated on the next result.
        if (!w.enabled) {
            if (w.state == 1) {
                w.state = 0;
                report(channel, index, 0);
            }
            continue;
        }
        const MotionChange change = motion_window_apply(w, Motion_Evaluate_Window(w, map), now);
        if (change == MotionChange::InGap)
            VLOG(4, "Window%d in the gap, interval is %d sec, last triger %d now %d\n", channel, w.interval,
                 static_cast<int>(w.last_report), static_cast<int>(now));
        else if (change != MotionChange::None)
            report(channel, index, change == MotionChange::On ? 1 : 0);
        if (index < kMotionShmWindows) {
            s.status.state[index] = w.state;
            s.status.level[index] = w.level;
        }
    }
    Motion_Write_Shm(s.status);
}

void take_detection(MotionService &s, int channel)
{
    VDA_DATA_S data{};
    if (HI_MPI_VDA_GetData(channel, &data) != HI_SUCCESS)
        return;
    Motion_Check_Windows(s, channel, data);
    // Both ways out of Motion_Check_Windows lead back here, so every fetched result is handed back
    // to the unit.
    if (HI_S32 e = HI_MPI_VDA_ReleaseData(channel, &data))
        VLOG(0, "vda%d release data failed with %#x\n", channel, static_cast<unsigned>(e));
}

// Time left to the earliest deadline of a begun command, at most one poll period.
int poll_timeout(const MotionService &s)
{
    int timeout = kPollMs;
    for (const MotionClient &c : s.clients)
        if (c.reader.partial()) {
            // The cast cuts to whole milliseconds, so one is added: with 400.7 ms left the wait is
            // 401 ms. At 400, poll would wake just before the deadline and the loop would run idle
            // until it passed. An overdue command gives 0.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.begun + kCommandTimeout - Clock::now());
            timeout = std::clamp(static_cast<int>(left.count()) + 1, 0, timeout);
        }
    return timeout;
}

// A command begun more than a second ago is dropped: its sender fell silent.
void drop_stale_commands(MotionService &s)
{
    const Clock::time_point now = Clock::now();
    for (MotionClient &c : s.clients)
        if (c.reader.partial() && now - c.begun >= kCommandTimeout) {
            VLOG(1, "motion: an incomplete command dropped\n");
            c.reader.drop_partial();
        }
}

void Motion_Thread(MotionService &s)
{
    // fatal runs on this thread, so it must not call Motion_Stop, which would make the thread join
    // itself.
    if (!Motion_Open_Server(s)) {
        s.settings.fatal(255);
        return;
    }
    std::vector<pollfd> fds;
    for (;;) {
        // The wake-up, the detection channels, the listening socket, then the clients.
        fds.clear();
        fds.push_back({s.wake.get(), POLLIN, 0});
        for (int fd : s.vda_fds)
            fds.push_back({fd, POLLIN, 0});
        // The index sums below rest on the order of these entries: with 2 channels the wake-up is
        // 0, the channels are 1 and 2, the listener is 3 and the first client is 4.
        const std::size_t first_connection = fds.size();
        fds.push_back({s.listen.get(), POLLIN, 0});
        for (const MotionClient &c : s.clients)
            fds.push_back({c.fd.get(), POLLIN, 0});
        // An interrupted poll falls through with every revents at 0, so that pass only looks for
        // stale commands.
        if (poll(fds.data(), fds.size(), poll_timeout(s)) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN)
            return;

        // Walks from the back, since erasing client k shifts only those after it, which are
        // already done. A forward walk would pair the later clients with the wrong pollfd.
        for (std::size_t k = s.clients.size(); k-- > 0;)
            if (fds[first_connection + 1 + k].revents != 0 && !read_client(s, s.clients[k]))
                s.clients.erase(s.clients.begin() + static_cast<std::ptrdiff_t>(k));
        // New clients join after that walk, because fds holds no entry for them in this pass.
        if (fds[first_connection].revents & POLLIN)
            accept_client(s);
        drop_stale_commands(s);

        for (std::size_t channel = 0; channel < s.vda_fds.size(); ++channel)
            if (fds[1 + channel].revents & POLLIN)
                take_detection(s, static_cast<int>(channel));
    }
}

} // namespace

int motion_detection_width(int max_width)
{
    // A configured 720 gives 704; 1920 gives 1904, which is cut to 960.
    return max_width < 16 ? VDA_MAX_WIDTH : std::min(max_width - 16, VDA_MAX_WIDTH);
}

int motion_detection_height(int max_height) { return std::min(max_height, VDA_MAX_HEIGHT); }

int Motion_Start(const MotionSettings &settings)
{
    MotionService &s = service();
    // The old thread must be gone before the settings and tables are replaced. This also clears
    // the channels a failed start left behind.
    Motion_Stop();
    if (settings.listen == nullptr || settings.accept == nullptr || settings.fatal == nullptr)
        return -1;
    s.settings = settings;
    s.status = MotionStatusShm{};
    const int width = motion_detection_width(settings.max_width);
    const int height = motion_detection_height(settings.max_height);
    for (std::size_t j = 0; j < settings.window_counts.size(); ++j) {
        const int channel = static_cast<int>(j);
        // Entered before the hardware calls, with a size of 0 x 0 for now, so that Motion_Stop
        // also undoes a channel that failed halfway.
        s.channels.push_back(motion_channel(0, 0, settings.window_counts[j]));
        const VDA_CHN_ATTR_S attr = detection_attr(width, height);
        if (HI_MPI_VDA_CreateChn(channel, &attr) != HI_SUCCESS) {
            VLOG(kLogAlways, "Create vda%d failed.\n", channel);
            return -1;
        }
        const MPP_CHN_S source = video_input(channel), destination = detection_unit(channel);
        if (HI_MPI_SYS_Bind(&source, &destination) != HI_SUCCESS) {
            VLOG(kLogAlways, "Bind vi%d to vda%d failed.\n", channel, channel);
            return -1;
        }
        if (HI_MPI_VDA_StartRecvPic(channel) != HI_SUCCESS) {
            VLOG(kLogAlways, "vda%d recv pic failed.\n", channel);
            return -1;
        }
        // The final tables use the size the unit reports, which need not be the one asked for.
        VDA_CHN_ATTR_S read{};
        if (HI_MPI_VDA_GetChnAttr(channel, &read) != HI_SUCCESS) {
            VLOG(kLogAlways, "Unable to get size of vda%d.\n", channel);
            return -1;
        }
        s.channels.back() = motion_channel(static_cast<int>(read.u32Width), static_cast<int>(read.u32Height),
                                           settings.window_counts[j]);
        s.vda_fds.push_back(HI_MPI_VDA_GetFd(channel));
    }
    s.wake.reset(eventfd(0, EFD_CLOEXEC));
    if (!s.wake.valid())
        return -1;
    s.thread = std::thread(Motion_Thread, std::ref(s));
    return 0;
}

int Motion_Stop()
{
    MotionService &s = service();
    // A thread that returned by itself is still joinable, so it is joined here as well.
    if (s.thread.joinable()) {
        const uint64_t one = 1;
        if (write(s.wake.get(), &one, sizeof one) != sizeof one)
            VLOG(kLogAlways, "motion thread wake-up failed\n");
        s.thread.join();
    }
    s.wake.reset();
    for (std::size_t j = 0; j < s.channels.size(); ++j) {
        // Channels a failed start never set up simply refuse.
        const int channel = static_cast<int>(j);
        const MPP_CHN_S source = video_input(channel), destination = detection_unit(channel);
        // Undoes the set-up in reverse: the channel stops receiving, loses its source and only
        // then is destroyed.
        HI_MPI_VDA_StopRecvPic(channel);
        HI_MPI_SYS_UnBind(&source, &destination);
        HI_MPI_VDA_DestroyChn(channel);
    }
    s.channels.clear();
    s.vda_fds.clear();
    Motion_Close_Clients(s);
    return 0;
}
