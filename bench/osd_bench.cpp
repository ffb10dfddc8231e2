// On-screen text and privacy masks, in process on the media platform:
//  1. one OSD draw of a 1920x1080 snapshot group at the large font (size index 4): compose
//     title, date and time from the glyph caches, convert them to ARGB1555, attach the three
//     regions and load their bitmaps; microseconds per draw, the time changing every draw;
//  2. the platform's per-frame work on a 1920x1080 picture with those three overlays and
//     four privacy-mask covers: covers painted into the video input's picture, overlays
//     blended into the group's private copy; microseconds per frame.
// Times are the CPU time of the timing thread (the wall time beside them).
// Usage: osd_bench [draws] (default 300); takes a few seconds.
#include "internal.h"
#include "zosd_overlay.h"

#include "mpi_region.h"
#include "mpi_sys.h"

#include "socket_support.h"
#include "test_support.h"
#include "unique_fd.h"

#include "byte_order.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

constexpr int kSnapshotStream = 3; // the first snapshot group of three stream profiles
constexpr int kWidth = 1920, kHeight = 1080;

// Microseconds of this thread's CPU time: on a shared machine the wall clock also counts
// the time other processes had the core. The wall time is kept beside it.
double thread_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

struct Stopwatch {
    Clock::time_point wall = Clock::now();
    double cpu = thread_cpu_us();
};

struct Micros {
    double cpu, wall;
};

Micros micros_since(const Stopwatch &start, int count) {
    return {(thread_cpu_us() - start.cpu) / count,
            std::chrono::duration<double, std::micro>(Clock::now() - start.wall).count() / count};
}

bool ok(HI_S32 e, const char *what) {
    if (e) fprintf(stderr, "%s failed with %#x\n", what, static_cast<unsigned>(e));
    return e == 0;
}

bool start_media_core() {
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    VB_CONF_S vb{};
    vb.u32MaxPoolCnt = 128;
    vb.astCommPool[0] = {kWidth * kHeight * 2, 12, ""};
    MPP_SYS_CONF_S sys{16};
    return ok(HI_MPI_VB_SetConf(&vb), "HI_MPI_VB_SetConf") && ok(HI_MPI_VB_Init(), "HI_MPI_VB_Init") &&
           ok(HI_MPI_SYS_SetConf(&sys), "HI_MPI_SYS_SetConf") && ok(HI_MPI_SYS_Init(), "HI_MPI_SYS_Init");
}

// The record the overlay service sends: white title, date and time on black, half
// transparent, large font, all three items shown.
std::vector<uint8_t> osd_record() {
    std::vector<uint8_t> r(kOsdRecordSize);
    auto set = [&](int offset, int32_t v) { store_le32(r.data() + offset, uint32_t(v)); };
    const int32_t values[] = {1, 0, 1, 0x000000, 0xFFFFFF, 50, 1, 0, 1};
    for (int i = 0; i < 9; ++i) set(4 * i, values[i]);
    const char32_t title[] = U"Front gate camera 01";
    for (int i = 0; title[i]; ++i) set(36 + 4 * i, int32_t(title[i]));
    const int32_t tail[] = {0, 3, 0, 1, 1, 1}; // corners, language, shown flags
    for (int i = 0; i < 6; ++i) set(168 + 4 * i, tail[i]);
    return r;
}

const char *osd_font() {
    for (const char *f : {"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"})
        if (access(f, R_OK) == 0) return f;
    return nullptr;
}

