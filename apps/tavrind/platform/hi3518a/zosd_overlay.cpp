/*
 * Draws a title, a date and a time over video streams by means of the platform's overlay regions.
 * A service thread reads binary records from a local socket into the `received` state of an image
 * source. ZOSD_DrawPicture carries a changed record over to `current`, composes the three items
 * and then creates, updates or refills the regions of its stream. Locks are taken in the order
 * life, stream, source, raster, and the source lock is dropped before the region calls.
 * ZOSD_Acquire and ZOSD_Release count the users around ZOSD_Init and ZOSD_Exit, and a stream shows
 * text only between ZOSD_Open and ZOSD_Close.
 */
#include "zosd_overlay.h"

#include "byte_order.h"
#include "camera_log.h"
#include "camera_root.h"
#include "cfg.h"
#include "ftb_raster.h"
#include "local_peer.h"
#include "mpi_region.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kConfigPath = "/etc/device.conf";
constexpr const char *kFontPath = "/j/font/OSD.TTF";
constexpr const char *kServerPath = "/tmp/overlay_stream.sck";
constexpr const char *kQueryPath = "/tmp/overlay.sck";
constexpr char kQueryText[] = "OVERLAY: OVERLAY_REINIT";
constexpr int kQueryAttempts = 100;
constexpr int kClientSlots = 10;
constexpr auto kRecordTimeout = std::chrono::seconds(1);
constexpr int kItems = 3; // kFtbText, kFtbDate, kFtbTime
// Indexed by ZOSD_GlyphSizeIndex: a stream 1920 wide with the normal font gets index 3, which is
// 28.
constexpr int kPixelSizes[kFtbSizeCount] = {13, 15, 20, 28, 36};

// `counter` numbers the accepted records and `generation` the title renderings. Comparing these
// numbers between `received` and `current` shows whether a record or a set of glyphs is still to
// be taken over. A counter of 0 means that no record has come yet.
struct OsdSourceState {
    OsdConfig config{};
    FtbGlyphCache glyphs[kFtbSizeCount]{};
    int generation = 0;
    int counter = 0;
};

// `created` tells whether the platform holds a region under `handle`. `recreate` asks for the
// region to be destroyed and built anew, `update` only for new display attributes.
struct RegionItem {
    int handle = 0;
    bool recreate = false, created = false, update = false;
};

// Bits, so that several changes can pile up in one pending byte before the stream draws again.
enum ItemFlag : uint8_t { kRecreate = 1, kUpdate = 2 };

// `lock` guards everything but `pending`. That array belongs to the source lock so that a draw on
// one stream can mark the others without taking their locks.
struct OsdStream {
    std::mutex lock;
    bool open = false;
    int width = 0, height = 0;
    long last_sec = 0;
    RegionItem items[kItems];
    uint8_t pending[kItems] = {}; // flags set by a source's record change, under the source lock
};

// `received` is what the socket delivered last, `current` what the draws use; the one lock covers
// both.
struct OsdSource {
    std::mutex lock;
    OsdSourceState received, current;
};

// A negative fd marks a free slot, and only the first `got` bytes are valid.
struct Client {
    int fd = -1;
    uint8_t bytes[kOsdRecordSize];
    int got = 0;
    Clock::time_point deadline;
};

// The two arrays are allocated by ZOSD_Init and freed by ZOSD_Exit with `life` held alone. The
// service thread uses the sources without taking `life`, so it has to be joined before they are
// freed.
struct ZosdService {
    std::shared_mutex life; // draws share it; Exit takes it alone, so it waits for them
    bool active = false;
    int source_count = 0, profile_count = 0, stream_count = 0;
    std::unique_ptr<OsdSource[]> sources;
    std::unique_ptr<OsdStream[]> streams;

    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex wake_mutex;
    std::condition_variable wake;
    UniqueFd listen;
    Client clients[kClientSlots];
};

ZosdService &service() {
    static ZosdService &s = *new ZosdService; // never destroyed: its thread may outlive main
    return s;
}

struct RefCount {
    std::mutex mutex;
    int count = 0;
};

RefCount &references() {
    static RefCount r;
    return r;
}

// Codes 0 to 2 pass unchanged; anything else, negative values included, becomes 3.
int corner_code(int32_t corner) { return corner >= 0 && corner <= 2 ? corner : 3; }

