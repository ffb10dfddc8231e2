/*
 * Serves a local socket on which each connection delivers one privacy mask record, and paints that
 * record as a filled region. The server thread reads and parses the bytes. PrivacyMask_Set then
 * checks the indices, turns grid coordinates into pixels, stores the entry and has
 * PrivacyMask_Apply create or update the region. Init builds the tables before it starts the
 * thread, and Exit joins the thread before it releases the regions. The mutex guards the tables,
 * because direct callers of Set may run beside the server.
 */
#include "privacy_mask.h"

#include "byte_order.h"
#include "camera_log.h"
#include "camera_root.h"
#include "local_peer.h"
#include "mpi_region.h"
#include "unique_fd.h"
#include "videod_config.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr const char *kServerPath = "/tmp/his_privacymask.sck";
constexpr int kGrid = 10000;
constexpr int kMaskLayer = 3;
// This is the budget for a whole record, not for a single read.
constexpr int kRecordTimeoutMs = 1000;

// The last accepted state of one mask, with its rectangle already in pixels rather than grid
// units.
struct MaskEntry {
    int shown = 0;
    char name[32] = {};
    uint32_t colour = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

struct MaskChannel {
    int index = 0;
    int channel_switch = 0;
    // Fixed at Init. It is the size of masks and also the multiplier in region_handle, so both
    // must change together.
    int mask_count = 0;
    int width = 0, height = 0;
    // Grid units per pixel: a width of 1280 gives 10000 / 1280 = 7.8125.
    float x_divisor = 0, y_divisor = 0;
    std::vector<MaskEntry> masks;
};

struct MaskService {
    std::mutex mutex; // the tables: the server applies, Exit releases
    std::vector<MaskChannel> channels;
    std::thread server;
    UniqueFd wake; // eventfd: written by Exit to end the server at once
};

MaskService &service() {
    static MaskService &s = *new MaskService; // never destroyed: its thread may outlive main
    return s;
}

// With 4 masks per channel, mask 2 of channel 1 gets handle 1 * 4 + 2 = 6. Exit recomputes handles
// instead of storing them, so it must use the same count as Set.
int region_handle(int channel, int count, int mask) { return channel * count + mask; }

MPP_CHN_S cover_channel(int channel) { return MPP_CHN_S{HI_ID_VIU, 0, channel}; }

// Runs with the service mutex held by PrivacyMask_Set. With the switch at 0 it returns success
// without touching the region, so one that already exists keeps its last appearance.
int PrivacyMask_Apply(int channel, int mask, int count, const MaskChannel &ch, const MaskEntry &entry) {
    if (ch.channel_switch == 0)
        return 0;
    const int handle = region_handle(channel, count, mask);
    VLOG(kLogAlways, "ch%d mask%d en%d x%d y%d w%d h%d\n", channel, mask, entry.shown, entry.x, entry.y, entry.width,
         entry.height);
    const MPP_CHN_S chn = cover_channel(channel);
    RGN_CHN_ATTR_S display{};
    const RECT_S rect{entry.x, entry.y, HI_U32(entry.width), HI_U32(entry.height)};
    // This query doubles as the existence test: if it fails, the region is created and attached,
    // otherwise it is updated in place.
    if (HI_MPI_RGN_GetDisplayAttr(handle, &chn, &display) != HI_SUCCESS) {
        VLOG(kLogAlways, "ch%d mask%d create handle%d\n", channel, mask, handle);
        RGN_ATTR_S attr{};
        attr.enType = COVER_RGN;
        if (HI_S32 e = HI_MPI_RGN_Create(handle, &attr); e != HI_SUCCESS) {
            VLOG(kLogAlways, "Unable to create privacymask. 0x%x\n", static_cast<unsigned>(e));
            return -1;
        }
        display.bShow = entry.shown != 0 ? HI_TRUE : HI_FALSE;
        display.enType = COVER_RGN;
        display.unChnAttr.stCoverChn = {rect, entry.colour, kMaskLayer};
        if (HI_S32 e = HI_MPI_RGN_AttachToChn(handle, &chn, &display); e != HI_SUCCESS) {
            VLOG(kLogAlways, "Attach channel%d mask%d fail ret=%x\n", channel, mask, static_cast<unsigned>(e));
            HI_MPI_RGN_Destroy(handle); // else every later record would fail to create it
            return -1;
        }
        return 0;
    }
    VLOG(kLogAlways, "ch%d mask%d update handle%d\n", channel, mask, handle);
    // Only visibility, rectangle and colour are replaced. The layer and type stay as the query
    // above returned them.
    display.bShow = entry.shown != 0 ? HI_TRUE : HI_FALSE;
    display.unChnAttr.stCoverChn.stRect = rect;
    display.unChnAttr.stCoverChn.u32Color = entry.colour;
    if (HI_S32 e = HI_MPI_RGN_SetDisplayAttr(handle, &chn, &display); e != HI_SUCCESS) {
        VLOG(kLogAlways, "Update channel%d mask%d fail ret=%x\n", channel, mask, static_cast<unsigned>(e));
        return -1;
    }
    return 0;
}

// Reads one record within its time; false on a short record, silence or a wake-up.
bool receive_record(int fd, int wake_fd, uint8_t (&bytes)[kMaskRecordSize]) {
    int got = 0;
    // One deadline covers all reads, so a client that sends single bytes cannot stretch its time.
    // The steady clock keeps it independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRecordTimeoutMs);
    while (got < kMaskRecordSize) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // The wake-up counter is not read here, so it stays readable and the server loop sees it
        // too and ends.
        if (poll(fds, 2, int(left.count())) <= 0 || (fds[1].revents & POLLIN))
            return false;
        // MSG_DONTWAIT keeps a false readiness report from blocking past the deadline. A result of
        // 0 means the peer closed before the record was complete.
        const ssize_t n = recv(fd, bytes + got, size_t(kMaskRecordSize - got), MSG_DONTWAIT);
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}

// Takes over listen_fd, while wake_fd remains the service's. Clients are served one at a time, so
// a slow one delays the next by about a second at most.
void PrivacyMask_Server(int listen_fd, int wake_fd) {
    UniqueFd listen(listen_fd);
    for (;;) {
        pollfd fds[2] = {{listen.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // A timeout or an interrupted poll leaves both revents at 0, and the loop simply polls
        // again.
        if (poll(fds, 2, 5000) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        UniqueFd client(local_peer_accept(listen.get()));
        if (!client.valid())
            continue;
        uint8_t bytes[kMaskRecordSize];
        PrivacyMaskMsg record{};
        // Parsing runs only once the buffer is completely filled. The result of Set is dropped and
        // the client gets no reply.
        if (receive_record(client.get(), wake_fd, bytes) && privacy_mask_parse(bytes, &record))
            PrivacyMask_Set(record);
    }
}

} // namespace

// Fields are little-endian at fixed offsets, and the bytes between them are ignored. Nothing is
// range-checked here: PrivacyMask_Set does that.
bool privacy_mask_parse(std::span<const uint8_t> bytes, PrivacyMaskMsg *out) {
    if (bytes.size() != kMaskRecordSize)
        return false;
    const uint8_t *p = bytes.data();
    auto s32 = [p](int offset) { return int32_t(load_le32(p + offset)); };
    *out = PrivacyMaskMsg{};
    out->channel = s32(4);
    out->mask = s32(8);
    out->channel_switch = s32(12);
    std::memcpy(out->name, p + 32, sizeof out->name - 1); // the last byte stays the terminator
    out->shown = s32(64);
    out->colour = load_le32(p + 68);
    out->x = s32(84);
    out->y = s32(92);
    out->width = s32(100);
    out->height = s32(104);
    return true;
}

// With divisor 7.8125 and align 2, value 105 gives 13.44, truncated to 13 and rounded up to 14.
// Value 5 gives 0, which counts as aligned, so the minimum decides. The divisor must not be 0,
// which Init ensures.
int PrivacyMask_Scale(int value, float divisor, int align, int minimum) {
    const int p = int(float(value) / divisor);
    if (p % align != 0)
        return (p / align + 1) * align;
    return std::max(p, minimum);
}

int PrivacyMask_Set(const PrivacyMaskMsg &record) {
    MaskService &s = service();
    std::lock_guard lock(s.mutex);
    // Before Init and after Exit the table is empty, so every record is refused here.
    if (record.channel < 0 || record.channel >= int(s.channels.size()))
        return -1;
    MaskChannel &ch = s.channels[size_t(record.channel)];
    if (record.mask < 0 || record.mask >= ch.mask_count)
        return -1;
    if (region_handle(record.channel, ch.mask_count, record.mask) >= kMaskHandleLimit)
        return -1; // would take a handle of the on-screen display
    // From here on the record is stored, even if applying it fails afterwards.
    ch.channel_switch = record.channel_switch;
    MaskEntry &entry = ch.masks[size_t(record.mask)];
    std::memcpy(entry.name, record.name, sizeof entry.name);
    entry.name[sizeof entry.name - 1] = '\0';
    entry.shown = record.shown;
    entry.colour = record.colour & 0xFFFFFFu;
    // Each value is clamped on its own, so a negative coordinate becomes 0.
    auto grid = [](int v) { return std::clamp(v, 0, kGrid); };
    entry.x = PrivacyMask_Scale(grid(record.x), ch.x_divisor, 2, 0);
    entry.y = PrivacyMask_Scale(grid(record.y), ch.y_divisor, 4, 0);
    // The minimum of one alignment step keeps a zero width or height from reaching the region.
    entry.width = PrivacyMask_Scale(grid(record.width), ch.x_divisor, 2, 2);
    entry.height = PrivacyMask_Scale(grid(record.height), ch.y_divisor, 4, 4);
    return PrivacyMask_Apply(record.channel, record.mask, ch.mask_count, ch, entry);
}

// Returns 0 even when the socket cannot be opened; the tables then still serve direct calls of
// PrivacyMask_Set. Call PrivacyMask_Exit before a second Init, since assigning to a std::thread
// that is still joinable terminates the process.
int PrivacyMask_Init(const PrivacyMaskSettings &settings) {
    MaskService &s = service();
    {
        std::lock_guard lock(s.mutex);
        s.channels.clear();
        for (int i = 0; i < settings.source_count; ++i) {
            MaskChannel ch;
            ch.index = i;
            ch.mask_count = settings.sources ? std::max(0, settings.sources[i].mask_count) : 0;
            ch.width = settings.max_width;
            ch.height = settings.max_height;
            // An unknown size falls back to a divisor of 10000, which avoids a division by zero.
            ch.x_divisor = ch.width > 0 ? float(kGrid) / float(ch.width) : float(kGrid);
            ch.y_divisor = ch.height > 0 ? float(kGrid) / float(ch.height) : float(kGrid);
            ch.masks.resize(size_t(ch.mask_count));
            // Checking the last handle is enough, as handles rise with the mask number. Channel 1
            // with 60 masks would reach 119, so its masks from 40 on are reported.
            if (ch.mask_count > 0 && region_handle(i, ch.mask_count, ch.mask_count - 1) >= kMaskHandleLimit)
                VLOG(kLogAlways, "ch%d: masks from %d on refused, their handles would reach %d\n", i,
                     std::max(0, kMaskHandleLimit - i * ch.mask_count), kMaskHandleLimit);
            s.channels.push_back(std::move(ch));
        }
    }
    const std::string path = camera_socket_path(kServerPath);
    const int listen_fd = local_peer_listen(path.c_str());
    if (listen_fd < 0) {
        VLOG(kLogAlways, "Init motion socket %s fail !!\n", path.c_str());
        return 0;
    }
    // The eventfd must exist before the thread starts, because the thread receives its descriptor
    // by value.
    s.wake.reset(eventfd(0, EFD_CLOEXEC));
    s.server = std::thread(PrivacyMask_Server, listen_fd, s.wake.get());
    return 0;
}

int PrivacyMask_Exit() {
    MaskService &s = service();
    // There is no thread to stop if Init never ran or could not open the socket.
    if (s.server.joinable()) {
        const uint64_t one = 1;
        if (write(s.wake.get(), &one, sizeof one) != sizeof one)
            VLOG(kLogAlways, "privacy mask server wake-up failed\n");
        // Join before taking the mutex: the thread may be waiting for it in PrivacyMask_Set, and
        // holding it here would deadlock. The eventfd is released only after the join because the
        // thread polls it.
        s.server.join();
    }
    s.wake.reset();
    std::lock_guard lock(s.mutex);
    for (const MaskChannel &ch : s.channels) {
        const MPP_CHN_S chn = cover_channel(ch.index);
        for (int mask = 0; mask < ch.mask_count; ++mask) {
            const int handle = region_handle(ch.index, ch.mask_count, mask);
            // Set never created regions from this limit on, and those handles belong to the
            // on-screen display.
            if (handle >= kMaskHandleLimit)
                break;
            HI_MPI_RGN_DetachFrmChn(handle, &chn); // masks never created simply fail
            HI_MPI_RGN_Destroy(handle);
        }
    }
    s.channels.clear();
    return 0;
}
