// The video command socket server: accepts local clients, reads one request per
// connection and answers it, refuses it or hands the connection to an encoder profile.
// Waits with poll() (50 ms) rather than select(), so descriptors above 1023 work.
#include "videod_server.h"
#include "videocomm.h"

#include "video_platform.h"
#include "tag_items.h"

#include "video_context.h"
#include "videod_encoder.h"
#include "camera_log.h"
#include "videod_signal.h"
#include "videod_clock.h"

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Serves the local command socket in a single loop. Each pass of Videod_Command_Loop polls the
// listening socket and the occupied slots, then either accepts one connection or lets
// Videod_Handle_Client read the ready ones, and finally closes idle slots. Entry i of client_fds
// and of slot_peers describe the same connection; -1 in client_fds marks a free slot, whose
// slot_peers entry means nothing. The command's result decides what follows: positive sends the
// reply, negative just closes, and zero makes the connection a stream for
// Videod_Encoder_Add_Client.
constexpr int kPollTimeoutMs = 50;

// What the server knows of each slot's connection besides its descriptor.
struct SlotPeer {
    int64_t accepted_ms; // videod_clock_monotonic_ms() at accept
    bool own;            // the connection comes from this process (the stream server)
};
SlotPeer slot_peers[kCommandSlots];

// Asks the kernel which process is at the other end; when the query fails the connection counts as
// an outside one.
bool from_this_process(int fd)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == getpid();
}

// Bytes the peer has sent that are not read yet (a request waiting for the next pass).
bool has_pending_bytes(int fd)
{
    int pending = 0;
    return ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

// Removes a slot's descriptor without closing it (the connection became a stream).
int release_slot(VideoContext &video, int index, int fd)
{
    if (index < 0 || index >= kCommandSlots || fd < 0)
        return -1;
    video.client_fds[index] = -1;
    return 0;
}

// Returns -1 for a slot that is already free, so close_all_slots can call it on each slot without
// a test.
int close_slot(VideoContext &video, int index)
{
    if (index < 0 || index >= kCommandSlots)
        return -1;
    int fd = video.client_fds[index];
    if (fd >= 0)
        close(fd);
    return release_slot(video, index, fd);
}

void close_all_slots(VideoContext &video)
{
    for (int i = 0; i < kCommandSlots; ++i)
        close_slot(video, i);
}

// The request being decided is not counted yet: with a limit of 10 it is let in at 9 clients and
// refused at 10.
bool stream_client_limit_reached(const VideoContext &video)
{
    return Videod_Encoder_Total_Clients(video) >= video.stream_client_limit;
}

int frame_buffer_size(int capture_width) { return capture_width <= 1279 ? 345600 : 1048576; }

int free_slot(const VideoContext &video)
{
    for (int i = 0; i < kCommandSlots; ++i)
        if (video.client_fds[i] < 0)
            return i;
    return -1;
}

// Frees the slot of the outside connection accepted first among those that have sent
// nothing (when every outside connection has a request waiting, the first of them); -1
// when every slot holds a connection of this process.
int evict_outside_slot(VideoContext &video)
{
    int chosen = -1;
    bool chosen_silent = false;
    for (int i = 0; i < kCommandSlots; ++i) {
        const int fd = video.client_fds[i];
        if (fd < 0 || slot_peers[i].own)
            continue;
        const bool silent = !has_pending_bytes(fd);
        // Silent beats waiting, then the earlier accept wins. If slot 0 has a request waiting,
        // slot 1 is silent since 300 ms and slot 2 silent since 200 ms, the choice moves from 0 to
        // 1 to 2. At equal times the lower slot stays.
        if (chosen < 0 || (silent && !chosen_silent) ||
            (silent == chosen_silent && slot_peers[i].accepted_ms < slot_peers[chosen].accepted_ms)) {
            chosen = i;
            chosen_silent = silent;
        }
    }
    if (chosen >= 0) {
        VLOG(0, "command slot %d: an outside connection closed for the daemon's own request\n", chosen);
        close_slot(video, chosen);
    }
    return chosen;
}

} // namespace