// Compares the drawn characters only, so a change beyond kOsdTitleDrawn does not cause a new
// rendering.
bool same_title(const OsdConfig &a, const OsdConfig &b) {
    return std::memcmp(a.title, b.title, sizeof a.title[0] * kOsdTitleDrawn) == 0;
}

// A disabled record hides its items; the regions stay.
void apply_enable_rule(OsdConfig &c) {
    if (c.enable == 0)
        c.date_shown = c.time_shown = c.title_shown = 0;
}

// Every size is rendered because the streams of one source may have different widths and so pick
// different sizes.
void render_title(OsdSourceState &state) {
    const int length = zosd_title_length(state.config);
    for (int size = 0; size < kFtbSizeCount; ++size)
        ftb_render_glyphs(state.glyphs[size], kOsdTitleDrawn, state.config.title, length, size);
}

bool in_range(const ZosdService &s, int stream) { return stream >= 0 && stream < s.stream_count; }

// A missing or unreadable key reads as 0, which the range check below refuses. The node tree is
// released before that check, so each path past it leaves nothing open. With 4 profiles there are
// 8 streams.
int ZOSD_ReadConfig(ZosdService &s) {
    const std::string path = camera_path(kConfigPath);
    cfg_node *handle = cfg_init(path.c_str());
    if (handle == nullptr)
        return -1;
    cfg_node *root = cfg_find_param_node(handle, "root");
    auto read = [root](const char *key) {
        char value[32] = "";
        return cfg_get_param_value(cfg_find_param_node(root, key), value, sizeof value) == 0 ? std::atoi(value) : 0;
    };
    s.source_count = read("ImageSource.Count");
    s.profile_count = read("StreamProfile.Count");
    cfg_deinit(handle);
    if (s.source_count <= 0 || s.profile_count <= 0 || s.profile_count > 64 || s.source_count > 64)
        return -1;
    s.stream_count = 2 * s.profile_count;
    s.sources = std::make_unique<OsdSource[]>(size_t(s.source_count));
    s.streams = std::make_unique<OsdStream[]>(size_t(s.stream_count));
    return 0;
}

// Each stream owns three consecutive handles: stream 2, item 1 gets kOsdFirstHandle + 7. The
// factor 3 has to stay equal to kItems, or handles of neighbouring streams would collide.
void ZOSD_HisiRgnAttrInit(ZosdService &s) {
    for (int stream = 0; stream < s.stream_count; ++stream)
        for (int item = 0; item < kItems; ++item)
            s.streams[stream].items[item] = RegionItem{kOsdFirstHandle + 3 * stream + item};
}

// Caller holds the stream lock. With `created` cleared, a later draw builds the regions again.
void destroy_regions(OsdStream &st) {
    for (RegionItem &item : st.items)
        if (item.created) {
            HI_MPI_RGN_Destroy(item.handle);
            item.created = item.recreate = item.update = false;
        }
}

void close_client(Client &c) {
    if (c.fd >= 0)
        close(c.fd);
    c.fd = -1;
    c.got = 0;
}

int ZOSD_CreateServer(ZosdService &s) {
    for (Client &c : s.clients)
        close_client(c);
    const std::string path = camera_socket_path(kServerPath);
    s.listen.reset(local_peer_listen(path.c_str()));
    if (!s.listen.valid()) {
        VLOG(kLogAlways, "unix_socket_open %s fail!!\n", path.c_str());
        return -1;
    }
    return 0;
}

void ZOSD_CloseServer(ZosdService &s) {
    for (Client &c : s.clients)
        close_client(c);
    s.listen.reset();
}

// Waits up to `duration` or until the service stops; false when it stopped.
bool wait_running(ZosdService &s, std::chrono::milliseconds duration) {
    // ZOSD_Exit clears `running` under this same mutex, so its notification cannot fall between
    // the test and the wait.
    std::unique_lock lock(s.wake_mutex);
    return !s.wake.wait_for(lock, duration, [&] { return !s.running.load(); });
}

