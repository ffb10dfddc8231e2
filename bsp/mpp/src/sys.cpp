// SYS and VB: start and stop of the media core, pool bookkeeping, the binding graph and
// the PTS clock.
#include "internal.h"
#include "mpi_sys.h"
#include "mpi_vi.h"
#include "mpp_clock.h"

#include <map>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using namespace mpp::internal;

// Holds the global state of the media core in one System object and hands out time stamps,
// bindings and picture buffers to the other modules. A caller configures and starts VB, then
// configures and starts SYS; binding and PTS calls are refused until then. Modules ask
// receivers_of where a picture goes next, pts_at for its stamp and make_picture for its memory.
// HI_MPI_SYS_Exit clears the bindings and resets the modules, after which HI_MPI_VB_Exit is
// allowed. The buffer pool has its own lock and does not depend on this start and stop.
constexpr HI_S32 kSysNotReady = HI_DEF_ERR(HI_ID_SYS, EN_ERR_SYS_NOTREADY);
constexpr HI_S32 kSysNullPtr = HI_DEF_ERR(HI_ID_SYS, EN_ERR_NULL_PTR);
constexpr HI_S32 kSysIllegal = HI_DEF_ERR(HI_ID_SYS, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kSysNotConfig = HI_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_CONFIG);
constexpr HI_S32 kSysExist = HI_DEF_ERR(HI_ID_SYS, EN_ERR_EXIST);
constexpr HI_S32 kSysUnexist = HI_DEF_ERR(HI_ID_SYS, EN_ERR_UNEXIST);
constexpr HI_S32 kSysNotSupport = HI_DEF_ERR(HI_ID_SYS, EN_ERR_NOT_SUPPORT);
constexpr HI_S32 kVbNotConfig = HI_DEF_ERR(HI_ID_VB, EN_ERR_NOT_CONFIG);
constexpr HI_S32 kVbNullPtr = HI_DEF_ERR(HI_ID_VB, EN_ERR_NULL_PTR);
constexpr HI_S32 kVbIllegal = HI_DEF_ERR(HI_ID_VB, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kVbNotPerm = HI_DEF_ERR(HI_ID_VB, EN_ERR_NOT_PERM);
constexpr HI_S32 kVbExist = HI_DEF_ERR(HI_ID_VB, EN_ERR_EXIST);

struct Binding {
    MPP_CHN_S source;
    MPP_CHN_S dest;
};

// The mutex guards every field except ready, which is atomic so that sys_ready can test it without
// locking. The mutex is not recursive: code that holds it must not call pts_at or receivers_of.
struct System {
    std::mutex mutex;
    bool vb_configured = false;
    bool vb_ready = false;
    VB_CONF_S vb_conf{};
    bool sys_configured = false;
    MPP_SYS_CONF_S sys_conf{};
    std::atomic<bool> ready{false};
    std::vector<Binding> bindings;
    // PTS = clock + offset, never below the last stamp handed out (see HI_MPI_SYS_SyncPts).
    int64_t pts_offset = 0;
    uint64_t last_pts = 0;
};

System &sys() {
    static System state;
    return state;
}

bool same(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// The bindings the pipeline supports: VI -> VPSS group, VPSS channel -> VENC group, VI
// channel -> the VDA channel of the same number.
bool valid_binding(const MPP_CHN_S &src, const MPP_CHN_S &dst) {
    // The channel numbers must match: VI channel 1 may feed VDA channel 1 but not VDA channel 2.
    if (src.enModId == HI_ID_VIU && dst.enModId == HI_ID_VDA)
        return src.s32DevId == 0 && src.s32ChnId >= 0 && src.s32ChnId < VIU_MAX_CHN_NUM && dst.s32DevId == 0 &&
               dst.s32ChnId == src.s32ChnId;
    // Only VI channel 0 can feed a VPSS group; the group number travels in the device field, 0 to
    // 127.
    if (src.enModId == HI_ID_VIU && dst.enModId == HI_ID_VPSS)
        return src.s32DevId == 0 && src.s32ChnId == 0 && dst.s32DevId >= 0 && dst.s32DevId < 128 && dst.s32ChnId == 0;
    // Here the source device is the VPSS group and the source channel one of its outputs, 0 to 8;
    // the destination device is the encoder group, 0 to 7.
    if (src.enModId == HI_ID_VPSS && dst.enModId == HI_ID_GROUP)
        return src.s32DevId >= 0 && src.s32DevId < 128 && src.s32ChnId >= 0 && src.s32ChnId < 9 && dst.s32DevId >= 0 &&
               dst.s32DevId < 8 && dst.s32ChnId == 0;
    return false;
}

void take_everything_down() {
    // Order: consumers first, so no picture is in flight towards a module being reset.
    isp_reset();
    vda_reset();
    venc_reset();
    vpss_reset();
    vi_reset();
    rgn_reset();
}

} // namespace

namespace mpp::internal {

bool sys_ready() { return sys().ready.load(std::memory_order_acquire); }

uint64_t pts_now() { return pts_at(mpp::clock().now_us()); }

// Maps a clock reading to a stamp that never runs backwards between base resets. With offset 1000,
// clock 5000 gives 6000; if a sync then lowers the offset to 500, clock 5200 yields a raw 5700 but
// still returns 6000, until the clock passes 5500.
uint64_t pts_at(uint64_t clock_us) {
    System &s = sys();
    std::lock_guard lock(s.mutex);
    const uint64_t raw = static_cast<uint64_t>(static_cast<int64_t>(clock_us) + s.pts_offset);
    s.last_pts = std::max(raw, s.last_pts);
    return s.last_pts;
}

// Returns a copy, so the caller can deliver pictures without holding the lock. A binding may be
// added or removed before the list is used.
std::vector<MPP_CHN_S> receivers_of(const MPP_CHN_S &source) {
    System &s = sys();
    std::lock_guard lock(s.mutex);
    std::vector<MPP_CHN_S> out;
    for (const Binding &b : s.bindings)
        if (same(b.source, source)) out.push_back(b.dest);
    return out;
}

namespace {

// Picture buffers are recycled, as the chip's video-buffer pools are: a new multi-megabyte
// buffer for every frame costs far more (allocation, zero-filling, returning the pages)
// than drawing or scaling into one. Buffers are not cleared: every producer writes its
// whole picture.
struct PicturePool {
    std::mutex mutex;
    std::map<size_t, std::vector<std::vector<uint8_t>>> free; // by size in bytes
};
// Limits idle memory per size: a 1920x1080 picture takes 3110400 bytes, so at most about 25 MB of
// that size waits for reuse.
constexpr size_t kPooledPerSize = 8;

PicturePool &picture_pool() {
    static PicturePool *pool = new PicturePool; // outlives every picture, also at exit
    return *pool;
}

// The deleter of every picture from make_picture. The buffer is filed under its current size, so a
// holder that resizes data moves it to another list. When the list is full the buffer is freed
// along with the picture.
void recycle_picture(Picture *picture) {
    {
        PicturePool &pool = picture_pool();
        std::lock_guard lock(pool.mutex);
        auto &list = pool.free[picture->data.size()];
        if (list.size() < kPooledPerSize) list.push_back(std::move(picture->data));
    }
    delete picture;
}

} // namespace

std::shared_ptr<Picture> make_picture(int width, int height) {
    // One byte of luma per pixel plus half as much chroma: 640x360 needs 230400 + 115200 = 345600
    // bytes. The cast comes first so that the product is computed in size_t.
    const size_t size = static_cast<size_t>(width) * height * 3 / 2;
    std::vector<uint8_t> data;
    {
        PicturePool &pool = picture_pool();
        std::lock_guard lock(pool.mutex);
        auto &list = pool.free[size];
        if (!list.empty()) {
            data = std::move(list.back());
            list.pop_back();
        }
    }
    // Does nothing for a recycled buffer, which already has this size; a new one is allocated
    // here, outside the pool lock.
    data.resize(size);
    auto *picture = new Picture;
    picture->width = width;
    picture->height = height;
    picture->data = std::move(data);
    return std::shared_ptr<Picture>(picture, recycle_picture);
}

// Makes an independent picture whose pixels can be changed without touching the source. The length
// copied follows from width and height, so the source must hold at least that many bytes.
std::shared_ptr<Picture> copy_picture(const Picture &picture) {
    auto copy = make_picture(picture.width, picture.height);
    // memcpy, not the vector's copy: a sanitizer build copies with memmove byte by byte.
    std::memcpy(copy->data.data(), picture.data.data(), copy->data.size());
    copy->pts = picture.pts;
    copy->sequence = picture.sequence;
    return copy;
}

} // namespace mpp::internal

extern "C" {

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S *pstConf) {
    MPP_ENTER();
    if (!pstConf) return kVbNullPtr;
    if (pstConf->u32MaxPoolCnt == 0 || pstConf->u32MaxPoolCnt > 256) return kVbIllegal;
    // A pool entry has both block size and block count, or neither, which marks it unused. Its
    // name must end within the array. The loop covers the whole array, whatever u32MaxPoolCnt
    // says.
    for (const VB_POOL_CONF_S &pool : pstConf->astCommPool)
        if ((pool.u32BlkSize == 0) != (pool.u32BlkCnt == 0) || memchr(pool.acMmzName, 0, MAX_MMZ_NAME_LEN) == nullptr)
            return kVbIllegal;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    // The configuration is frozen from HI_MPI_VB_Init until HI_MPI_VB_Exit.
    if (s.vb_ready) return kVbNotPerm;
    s.vb_conf = *pstConf;
    s.vb_configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_GetConf(VB_CONF_S *pstConf) {
    MPP_ENTER();
    if (!pstConf) return kVbNullPtr;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    if (!s.vb_configured) return kVbNotConfig;
    *pstConf = s.vb_conf;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VB_Init(HI_VOID) {
    MPP_ENTER();
    System &s = sys();
    std::lock_guard lock(s.mutex);
    if (!s.vb_configured) return kVbNotConfig;
    if (s.vb_ready) return kVbExist;
    s.vb_ready = true;
    return HI_SUCCESS;
}

// Succeeds even if VB was not started. The configuration is kept, so HI_MPI_VB_Init can follow
// without another HI_MPI_VB_SetConf.
HI_S32 HI_MPI_VB_Exit(HI_VOID) {
    MPP_ENTER();
    System &s = sys();
    std::lock_guard lock(s.mutex);
    if (s.ready) return kVbNotPerm; // the media system still uses the pools
    s.vb_ready = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S *pstConf) {
    MPP_ENTER();
    if (!pstConf) return kSysNullPtr;
    const HI_U32 a = pstConf->u32AlignWidth;
    // Accepts powers of two up to 1024: 16 & 15 is 0 and passes, 24 & 23 is 16 and fails.
    if (a == 0 || a > 1024 || (a & (a - 1)) != 0) return kSysIllegal;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    s.sys_conf = *pstConf;
    s.sys_configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S *pstConf) {
    MPP_ENTER();
    if (!pstConf) return kSysNullPtr;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    if (!s.sys_configured) return kSysNotConfig;
    *pstConf = s.sys_conf;
    return HI_SUCCESS;
}

// Needs a SYS configuration and a started VB, checked in that order. Calling it again while
// running succeeds and changes nothing.
HI_S32 HI_MPI_SYS_Init(HI_VOID) {
    MPP_ENTER();
    System &s = sys();
    std::lock_guard lock(s.mutex);
    if (!s.sys_configured) return kSysNotConfig;
    if (!s.vb_ready) return kSysNotReady;
    s.ready = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Exit(HI_VOID) {
    MPP_ENTER();
    System &s = sys();
    {
        std::lock_guard lock(s.mutex);
        // Stopping a stopped system is a success, and of two concurrent callers just one goes on
        // to the resets.
        if (!s.ready) return HI_SUCCESS;
        s.ready = false; // new calls are refused from here on
        s.bindings.clear();
    }
    // Runs after the lock is released: a reset that reached pts_at or receivers_of, or waited for
    // a thread that did, would otherwise hang.
    take_everything_down();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn) {
    // The arguments are evaluated before the null checks below, so each pointer is tested here and
    // -1 stands for a missing one.
    MPP_ENTER(pstSrcChn ? pstSrcChn->enModId : -1, pstSrcChn ? pstSrcChn->s32DevId : -1,
              pstSrcChn ? pstSrcChn->s32ChnId : -1, pstDestChn ? pstDestChn->enModId : -1,
              pstDestChn ? pstDestChn->s32DevId : -1, pstDestChn ? pstDestChn->s32ChnId : -1);
    if (!pstSrcChn || !pstDestChn) return kSysNullPtr;
    if (!sys_ready()) return kSysNotReady;
    if (!valid_binding(*pstSrcChn, *pstDestChn)) return kSysNotSupport;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    // Only destinations are compared, so one source may feed several. Repeating an existing
    // binding also returns kSysExist.
    for (const Binding &b : s.bindings)
        if (same(b.dest, *pstDestChn)) return kSysExist; // one source per destination
    s.bindings.push_back(Binding{*pstSrcChn, *pstDestChn});
    return HI_SUCCESS;
}

HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn) {
    MPP_ENTER(pstSrcChn ? pstSrcChn->enModId : -1, pstSrcChn ? pstSrcChn->s32DevId : -1,
              pstSrcChn ? pstSrcChn->s32ChnId : -1, pstDestChn ? pstDestChn->enModId : -1,
              pstDestChn ? pstDestChn->s32DevId : -1, pstDestChn ? pstDestChn->s32ChnId : -1);
    if (!pstSrcChn || !pstDestChn) return kSysNullPtr;
    if (!sys_ready()) return kSysNotReady;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    // Both ends must match; a destination bound to some other source is left alone and reported as
    // kSysUnexist.
    auto it = std::find_if(s.bindings.begin(), s.bindings.end(), [&](const Binding &b) {
        return same(b.source, *pstSrcChn) && same(b.dest, *pstDestChn);
    });
    if (it == s.bindings.end()) return kSysUnexist;
    s.bindings.erase(it);
    return HI_SUCCESS;
}

// HI_MPI_SYS_Bind keeps destinations unique, so the first match is the only one.
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S *pstDestChn, MPP_CHN_S *pstSrcChn) {
    MPP_ENTER();
    if (!pstSrcChn || !pstDestChn) return kSysNullPtr;
    if (!sys_ready()) return kSysNotReady;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    for (const Binding &b : s.bindings)
        if (same(b.dest, *pstDestChn)) {
            *pstSrcChn = b.source;
            return HI_SUCCESS;
        }
    return kSysUnexist;
}

HI_S32 HI_MPI_SYS_InitPtsBase(HI_U64 u64PtsBase) {
    MPP_ENTER(static_cast<long long>(u64PtsBase));
    if (!sys_ready()) return kSysNotReady;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    // Chosen so that clock plus offset equals the base at this moment: base 1000000 at clock
    // 400000 gives 600000, and 10000 us later the stamp is 1010000.
    s.pts_offset = static_cast<int64_t>(u64PtsBase) - static_cast<int64_t>(mpp::clock().now_us());
    s.last_pts = 0; // a new base may lie in the past
    return HI_SUCCESS;
}

// Unlike HI_MPI_SYS_InitPtsBase this keeps last_pts, so a sync to an earlier time holds the stamps
// still until the clock catches up.
HI_S32 HI_MPI_SYS_SyncPts(HI_U64 u64PtsBase) {
    MPP_ENTER(static_cast<long long>(u64PtsBase));
    if (!sys_ready()) return kSysNotReady;
    System &s = sys();
    std::lock_guard lock(s.mutex);
    s.pts_offset = static_cast<int64_t>(u64PtsBase) - static_cast<int64_t>(mpp::clock().now_us());
    return HI_SUCCESS;
}

// Takes no lock itself because pts_now does. Asking for the time also raises last_pts, so later
// picture stamps are not below the value returned.
HI_S32 HI_MPI_SYS_GetCurPts(HI_U64 *pu64CurPts) {
    MPP_ENTER();
    if (!pu64CurPts) return kSysNullPtr;
    if (!sys_ready()) return kSysNotReady;
    *pu64CurPts = pts_now();
    return HI_SUCCESS;
}

} // extern "C"
