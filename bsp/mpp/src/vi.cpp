// Video input: device and channel of the virtual sensor. Each sensor frame is drawn at
// the device's active size, given the colour-space settings, cut to the capture
// rectangle, mirrored, flipped and scaled as the channel says, and handed to the bound
// VPSS group.
#include "internal.h"
#include "picture_stages.h"
#include "mpi_vi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

using namespace mpp::internal;

// Every status the calls below return is zero for success or one of these codes, which combine the
// VIU module id with a reason.
constexpr HI_S32 kViInvalidDev = HI_DEF_ERR(HI_ID_VIU, EN_ERR_INVALID_DEVID);
constexpr HI_S32 kViInvalidChn = HI_DEF_ERR(HI_ID_VIU, EN_ERR_INVALID_CHNID);
constexpr HI_S32 kViIllegal = HI_DEF_ERR(HI_ID_VIU, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kViNullPtr = HI_DEF_ERR(HI_ID_VIU, EN_ERR_NULL_PTR);
constexpr HI_S32 kViNotConfig = HI_DEF_ERR(HI_ID_VIU, EN_ERR_NOT_CONFIG);
constexpr HI_S32 kViNotPerm = HI_DEF_ERR(HI_ID_VIU, EN_ERR_NOT_PERM);
constexpr HI_S32 kViNotSupport = HI_DEF_ERR(HI_ID_VIU, EN_ERR_NOT_SUPPORT);
constexpr HI_S32 kViNotReady = HI_DEF_ERR(HI_ID_VIU, EN_ERR_SYS_NOTREADY);

// Lookup tables of the colour-space settings: luma for Y, and (Cb, Cr) -> (Cb', Cr').
struct CscTables {
    uint8_t luma[256];
    // Holds 65536 entries once built, one for each pair of chroma bytes, so a pixel pair costs one
    // lookup instead of a rotation in floating point.
    std::vector<uint16_t> chroma; // index cb << 8 | cr, value cb' << 8 | cr'
};

// Turns the four settings, where 50 is neutral and SetCSCAttr admits 0 to 100, into lookup tables.
// All four at 50 give null, which vi_capture takes as "leave the picture alone" and skips the pass
// over its pixels.
std::shared_ptr<const CscTables> build_csc(const VI_CSC_ATTR_S &c) {
    if (c.u32LumaVal == 50 && c.u32ContrVal == 50 && c.u32HueVal == 50 && c.u32SatuVal == 50) return nullptr;
    auto t = std::make_shared<CscTables>();
    // Contrast is a factor from 0 to 2 around mid-grey 128, brightness an offset from -100 to
    // +100. With contrast 75 and luma 60, a Y of 100 becomes (100 - 128) * 1.5 + 128 + 20 = 106.
    const double contrast = c.u32ContrVal / 50.0, brightness = (static_cast<double>(c.u32LumaVal) - 50.0) * 2.0;
    for (int i = 0; i < 256; ++i)
        t->luma[i] = static_cast<uint8_t>(std::clamp(std::lround((i - 128) * contrast + 128 + brightness), 0L, 255L));
    // Hue 0 to 100 covers -180 to +180 degrees, so 75 is a quarter turn.
    const double angle = (static_cast<double>(c.u32HueVal) - 50.0) * 3.6 * M_PI / 180.0;
    const double sat = c.u32SatuVal / 50.0, cs = std::cos(angle) * sat, sn = std::sin(angle) * sat;
    t->chroma.resize(65536);
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v) {
            // Chroma is centred on 128, so the rotation and the saturation factor work on the
            // distance from it, and grey stays grey. At hue 75 and saturation 50, the pair (168,
            // 128) has du 40 and dv 0 and becomes (128, 168).
            const double du = u - 128, dv = v - 128;
            // Both results must be clamped to a byte before packing, or an overflow of one would
            // spill into the other's half of the entry.
            const long nu = std::clamp(std::lround(128 + du * cs - dv * sn), 0L, 255L);
            const long nv = std::clamp(std::lround(128 + du * sn + dv * cs), 0L, 255L);
            t->chroma[u << 8 | v] = static_cast<uint16_t>(nu << 8 | nv);
        }
    return t;
}

// State of the one device and its one channel, shared by the configuration calls and the capture
// path. The mutex guards every field. vi_capture copies what it needs under the lock and does the
// slow picture work without it, so a setting changed meanwhile applies from a later frame.
struct ViState {
    std::mutex mutex;
    VI_DEV_ATTR_S dev{};
    bool dev_configured = false, dev_enabled = false;
    VI_CHN_ATTR_S chn{};
    bool chn_configured = false, chn_enabled = false;
    HI_U32 rotate = ROTATE_NONE;
    // The four 50s are the neutral settings and match the null csc_tables below; the two fields
    // must change together.
    VI_CSC_ATTR_S csc{0, 50, 50, 50, 50};
    // Shared and const: a frame in progress keeps the tables it started with while SetCSCAttr puts
    // new ones in place.
    std::shared_ptr<const CscTables> csc_tables;
    // Decides which sensor frames pass. It carries state from frame to frame, so it is used under
    // the lock and is built anew by SetChnAttr.
    FrameRateGate gate;
};