// Asks the configuration side to send its records again. The listening socket exists by now, so
// the answer has somewhere to go; it is read later, by ZOSD_ServerRecv, and not here. With 100
// attempts and a pause before each but the first, this gives up after about 99 seconds, and no
// record is read during that time.
void ZOSD_InitQueryConfig(ZosdService &s) {
    const std::string path = camera_socket_path(kQueryPath);
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        if (attempt > 0) {
            VLOG(2, "ZOSD_InitQueryConfig waiting !!!\n");
            if (!wait_running(s, std::chrono::seconds(1)))
                return; // stopping: no reason to keep asking
        }
        UniqueFd fd(unix_socket_connect(path.c_str()));
        if (fd.valid() && send(fd.get(), kQueryText, sizeof kQueryText - 1, MSG_NOSIGNAL) >= 1) {
            VLOG(kLogAlways, "ZOSD_InitQueryConfig successful !!!\n");
            return;
        }
    }
    VLOG(kLogAlways, "ZOSD_InitQueryConfig timeout !!!\n");
}

// Takes over the descriptor: it goes into a free slot or is closed. The deadline counts from the
// accept, so a slow sender gets one second in total, not one per piece.
void ZOSD_ServerAddClientFd(ZosdService &s, int fd) {
    for (Client &c : s.clients)
        if (c.fd < 0) {
            c.fd = fd;
            c.got = 0;
            c.deadline = Clock::now() + kRecordTimeout;
            return;
        }
    VLOG(1, "ZOSD_ServerAddClientFd Err fd %d\n", fd);
    close(fd);
}

// Only stores the record. Several records that arrive between two draws collapse into the last
// one, because the draw compares counters and not their distance.
void accept_record(ZosdService &s, const Client &c) {
    int source = -1;
    OsdConfig config{};
    if (!zosd_parse_record(std::span<const uint8_t>(c.bytes, size_t(c.got)), s.source_count, &source, &config))
        return;
    OsdSource &so = s.sources[source];
    std::lock_guard lock(so.lock);
    so.received.config = config;
    ++so.received.counter;
}

void ZOSD_ServerRecv(ZosdService &s) {
    pollfd fds[1 + kClientSlots];
    int count = 0;
    fds[count++] = {s.listen.get(), POLLIN, 0};
    for (Client &c : s.clients)
        if (c.fd >= 0)
            fds[count++] = {c.fd, POLLIN, 0};
    // The 100 ms limit sets how long a stop request, a client deadline or a first record may wait
    // when nothing arrives. A failed poll just ends this pass, and the thread loop comes back.
    if (poll(fds, nfds_t(count), 100) < 0)
        return;
    if (fds[0].revents & POLLIN) {
        const int fd = local_peer_accept(s.listen.get());
        if (fd >= 0)
            ZOSD_ServerAddClientFd(s, fd);
    }
    const auto now = Clock::now();
    // Each open client is read whatever poll reported, including one accepted a moment ago;
    // MSG_DONTWAIT keeps an idle one from blocking the thread.
    for (Client &c : s.clients) {
        if (c.fd < 0)
            continue;
        // A record may arrive in pieces: gather up to its size, within its time.
        const ssize_t n = recv(c.fd, c.bytes + c.got, size_t(kOsdRecordSize - c.got), MSG_DONTWAIT);
        if (n > 0)
            c.got += int(n);
        // A result of 0 can only mean that the peer closed: the requested length is at least one
        // byte, since a full slot is closed in the pass that filled it.
        const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        if (c.got == kOsdRecordSize)
            accept_record(s, c);
        if (c.got == kOsdRecordSize || closed || now >= c.deadline)
            close_client(c); // one record per connection
    }
}

// The first accepted record of a source is applied by the service thread.
void apply_first_records(ZosdService &s) {
    // ZOSD_DrawPicture and ZOSD_ApplyConfig both do nothing while the current counter is 0, so
    // without this step no text would ever appear.
    for (int i = 0; i < s.source_count; ++i) {
        OsdSource &so = s.sources[i];
        std::lock_guard lock(so.lock);
        if (so.received.counter < 1 || so.current.counter != 0)
            continue;
        so.current.config = so.received.config;
        apply_enable_rule(so.current.config);
        render_title(so.received);
        // The two generations now differ (0 against at least 1), which makes the first draw copy
        // the rendered glyphs.
        so.current.generation = 0;
        so.received.generation = so.received.counter;
        so.current.counter = so.received.counter;
    }
}

// If the socket cannot be created the thread ends, no record ever arrives, and the draws return 0
// without showing text.
void ZOSD_ServerThread() {
    ZosdService &s = service();
    if (ZOSD_CreateServer(s) != 0) {
        VLOG(kLogAlways, "ZOSD_CreateServer fail!\n");
        return;
    }
    ZOSD_InitQueryConfig(s);
    while (s.running.load()) {
        ZOSD_ServerRecv(s);
        apply_first_records(s);
    }
    ZOSD_CloseServer(s);
}