int Videod_Accept_Client(VideoContext &video)
{
    // The close-on-exec flag keeps the connection from being inherited by programs the daemon
    // starts.
    int fd = accept4(video.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
        return -1;
    const bool own = from_this_process(fd);
    int slot = free_slot(video);
    if (slot < 0 && own)
        slot = evict_outside_slot(video);
    if (slot < 0) {
        close(fd); // all slots busy: the client sees its connection closed
        return -1;
    }
    video.client_fds[slot] = fd;
    // Overwrites what the slot's previous connection left, so the idle time and the eviction order
    // count from this accept.
    slot_peers[slot] = SlotPeer{videod_clock_monotonic_ms(), own};
    return 0;
}

int Videod_Close_Idle_Clients(VideoContext &video)
{
    const int64_t now = videod_clock_monotonic_ms();
    int closed = 0;
    for (int i = 0; i < kCommandSlots; ++i) {
        const int fd = video.client_fds[i];
        // A connection with unread bytes is spared however old it is: a pass that accepts a client
        // serves no slot, so its request may still be waiting its turn.
        if (fd < 0 || now - slot_peers[i].accepted_ms < kCommandIdleLimitMs || has_pending_bytes(fd))
            continue;
        VLOG(0, "command slot %d: nothing received within %lld ms, closed\n", i,
             static_cast<long long>(kCommandIdleLimitMs));
        close_slot(video, i);
        ++closed;
    }
    return closed;
}

// Reads single bytes so that nothing after the first space is taken from the socket, and stops
// when no more has arrived. The space becomes a terminator and is counted: "get x" gives "get"
// with length 4, while "get" alone gives 3. The size must be at least 1; a size of 8 reads at most
// 7 bytes.
int Videod_Recv_Command(int fd, char *buffer, std::size_t size)
{
    int length = 0;
    while (static_cast<std::size_t>(length) + 1 < size) {
        char c;
        if (recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
            break;
        if (c == ' ')
            c = '\0';
        buffer[length++] = c;
        if (c == '\0')
            break;
    }
    buffer[length] = '\0';
    return length;
}

int Videod_Handle_Client(VideoContext &video, const bool ready[])
{
    // Both buffers are shared by all calls, so this function must not run in two threads at once.
    static char request[kMaxMsgBuffer];
    static char reply[kMaxMsgBuffer];
    for (int i = 0; i < kCommandSlots; ++i) {
        int fd = video.client_fds[i];
        if (fd < 0 || !ready[i])
            continue;

        std::memset(request, 0, sizeof request);
        int length = Videod_Recv_Command(fd, request, sizeof request);
        VLOG(3, "%s %d: recv_len=%d\n", __func__, __LINE__, length);
        // A client that has hung up also makes its slot ready, and the read then yields nothing;
        // its slot is freed here.
        if (length <= 0) {
            VLOG(0, "%s %d: recv fd(%d), len is less or equal to 0(%d)\n", __func__, __LINE__, fd, length);
            close_slot(video, i);
            continue;
        }
        VLOG(3, "=====> %s %d: recv buffer %s\n", __func__, __LINE__, request);

        int silent = 0;
        char value[128];
        if (get_tag_value(request, "Silent", value, sizeof value) == 0) {
            silent = std::atoi(value) != 0;
            VLOG(0, "Silent: %d\n", silent);
        }

        InitOpt opt{};
        opt.config = &video;
        opt.memmgr = video.memmgr_handle;
        opt.reserved1 = video.reserved;
        opt.fd = fd;
        opt.capture_width = video.capture_width;
        opt.capture_height = video.capture_height;
        opt.size2_width = video.size2_width;
        opt.size2_height = video.size2_height;
        opt.frame_buffer_size = frame_buffer_size(video.capture_width);

        std::memset(reply, 0, sizeof reply);
        int result = Videod_Handle_Command(video, reply, sizeof reply, &opt.stream, request);
        VLOG(3, "=====> %s %d: send_len=%d\n", __func__, __LINE__, result);
        if (result > 0) {
            VLOG(kLogAlways, "DBG : <%s,%s,%d>\n", "video/videod", __func__, __LINE__);
            // Without MSG_NOSIGNAL a client that has already left would raise SIGPIPE, which by
            // default ends the process.
            ssize_t ignored = send(fd, reply, static_cast<std::size_t>(result), MSG_NOSIGNAL);
            (void)ignored;
            close_slot(video, i);
            continue;
        }
        // The other ready slots are left unread; poll reports them again in the next pass.
        if (result < 0) {
            close_slot(video, i);
            return -1;
        }

        // A stream request: the connection leaves the command server.
        int index = opt.stream.index;
        // The slot is given up before the connection is offered to a profile, so the idle check
        // and the final cleanup cannot close a running stream.
        release_slot(video, i, fd);
        opt.crop_x = opt.stream.crop_x;
        opt.crop_y = opt.stream.crop_y;
        bool limit = stream_client_limit_reached(video);
        VLOG(3, "=====> %s %d: index=%d, is max client=%d\n", __func__, __LINE__, index, limit);
        // The order matters: the index is checked before it selects a view area. After a result of
        // 0 the descriptor belongs to the encoder side and must not be touched here.
        if (limit || index < 0 || index >= video.image_count ||
            Videod_Encoder_Add_Client(video.view_areas[index], &opt, silent) == -1)
            close(fd);
    }
    return 0;
}

int Videod_Command_Loop(VideoContext &video)
{
    while (video.stop != 1) {
        videod_run_signal_requests(video);

        pollfd fds[kCommandSlots + 1];
        int slot_of[kCommandSlots + 1];
        nfds_t count = 0;
        // The listening socket is entry 0 and free slots are skipped, so slot_of maps entries back
        // to slots: with slots 0 and 3 in use it holds -1, 0, 3.
        fds[count] = {video.listen_fd, POLLIN, 0};
        slot_of[count++] = -1;
        for (int i = 0; i < kCommandSlots; ++i) {
            if (video.client_fds[i] >= 0) {
                fds[count] = {video.client_fds[i], POLLIN, 0};
                slot_of[count++] = i;
            }
        }
        // The timeout bounds how long a stop, a signal request or the idle check waits while no
        // client sends.
        int ready_count = poll(fds, count, kPollTimeoutMs);
        if (ready_count > 0) {
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                Videod_Accept_Client(video); // clients are served in the next pass
            } else {
                bool ready[kCommandSlots] = {};
                // Errors and hang-ups count as ready too, so that Videod_Handle_Client gets to
                // close those slots.
                for (nfds_t k = 1; k < count; ++k)
                    ready[slot_of[k]] = fds[k].revents != 0;
                Videod_Handle_Client(video, ready);
            }
        }
        Videod_Close_Idle_Clients(video);
        video.platform->VideoIn_SyncPts();
    }
    // Closes command connections only; streams have left their slots and stay open.
    close_all_slots(video);
    if (video.listen_fd >= 0) {
        close(video.listen_fd);
        video.listen_fd = -1;
    }
    usleep(20000);
    return 0;
}