// A function-local static is constructed on first use, and C++ makes that construction safe
// between threads.
ViState &vi() {
    static ViState state;
    return state;
}

// Rewrites the picture in place, first the luma plane and then the interleaved chroma plane.
void apply_csc(Picture &p, const CscTables &t) {
    uint8_t *y = p.y();
    for (size_t i = 0, n = static_cast<size_t>(p.width) * p.height; i < n; ++i) y[i] = t.luma[y[i]];
    uint8_t *uv = p.uv();
    // In 4:2:0 the chroma plane has half as many bytes as the luma plane, and each step of two
    // takes one pair. The index must be put together the way build_csc laid the table out, first
    // byte high.
    for (size_t i = 0, n = static_cast<size_t>(p.width) * p.height / 2; i < n; i += 2) {
        const uint16_t m = t.chroma[uv[i] << 8 | uv[i + 1]];
        uv[i] = static_cast<uint8_t>(m >> 8);
        uv[i + 1] = static_cast<uint8_t>(m);
    }
}

// Cuts `rect` out of `src`, mirrored and/or flipped.
std::shared_ptr<Picture> cut(const Picture &src, const RECT_S &rect, bool mirror, bool flip) {
    // The rectangle must lie inside the source and have even position and size, since the chroma
    // plane holds one pair for each 2x2 block of pixels. Nothing is tested here; valid_chn_attr
    // deals with the rectangle beforehand.
    const int w = static_cast<int>(rect.u32Width), h = static_cast<int>(rect.u32Height);
    auto out = make_picture(w, h);
    for (int y = 0; y < h; ++y) {
        // Flipping reads the source rows from the bottom up: with h = 4, output row 0 comes from
        // row 3 of the rectangle. Rows are src.width bytes apart, not w.
        const uint8_t *s = src.y() + static_cast<size_t>(rect.s32Y + (flip ? h - 1 - y : y)) * src.width + rect.s32X;
        uint8_t *d = out->y() + static_cast<size_t>(y) * w;
        if (mirror)
            for (int x = 0; x < w; ++x) d[x] = s[w - 1 - x];
        else
            memcpy(d, s, w);
    }
    // Chroma rows are halved but the horizontal offset is not, because a pair of bytes spans two
    // pixels. An even s32X therefore lands on the first byte of a pair.
    for (int y = 0; y < h / 2; ++y) {
        const int sy = rect.s32Y / 2 + (flip ? h / 2 - 1 - y : y);
        const uint8_t *s = src.uv() + static_cast<size_t>(sy) * src.width + rect.s32X;
        uint8_t *d = out->uv() + static_cast<size_t>(y) * w;
        if (mirror)
            for (int x = 0; x < w; x += 2) {
                // Mirroring reverses the order of the pairs but not the bytes inside one, which
                // would swap the two colour components. With w = 4, output bytes 0 and 1 come from
                // source bytes 2 and 3.
                d[x] = s[w - 2 - x];
                d[x + 1] = s[w - 1 - x];
            }
        else
            memcpy(d, s, w);
    }
    return out;
}

// Shared by SetChnAttr and EnableChn. Attributes may be set before the device is configured, and
// the comparison with the active size is then left out, so EnableChn has to repeat the check.
bool valid_chn_attr(const VI_CHN_ATTR_S &a, const ViState &s) {
    if (a.enPixFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420) return false;
    const RECT_S &r = a.stCapRect;
    // OR-ing two numbers and testing the lowest bit finds an odd value in either of them.
    if (r.s32X < 0 || r.s32Y < 0 || r.u32Width < 16 || r.u32Height < 16 || (r.s32X | r.s32Y) & 1 ||
        (r.u32Width | r.u32Height) & 1)
        return false;
    if (s.dev_configured &&
        (r.s32X + r.u32Width > s.dev.u32HsyncAct || r.s32Y + r.u32Height > s.dev.u32VsyncVact))
        return false;
    if (a.stDestSize.u32Width < 16 || a.stDestSize.u32Height < 16 || a.stDestSize.u32Width > 4096 ||
        a.stDestSize.u32Height > 4096 || (a.stDestSize.u32Width | a.stDestSize.u32Height) & 1)
        return false;
    // The channel can drop frames but not add them: 30 out of 25 is refused. A source rate of zero
    // or less leaves the pair unchecked.
    if (a.s32SrcFrameRate > 0 && a.s32FrameRate > a.s32SrcFrameRate) return false;
    return true;
}

} // namespace