// Marks what a changed record means for the regions of every stream of the source.
// Caller holds the source lock.
void ZOSD_ApplyConfig(ZosdService &s, int source) {
    OsdSource &so = s.sources[source];
    if (so.current.counter < 1 || so.current.counter == so.received.counter)
        return;
    const OsdConfig &cur = so.current.config, &rec = so.received.config;
    uint8_t flags[kItems] = {};
    // An update rewrites only display attributes, so a change that alters the rendered picture of
    // all items asks for new regions.
    if (cur.font_size != rec.font_size || cur.language != rec.language)
        for (uint8_t &f : flags)
            f |= kRecreate;
    if (cur.date_format != rec.date_format)
        flags[kFtbDate] |= kUpdate;
    if (cur.time_format != rec.time_format) {
        // The time gets a new region; the date keeps its own and only has its display attributes,
        // position included, written again.
        flags[kFtbTime] |= kRecreate;
        flags[kFtbDate] |= kUpdate;
    }
    const bool title_changed = !same_title(cur, rec);
    if (title_changed)
        flags[kFtbText] |= kRecreate;
    // `current` has had its shown fields cleared when the record was disabled, while `received`
    // keeps them as sent. A disabled record sent twice with date_shown 1 therefore compares 0 with
    // 1 and costs one extra update.
    if (cur.enable != rec.enable || cur.transparency != rec.transparency ||
        cur.datetime_corner != rec.datetime_corner || cur.text_corner != rec.text_corner ||
        cur.date_shown != rec.date_shown || cur.time_shown != rec.time_shown || cur.title_shown != rec.title_shown)
        for (uint8_t &f : flags)
            f |= kUpdate;
    // The drawing stream marks all streams of its source, because the counters match afterwards
    // and the others would no longer see the change. The bits are or-ed in, so marks of earlier
    // records stay until the stream collects them.
    for (int stream = 0; stream < s.stream_count; ++stream)
        if (zosd_stream_source(stream, s.profile_count, s.source_count) == source)
            for (int item = 0; item < kItems; ++item)
                s.streams[stream].pending[item] |= flags[item];
    // Only a changed title is rendered again; the raised generation tells ZOSD_SyncTextGlyphs to
    // copy the result.
    if (title_changed) {
        render_title(so.received);
        ++so.received.generation;
    }
    so.current.config = rec;
    apply_enable_rule(so.current.config);
    so.current.counter = so.received.counter;
}

// Brings the current glyph caches up to the received ones and points the text item at
// them. Caller holds the source lock. The title's length to draw.
int ZOSD_SyncTextGlyphs(OsdSource &so, int size, OsdPicture &picture) {
    // Copies all sizes at once, so one stream's draw serves every stream of the source.
    if (so.current.generation != so.received.generation) {
        std::memcpy(so.current.glyphs, so.received.glyphs, sizeof so.current.glyphs);
        so.current.generation = so.received.generation;
        std::memcpy(so.current.config.title, so.received.config.title, sizeof so.current.config.title);
    }
    if (so.current.generation <= 0)
        return 0;
    // The picture gets pointers into the cache, not copies, so they are good only while the source
    // lock is held.
    const int length = zosd_title_length(so.current.config);
    for (int i = 0; i < length; ++i)
        picture.items[kFtbText].glyphs[i] = &so.current.glyphs[size][i];
    return length;
}