// Brings the OSD service up under `root` with its record applied; false on failure.
bool start_osd(const TempDir &root) {
    const char *font = osd_font();
    if (!font) {
        fprintf(stderr, "no font: install fonts-wqy-microhei or fonts-dejavu-core\n");
        return false;
    }
    testing_support::write_file(root.file("/etc/device.conf"), "ImageSource.Count=1\nStreamProfile.Count=3\n");
    std::filesystem::create_directories(root.path() + "/tmp");
    std::filesystem::create_directories(root.path() + "/j/font");
    std::filesystem::copy_file(font, root.path() + "/j/font/OSD.TTF");
    setenv("CAMERA_ROOT", root.path().c_str(), 1);
    // The overlay service is there first, so the service's query is answered at once.
    UniqueFd overlay_service(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/tmp/overlay.sck", root.path().c_str());
    if (bind(overlay_service.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(overlay_service.get(), 4) != 0) {
        fprintf(stderr, "cannot listen on %s\n", a.sun_path);
        return false;
    }
    if (!start_media_core() || ZOSD_Init() != 0) {
        fprintf(stderr, "the OSD service did not start\n");
        return false;
    }
    // The service asks once its own socket listens: wait for that before sending.
    UniqueFd query(accept(overlay_service.get(), nullptr, nullptr));
    const std::vector<uint8_t> record = osd_record();
    UniqueFd fd(testing_support::connect_unix(root.path() + "/tmp/overlay_stream.sck"));
    if (!fd.valid() || send(fd.get(), record.data(), record.size(), 0) != ssize_t(record.size()) ||
        !testing_support::wait_until([] { return zosd_received_records(0) > 0; })) {
        fprintf(stderr, "the OSD record was not accepted\n");
        return false;
    }
    return ZOSD_Open(kSnapshotStream, kWidth, kHeight) == 0;
}

// Microseconds per draw; snapshot groups redraw on every call.
Micros time_draws(int draws) {
    const long start = 1700000000;
    const timeval first{start, 0};
    ZOSD_DrawPicture(kSnapshotStream, &first); // creates the regions
    const Stopwatch t0;
    for (int i = 1; i <= draws; ++i) {
        const timeval t{start + i, 0};
        if (ZOSD_DrawPicture(kSnapshotStream, &t) != 0) {
            fprintf(stderr, "draw %d failed\n", i);
            return {-1, -1};
        }
    }
    return micros_since(t0, draws);
}

// Four privacy-mask covers on the video input, as the mask server places them.
bool add_covers() {
    const RECT_S rects[] = {{96, 96, 320, 180}, {1500, 96, 320, 180}, {96, 800, 320, 180}, {1500, 800, 320, 180}};
    const MPP_CHN_S vi{HI_ID_VIU, 0, 0};
    for (int h = 0; h < 4; ++h) {
        RGN_ATTR_S cover{};
        cover.enType = COVER_RGN;
        RGN_CHN_ATTR_S d{};
        d.bShow = HI_TRUE;
        d.enType = COVER_RGN;
        d.unChnAttr.stCoverChn = {rects[h], 0x202020, 0};
        if (!ok(HI_MPI_RGN_Create(h, &cover), "HI_MPI_RGN_Create") || !ok(HI_MPI_RGN_AttachToChn(h, &vi, &d), "HI_MPI_RGN_AttachToChn"))
            return false;
    }
    return true;
}

// Overlay sizes as the draw left them (handles 100 + 3 x stream + item).
void print_overlays() {
    for (int item = 0; item < 3; ++item) {
        RGN_ATTR_S a{};
        if (HI_MPI_RGN_GetAttr(kOsdFirstHandle + 3 * kSnapshotStream + item, &a) == 0)
            printf("  overlay %d: %ux%u\n", item, a.unAttr.stOverlay.stSize.u32Width, a.unAttr.stOverlay.stSize.u32Height);
    }
}

struct FrameTimes {
    Micros covers, overlays;
};

FrameTimes time_frames(int frames) {
    using namespace mpp::internal;
    auto picture = make_picture(kWidth, kHeight);
    draw_test_pattern(*picture, 0);
    const Stopwatch t0;
    for (int i = 0; i < frames; ++i) rgn_paint_covers(0, *picture);
    const Micros covers = micros_since(t0, frames);
    const PictureRef shared = picture;
    volatile uint8_t sink = 0; // keeps the blended copies in use
    const Stopwatch t1;
    for (int i = 0; i < frames; ++i) sink = rgn_blend_overlays(kSnapshotStream, shared)->data[0];
    const Micros overlays = micros_since(t1, frames);
    (void)sink;
    return {covers, overlays};
}

} // namespace

int main(int argc, char **argv) {
    const int draws = argc > 1 ? std::max(1, atoi(argv[1])) : 300;
    TempDir root;
    setenv("TZ", "UTC", 1);
    if (!start_osd(root)) return 1;

    const Micros per_draw = time_draws(draws);
    if (per_draw.cpu < 0) return 1;
    printf("OSD draw at %dx%d, size index %d (compose, ARGB1555, attach, SetBitMap): %.0f us CPU per draw "
           "(%.0f us wall, %d draws)\n",
           kWidth, kHeight, ZOSD_GlyphSizeIndex(kWidth, 1), per_draw.cpu, per_draw.wall, draws);
    print_overlays();

    if (!add_covers()) return 1;
    const int frames = draws;
    const FrameTimes f = time_frames(frames);
    const double together = f.covers.cpu + f.overlays.cpu;
    printf("per-frame regions at %dx%d (%d frames), CPU (wall):\n", kWidth, kHeight, frames);
    printf("  four covers painted into the video input's picture: %8.0f us (%.0f us) per frame\n", f.covers.cpu,
           f.covers.wall);
    printf("  three overlays blended into the group's own copy:  %8.0f us (%.0f us) per frame\n", f.overlays.cpu,
           f.overlays.wall);
    printf("  together:                                         %8.0f us per frame (%.1f%% of a 30 fps frame)\n",
           together, together / 333.33);

    ZOSD_Exit();
    for (int h = 0; h < 4; ++h) HI_MPI_RGN_Destroy(h);
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    unsetenv("CAMERA_ROOT");
    return 0;
}