namespace mpp::internal {

// Needs a configured device, not an enabled one. On false the two outputs are left as they were.
bool vi_sensor_size(int &width, int &height) {
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!s.dev_configured) return false;
    width = static_cast<int>(s.dev.u32HsyncAct);
    height = static_cast<int>(s.dev.u32VsyncVact);
    return true;
}

// Carries one sensor frame through the whole input path. The order matters: colour settings work
// on the full sensor picture, then come cut, scaling and covers, and the receivers get the
// finished picture.
void vi_capture(uint32_t frame_number, uint64_t due_us) {
    ViState &s = vi();
    VI_DEV_ATTR_S dev;
    VI_CHN_ATTR_S chn;
    HI_U32 rotate;
    std::shared_ptr<const CscTables> csc;
    {
        std::lock_guard lock(s.mutex);
        // The gate stands last so that frames arriving while the device or channel is off do not
        // advance it.
        if (!s.dev_enabled || !s.chn_enabled || !s.gate.pass()) return;
        dev = s.dev;
        chn = s.chn;
        rotate = s.rotate;
        csc = s.csc_tables;
    }
    auto sensor = make_picture(static_cast<int>(dev.u32HsyncAct), static_cast<int>(dev.u32VsyncVact));
    render_sensor_frame(*sensor, frame_number); // the scene through the ISP's stages
    if (csc) apply_csc(*sensor, *csc);

    // A half turn equals mirror plus flip, so it inverts both switches. With ROTATE_180 and
    // bMirror set, the two mirrors cancel out and the flip alone remains.
    const bool turn = rotate == ROTATE_180;
    const bool mirror = (chn.bMirror != HI_FALSE) != turn, flip = (chn.bFlip != HI_FALSE) != turn;
    const RECT_S &r = chn.stCapRect;
    std::shared_ptr<const Picture> out;
    // An untouched full frame skips the cut and its copy.
    if (!mirror && !flip && r.s32X == 0 && r.s32Y == 0 && r.u32Width == dev.u32HsyncAct && r.u32Height == dev.u32VsyncVact)
        out = sensor;
    else
        out = cut(*sensor, r, mirror, flip);
    out = scale_picture(out, static_cast<int>(chn.stDestSize.u32Width), static_cast<int>(chn.stDestSize.u32Height));
    if (!out) return;
    // Time, number and covers must be written before the hand-over, because all receivers share
    // this one picture.
    auto stamped = std::const_pointer_cast<Picture>(out);
    stamped->pts = pts_at(due_us);
    stamped->sequence = frame_number;
    rgn_paint_covers(0, *stamped);

    // The VI lock is no longer held here, so receivers can take their own locks. A VPSS
    // destination is addressed by its device id, which is the group, a VDA destination by its
    // channel id.
    for (const MPP_CHN_S &dest : receivers_of(MPP_CHN_S{HI_ID_VIU, 0, 0})) {
        if (dest.enModId == HI_ID_VPSS) vpss_receive(dest.s32DevId, out);
        if (dest.enModId == HI_ID_VDA) vda_receive(dest.s32ChnId, out);
    }
}

// The attribute structures keep their old contents, but with the configured flags cleared the
// getters and EnableChn refuse them until they are set again. Setting the channel also renews the
// gate.
void vi_reset() {
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    s.dev_configured = s.dev_enabled = s.chn_configured = s.chn_enabled = false;
    s.rotate = ROTATE_NONE;
    s.csc = VI_CSC_ATTR_S{0, 50, 50, 50, 50};
    s.csc_tables.reset();
}

} // namespace mpp::internal