// Composes the three items. Caller holds the source lock: the text glyphs are its caches.
int ZOSD_MakePicture(const OsdConfig &config, int title_length, const FtbRequest &request, OsdPicture &picture) {
    auto raster = ftb_lock(); // no other stream re-renders the weekday or suffix caches meanwhile
    OsdItem &text = picture.items[kFtbText], &date = picture.items[kFtbDate], &time = picture.items[kFtbTime];
    if (ftb_draw_text(title_length, request, text) != 0) {
        VLOG(kLogAlways, "ftb_draw_text fail!\n");
        return -1;
    }
    if (ftb_draw_picture(kFtbText, text, request) != 0) {
        VLOG(kLogAlways, "ftb_draw_picture text fail!\n");
        return -1;
    }
    // Exactly 1 shows an item. A hidden one is still rendered, and its region is kept with the
    // show flag off.
    text.shown = config.title_shown == 1;
    // Format 0 maps to style 2, 1 to style 0, and every other value to style 1.
    const int style = config.date_format == 0 ? 2 : config.date_format == 1 ? 0 : 1;
    if (ftb_draw_date(style, request, date) != 0) {
        VLOG(kLogAlways, "ftb_draw_date fail!\n");
        return -1;
    }
    if (ftb_draw_picture(kFtbDate, date, request) != 0) {
        VLOG(kLogAlways, "ftb_draw_picture date fail!\n");
        return -1;
    }
    date.shown = config.date_shown == 1;
    if (ftb_draw_time(config.time_format != 0 ? 1 : 0, request, time) != 0) {
        VLOG(kLogAlways, "ftb_draw_time fail!\n");
        return -1;
    }
    if (ftb_draw_picture(kFtbTime, time, request) != 0) {
        VLOG(kLogAlways, "ftb_draw_picture time fail!\n");
        return -1;
    }
    time.shown = config.time_shown == 1;
    return 0;
}