extern "C" {

// Returns from the calling function on failure. Readiness is tested first, so a bad number before
// the system is up reports kViNotReady.
#define VI_CHECK_DEV(dev)                               \
    do {                                                \
        if (!sys_ready()) return kViNotReady;           \
        if ((dev) < 0 || (dev) >= VIU_MAX_DEV_NUM) return kViInvalidDev; \
    } while (0)
#define VI_CHECK_CHN(chn)                               \
    do {                                                \
        if (!sys_ready()) return kViNotReady;           \
        if ((chn) < 0 || (chn) >= VIU_MAX_CHN_NUM) return kViInvalidChn; \
    } while (0)

// Refused while the device is enabled, since a running channel's rectangle was checked against the
// current active size.
HI_S32 HI_MPI_VI_SetDevAttr(HI_S32 ViDev, const VI_DEV_ATTR_S *pstDevAttr) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    if (!pstDevAttr) return kViNullPtr;
    const HI_U32 w = pstDevAttr->u32HsyncAct, h = pstDevAttr->u32VsyncVact;
    if (w < 16 || h < 16 || w > 4096 || h > 4096 || ((w | h) & 1)) return kViIllegal;
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (s.dev_enabled) return kViNotPerm;
    s.dev = *pstDevAttr;
    s.dev_configured = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetDevAttr(HI_S32 ViDev, VI_DEV_ATTR_S *pstDevAttr) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    if (!pstDevAttr) return kViNullPtr;
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!s.dev_configured) return kViNotConfig;
    *pstDevAttr = s.dev;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_EnableDev(HI_S32 ViDev) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!s.dev_configured) return kViNotConfig;
    s.dev_enabled = true;
    return HI_SUCCESS;
}

// The channel has to be disabled first. Disabling a device that is already off succeeds.
HI_S32 HI_MPI_VI_DisableDev(HI_S32 ViDev) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (s.chn_enabled) return kViNotPerm;
    s.dev_enabled = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_SetChnAttr(HI_S32 ViChn, const VI_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(ViChn);
    VI_CHECK_CHN(ViChn);
    if (!pstAttr) return kViNullPtr;
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!valid_chn_attr(*pstAttr, s)) return kViIllegal;
    if (s.chn_enabled && (pstAttr->stDestSize.u32Width != s.chn.stDestSize.u32Width ||
                          pstAttr->stDestSize.u32Height != s.chn.stDestSize.u32Height))
        return kViNotPerm; // mirror, flip, rates and the rectangle may change while running, not the output size
    s.chn = *pstAttr;
    s.chn_configured = true;
    // Each accepted call restarts the frame-rate count, even if the rates are the same as before.
    s.gate = FrameRateGate{pstAttr->s32SrcFrameRate, pstAttr->s32FrameRate, 0};
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetChnAttr(HI_S32 ViChn, VI_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(ViChn);
    VI_CHECK_CHN(ViChn);
    if (!pstAttr) return kViNullPtr;
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!s.chn_configured) return kViNotConfig;
    *pstAttr = s.chn;
    return HI_SUCCESS;
}

// Needs no configured channel. The value is kept apart from the channel attributes, so a later
// SetChnAttr does not undo it.
HI_S32 HI_MPI_VI_SetRotate(HI_S32 ViChn, HI_U32 enRotate) {
    MPP_ENTER(ViChn, enRotate);
    VI_CHECK_CHN(ViChn);
    if (enRotate != ROTATE_NONE && enRotate != ROTATE_180) return kViNotSupport; // 90/270 would change the size
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    s.rotate = enRotate;
    return HI_SUCCESS;
}

// Comes last in the start-up order: the device configured and enabled, the channel configured. A
// 1920x1080 rectangle accepted before any device was set fails here if the device turned out to be
// 1280x720.
HI_S32 HI_MPI_VI_EnableChn(HI_S32 ViChn) {
    MPP_ENTER(ViChn);
    VI_CHECK_CHN(ViChn);
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    if (!s.chn_configured) return kViNotConfig;
    if (!s.dev_enabled) return kViNotPerm;
    if (!valid_chn_attr(s.chn, s)) return kViIllegal; // the device may have changed since
    s.chn_enabled = true;
    return HI_SUCCESS;
}

// A frame that vi_capture had already let through may still reach the receivers after this
// returns.
HI_S32 HI_MPI_VI_DisableChn(HI_S32 ViChn) {
    MPP_ENTER(ViChn);
    VI_CHECK_CHN(ViChn);
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    s.chn_enabled = false;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_SetCSCAttr(HI_S32 ViDev, const VI_CSC_ATTR_S *pstCSCAttr) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    if (!pstCSCAttr) return kViNullPtr;
    const VI_CSC_ATTR_S &c = *pstCSCAttr;
    if (c.u32LumaVal > 100 || c.u32ContrVal > 100 || c.u32HueVal > 100 || c.u32SatuVal > 100) return kViIllegal;
    // Built before the lock is taken, so that filling 65536 entries does not hold up a frame.
    auto tables = build_csc(c);
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    s.csc = c;
    s.csc_tables = std::move(tables);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VI_GetCSCAttr(HI_S32 ViDev, VI_CSC_ATTR_S *pstCSCAttr) {
    MPP_ENTER(ViDev);
    VI_CHECK_DEV(ViDev);
    if (!pstCSCAttr) return kViNullPtr;
    ViState &s = vi();
    std::lock_guard lock(s.mutex);
    *pstCSCAttr = s.csc;
    return HI_SUCCESS;
}

} // extern "C"