// The region is created with the size of its picture, so a picture of another width needs a new
// region. A failed query ends the check, but the draw goes on with the flags found so far.
void ZOSD_CheckRegionSize(OsdStream &st, const OsdPicture &picture) {
    for (int i = 0; i < kItems; ++i) {
        RegionItem &item = st.items[i];
        if (!item.created)
            continue;
        RGN_ATTR_S attr{};
        if (HI_S32 e = HI_MPI_RGN_GetAttr(item.handle, &attr); e != HI_SUCCESS) {
            VLOG(kLogAlways, "HI_MPI_RGN_GetAttr (%d)) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
            return;
        }
        if (int(attr.unAttr.stOverlay.stSize.u32Width) != picture.items[i].width)
            item.recreate = true;
    }
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
int round_up_4(int v) { return (v + 3) & ~3; }

// Caller holds the stream lock. Each item takes one of two ways: an existing region marked for
// update gets new display attributes only, any other is attached and given its bitmap. The first
// platform error ends the pass, and later items keep their flags for the next draw.
int ZOSD_ApplyRegions(int stream, OsdStream &st, const OsdPicture &picture, int transparency) {
    const MPP_CHN_S chn{HI_ID_GROUP, stream, 0};
    // Transparency 0 gives RGN_ALPHA_MAX, 25 three quarters of it and 100 gives 0. Values outside
    // 0 to 100 are clamped first, which keeps the unsigned result from wrapping.
    const HI_U32 bg_alpha = HI_U32((100 - std::clamp(transparency, 0, 100)) * RGN_ALPHA_MAX / 100);
    for (int i = 0; i < kItems; ++i) {
        RegionItem &item = st.items[i];
        const OsdItem &osd = picture.items[i];
        // The new region reuses the handle, so the old one has to go first. Clearing `created`
        // sends the item straight into the creation below.
        if (item.recreate && item.created) {
            item.recreate = item.created = item.update = false;
            HI_MPI_RGN_Destroy(item.handle);
        }
        if (!item.created) {
            // An empty title gets no region. The item stays uncreated and is looked at again on
            // each draw until there are glyphs.
            if (i == kFtbText && osd.glyph_count == 0)
                continue;
            RGN_ATTR_S attr{};
            attr.enType = OVERLAY_RGN;
            attr.unAttr.stOverlay.enPixelFmt = PIXEL_FORMAT_RGB_1555;
            attr.unAttr.stOverlay.u32BgColor = 0;
            attr.unAttr.stOverlay.stSize = {HI_U32(osd.width), HI_U32(osd.height)};
            if (HI_S32 e = HI_MPI_RGN_Create(item.handle, &attr); e != HI_SUCCESS) {
                VLOG(kLogAlways, "HI_MPI_RGN_Create (%d) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
                HI_MPI_RGN_Destroy(item.handle);
                return -1;
            }
            item.created = true;
            // Dropping a pending update sends the new region to the attach below, which carries
            // the full display attributes as well as the bitmap.
            item.update = false;
            item.recreate = false;
        }
        if (item.update) {
            item.update = false;
            RGN_CHN_ATTR_S display{};
            // The attributes are read first so that the layer, foreground alpha and other fields
            // not set here keep their values.
            if (HI_S32 e = HI_MPI_RGN_GetDisplayAttr(item.handle, &chn, &display); e != HI_SUCCESS) {
                VLOG(kLogAlways, "HI_MPI_RGN_GetDisplayAttr (%d)) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
                return -1;
            }
            display.bShow = osd.shown ? HI_TRUE : HI_FALSE;
            display.unChnAttr.stOverlayChn.u32BgAlpha = bg_alpha;
            display.unChnAttr.stOverlayChn.stPoint = {round_up_4(osd.x), round_up_4(osd.y)};
            if (HI_S32 e = HI_MPI_RGN_SetDisplayAttr(item.handle, &chn, &display); e != HI_SUCCESS) {
                VLOG(kLogAlways, "HI_MPI_RGN_SetDisplayAttr (%d)) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
                return -1;
            }
            // The bitmap is not loaded in this pass; the next draw does that.
            continue;
        }
        RGN_CHN_ATTR_S display{};
        display.bShow = osd.shown ? HI_TRUE : HI_FALSE;
        display.enType = OVERLAY_RGN;
        OVERLAY_CHN_ATTR_S &o = display.unChnAttr.stOverlayChn;
        o.stPoint = {round_up_4(osd.x), round_up_4(osd.y)};
        o.u32FgAlpha = RGN_ALPHA_MAX;
        o.u32BgAlpha = bg_alpha;
        o.u32Layer = 0;
        o.stQpInfo = {HI_FALSE, 0};
        if (HI_S32 e = HI_MPI_RGN_AttachToChn(item.handle, &chn, &display); e != HI_SUCCESS) {
            VLOG(kLogAlways, "HI_MPI_RGN_AttachToChn (%d)) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
            return -1;
        }
        BITMAP_S bitmap{PIXEL_FORMAT_RGB_1555, HI_U32(osd.width), HI_U32(osd.height),
                        const_cast<uint16_t *>(osd.bitmap.data())};
        if (HI_S32 e = HI_MPI_RGN_SetBitMap(item.handle, &bitmap); e != HI_SUCCESS) {
            VLOG(kLogAlways, "HI_MPI_RGN_SetBitMap (%d) failed with %#x!\n", item.handle, static_cast<unsigned>(e));
            return -1;
        }
    }
    return 0;
}

// The layout must run before the regions are applied, because it sets the positions used there.
int ZOSD_Display(int stream, OsdStream &st, const OsdConfig &config, const FtbRequest &request, OsdPicture &picture) {
    ZOSD_CheckRegionSize(st, picture);
    ftb_layout(st.width, st.height, picture, request.size, corner_code(config.datetime_corner),
               corner_code(config.text_corner));
    return ZOSD_ApplyRegions(stream, st, picture, config.transparency);
}

} // namespace

// The record is a little-endian type word, which must be 1, a source index, and the configuration
// from byte 8 on. Neither output is touched unless the whole record is accepted.
bool zosd_parse_record(std::span<const uint8_t> bytes, int source_count, int *source, OsdConfig *config) {
    if (bytes.size() != kOsdRecordSize)
        return false;
    const uint8_t *p = bytes.data();
    const int32_t type = int32_t(load_le32(p)), index = int32_t(load_le32(p + 4));
    if (type != 1 || index < 0 || index >= source_count)
        return false;
    uint32_t words[sizeof(OsdConfig) / 4];
    // The configuration is converted word by word, which requires OsdConfig to consist of 32-bit
    // fields.
    for (size_t i = 0; i < std::size(words); ++i)
        words[i] = load_le32(p + 8 + 4 * i);
    std::memcpy(config, words, sizeof *config);
    *source = index;
    return true;
}

// Stops at the first 0 or after kOsdTitleDrawn characters, so a title without a terminator is cut
// there.
int zosd_title_length(const OsdConfig &config) {
    int n = 0;
    while (n < kOsdTitleDrawn && config.title[n] != 0)
        ++n;
    return n;
}

// The streams form two halves of profile_count each, and both halves are shared out over the
// sources in the same way. With 4 profiles and 2 sources each source has 2 streams per half, so
// streams 0, 1, 4 and 5 belong to source 0 and 2, 3, 6 and 7 to source 1. With 3 profiles and 2
// sources the share is 1, and stream 2 has no source (-1).
int zosd_stream_source(int stream, int profile_count, int source_count) {
    if (profile_count <= 0 || source_count <= 0 || stream < 0 || stream >= 2 * profile_count)
        return -1;
    const int half = profile_count * 2 / source_count / 2; // streams of one source in each half
    if (half <= 0)
        return -1;
    const int source = (stream < profile_count ? stream : stream - profile_count) / half;
    return source < source_count ? source : -1;
}

// The large font moves one step up: a width of 720 gives 2, or 3 when large. Below 180 the setting
// is ignored and the smallest size is used.
int ZOSD_GlyphSizeIndex(int width, int large) {
    const int big = large != 0 ? 1 : 0;
    if (width >= 1080)
        return 3 + big;
    if (width >= 640)
        return 2 + big;
    if (width >= 360)
        return 1 + big;
    if (width >= 180)
        return big;
    return 0;
}

int ZOSD_LanguageIndex(int code) { return code == 0 || code == 7 || code == 8 ? code : -1; }

// A repeated call while the service is active changes nothing and returns 0. A missing font has
// its own result, kZosdNoFont, since VencVideoIn_Initial ends the process on that one alone.
int ZOSD_Init() {
    ZosdService &s = service();
    std::unique_lock life(s.life);
    if (s.active)
        return 0;
    if (ZOSD_ReadConfig(s) != 0) {
        VLOG(kLogAlways, "ZOSD_ReadConfig Err!\n");
        return -1;
    }
    ZOSD_HisiRgnAttrInit(s);
    FtbConfig config{};
    std::snprintf(config.font_path, sizeof config.font_path, "%s", camera_path(kFontPath).c_str());
    config.render_mode = 0;
    config.max_chars = kOsdTitleDrawn;
    std::copy(std::begin(kPixelSizes), std::end(kPixelSizes), config.sizes);
    if (ftb_init(&config) != 0) {
        VLOG(kLogAlways, "ftb_init Err! no OSD.TTF?\n");
        s.sources.reset();
        s.streams.reset();
        return kZosdNoFont;
    }
    s.active = true;
    // Set before the thread starts, or its loop could end at once.
    s.running = true;
    s.thread = std::thread(ZOSD_ServerThread);
    VLOG(kLogAlways, "ZOSD_Init!\n");
    return 0;
}

// Stops the thread first, then shuts out the draws, then destroys the regions and frees the
// arrays. The notification cuts short a wait in ZOSD_InitQueryConfig, so the join need not sit out
// its pause.
int ZOSD_Exit() {
    ZosdService &s = service();
    {
        std::lock_guard lock(s.wake_mutex);
        s.running = false;
    }
    s.wake.notify_all();
    if (s.thread.joinable())
        s.thread.join();
    std::unique_lock life(s.life); // waits for draws in progress
    if (!s.active)
        return 0;
    s.active = false;
    for (int i = 0; i < s.stream_count; ++i) {
        std::lock_guard lock(s.streams[i].lock);
        s.streams[i].open = false;
        destroy_regions(s.streams[i]);
    }
    if (ftb_exit() != 0)
        VLOG(kLogAlways, "ftb_exit Err!\n");
    s.sources.reset();
    s.streams.reset();
    s.source_count = s.profile_count = s.stream_count = 0;
    VLOG(kLogAlways, "ZOSD_Exit!\n");
    return 0;
}

// A null owner runs ZOSD_Init even when others hold the service, which is harmless as an active
// service returns 0. The count rises whatever the result was.
int ZOSD_Acquire(const void *owner) {
    RefCount &r = references();
    std::lock_guard lock(r.mutex);
    int result = 0;
    if (r.count == 0 || owner == nullptr)
        result = ZOSD_Init();
    ++r.count;
    return result;
}

// A null owner shuts the service down and sets the count to 0, so releases that follow from other
// owners find 0 and do nothing.
int ZOSD_Release(const void *owner) {
    RefCount &r = references();
    std::lock_guard lock(r.mutex);
    const int was = r.count;
    if (r.count > 0)
        --r.count;
    if (was == 1 || owner == nullptr) {
        ZOSD_Exit();
        r.count = 0;
    }
    return 0;
}

// Records the picture size only; the regions are created by the first draw after it. An inactive
// service counts as success, so a stream can run without text.
int ZOSD_Open(int stream, int width, int height) {
    ZosdService &s = service();
    std::shared_lock life(s.life);
    if (!s.active)
        return 0;
    if (!in_range(s, stream) || zosd_stream_source(stream, s.profile_count, s.source_count) < 0) {
        VLOG(kLogAlways, "ZOSD_Open stream_idx %d has no image source: no on-screen text\n", stream);
        return -1;
    }
    VLOG(1, "ZOSD_Open stream_idx %d!\n", stream);
    OsdStream &st = s.streams[stream];
    std::lock_guard lock(st.lock);
    st.open = true;
    st.width = width;
    st.height = height;
    return 0;
}

// The stream lock makes this wait for a draw in progress, so no region is created after the
// destruction.
int ZOSD_Close(int stream) {
    ZosdService &s = service();
    std::shared_lock life(s.life);
    if (!s.active)
        return 0;
    if (!in_range(s, stream)) {
        VLOG(kLogAlways, "ZOSD_Close stream_idx %d out of range\n", stream);
        return -1;
    }
    VLOG(1, "ZOSD_Close stream_idx %d!\n", stream);
    OsdStream &st = s.streams[stream];
    std::lock_guard lock(st.lock);
    st.open = false;
    destroy_regions(st);
    return 0;
}

int ZOSD_DrawPicture(int stream, const timeval *timestamp) {
    if (timestamp == nullptr) {
        VLOG(kLogAlways, "ZOSD_DrawPicture: no timestamp\n");
        return -1;
    }
    ZosdService &s = service();
    std::shared_lock life(s.life);
    if (!s.active)
        return 0;
    const int source = in_range(s, stream) ? zosd_stream_source(stream, s.profile_count, s.source_count) : -1;
    if (source < 0) {
        VLOG(1, "ZOSD_DrawPicture stream_idx %d has no image source\n", stream);
        return 0;
    }
    OsdStream &st = s.streams[stream];
    std::lock_guard stream_lock(st.lock);
    OsdSource &so = s.sources[source];
    std::unique_lock source_lock(so.lock);
    // Returns before last_sec is stored, so the first record shows up with the next call and not a
    // second later.
    if (so.current.counter < 1)
        return 0;
    // Streams of the first half are redrawn once per second of the timestamp, those of the second
    // half on each call. The test is for inequality, so a clock set back also redraws.
    if (stream < s.profile_count && timestamp->tv_sec == st.last_sec)
        return 0;
    ZOSD_ApplyConfig(s, source);
    // Moves the marks into the stream's own flags while both locks are held. Or-ing keeps requests
    // that an earlier draw did not get to.
    for (int i = 0; i < kItems; ++i) {
        st.items[i].recreate |= (st.pending[i] & kRecreate) != 0;
        st.items[i].update |= (st.pending[i] & kUpdate) != 0;
        st.pending[i] = 0;
    }
    // Stored before the drawing, so on a first-half stream a failed draw is tried again in the
    // next second and not on every frame.
    st.last_sec = timestamp->tv_sec;
    // A closed stream has by now collected its record changes, so the flags are waiting when it
    // opens.
    if (!st.open)
        return 0;
    // A copy, because the configuration is still needed after the source lock is released.
    const OsdConfig config = so.current.config;
    FtbRequest request{};
    request.text_colour = config.text_colour;
    request.background_colour = config.background_colour;
    request.pixel_format = kFtbArgb1555;
    request.language = ZOSD_LanguageIndex(config.language);
    request.size = ZOSD_GlyphSizeIndex(st.width, config.font_size);
    request.seconds = timestamp->tv_sec;
    request.microseconds = timestamp->tv_usec;
    auto picture = std::make_unique<OsdPicture>();
    const int title_length = ZOSD_SyncTextGlyphs(so, request.size, *picture);
    if (ZOSD_MakePicture(config, title_length, request, *picture) != 0) {
        VLOG(kLogAlways, "ZOSD_MakePicture fail!\n");
        return -1;
    }
    // The bitmaps are complete and the glyph pointers are no longer needed, so the platform calls
    // do not hold up the service thread or other streams of this source. The stream lock stays
    // held for the region flags.
    source_lock.unlock();
    if (ZOSD_Display(stream, st, config, request, *picture) != 0) {
        VLOG(kLogAlways, "ZOSD_Display fail!\n");
        return -1;
    }
    return 0;
}

// Counts the accepted records, drawn or not; it is 0 for an unknown source or while the service is
// inactive.
int zosd_received_records(int source) {
    ZosdService &s = service();
    std::shared_lock life(s.life);
    if (!s.active || source < 0 || source >= s.source_count)
        return 0;
    std::lock_guard lock(s.sources[source].lock);
    return s.sources[source].received.counter;
}
