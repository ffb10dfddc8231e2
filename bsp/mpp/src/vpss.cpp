// VPSS: groups take pictures from their bound source; every enabled channel converts
// the frame rate (extended channels) and scales each picture to the size its bound
// encoder groups encode.
#include "internal.h"
#include "picture_stages.h"
#include "mpi_vpss.h"

#include <array>
#include <map>
#include <mutex>
#include <utility>

namespace {

using namespace mpp::internal;

// Group numbers report their errors through the "device" reason, channel numbers through the
// "channel" one.
constexpr HI_S32 kInvalidGrp = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_INVALID_DEVID);
constexpr HI_S32 kInvalidChn = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_INVALID_CHNID);
constexpr HI_S32 kIllegal = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kNullPtr = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NULL_PTR);
constexpr HI_S32 kExist = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_EXIST);
constexpr HI_S32 kUnexist = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_UNEXIST);
constexpr HI_S32 kNotConfig = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NOT_CONFIG);
constexpr HI_S32 kNotPerm = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_NOT_PERM);
constexpr HI_S32 kNotReady = HI_DEF_ERR(HI_ID_VPSS, EN_ERR_SYS_NOTREADY);

// Serves physical and extended channels alike. The setters keep attr and mode to physical
// channels, ext and ext_configured to extended ones, while nr, enabled and gate exist for both.
struct Channel {
    VPSS_CHN_ATTR_S attr{HI_TRUE, HI_FALSE, {}};
    VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_AUTO, 0, 0, HI_FALSE, PIXEL_FORMAT_YUV_SEMIPLANAR_420};
    VPSS_EXT_CHN_ATTR_S ext{};
    bool ext_configured = false;
    VPSS_CHN_NR_PARAM_S nr{0, 0, 0}; // no smoothing until set
    bool enabled = false;
    // Asked once for each picture while the channel is enabled. SetExtChnAttr is what gives it
    // rates; a physical channel keeps the default-constructed gate.
    FrameRateGate gate;
};

// A new group is stopped and all its channels are disabled, so no picture leaves it until both
// StartGrp and EnableChn have been called, in either order.
struct Group {
    VPSS_GRP_ATTR_S attr{};
    VPSS_GRP_PARAM_S param{};
    bool started = false;
    PictureRef nr_previous; // the last picture after noise reduction (temporal blending)
    // Indexed by channel number, physical channels first and extended ones after them.
    std::array<Channel, VPSS_MAX_CHN_NUM> channels;
};

// One mutex guards the map and everything inside the groups. A group exists exactly when its
// number is a key of the map, and a pointer to a map element stays valid until that element is
// erased.
struct VpssState {
    std::mutex mutex;
    std::map<int, Group> groups;
};

VpssState &vpss() {
    static VpssState state;
    return state;
}

// Channel numbers from VPSS_MAX_PHY_CHN_NUM upwards are the extended ones.
bool extended(int chn) { return chn >= VPSS_MAX_PHY_CHN_NUM; }

// What GetGrpParam reports until SetGrpParam replaces it. Fields not named here are zero from the
// initialiser.
VPSS_GRP_PARAM_S default_param() {
    VPSS_GRP_PARAM_S p{};
    p.u32Contrast = 8;
    p.s32GlobalStrength = 16;
    p.u32IeStrength = 0;
    p.u32IeSharp = 8;
    p.u32SfStrength = 32;
    p.u32TfStrength = 8;
    p.u32ChromaSfStrength = 8;
    p.u32ChromaTfStrength = 4;
    p.u32MotionLimit = 32;
    return p;
}

// Looks up the group (and checks the channel number); the caller holds the lock.
HI_S32 find(int grp, Group *&out) {
    // A number outside the range and a valid number without a group give different errors. `out`
    // is written on success alone. Channel numbers are tested by VPSS_CHECK_CHN, not here.
    if (grp < 0 || grp >= VPSS_MAX_GRP_NUM) return kInvalidGrp;
    auto it = vpss().groups.find(grp);
    if (it == vpss().groups.end()) return kUnexist;
    out = &it->second;
    return HI_SUCCESS;
}

} // namespace

namespace mpp::internal {

// Works in two halves. Under the lock it runs noise reduction and picks the channels that are due;
// without the lock it scales and delivers, so encoders are not called while the group state is
// held.
void vpss_receive(int grp, const PictureRef &input) {
    std::vector<int> outputs;
    PictureRef picture = input;
    {
        VpssState &s = vpss();
        std::lock_guard lock(s.mutex);
        auto it = s.groups.find(grp);
        // A picture for a missing or stopped group is dropped, and the gates and the noise history
        // stay as they were.
        if (it == s.groups.end() || !it->second.started) return;
        // The group's noise reduction, once per picture before the channels.
        Group &g = it->second;
        // Channel 0's strengths apply to the whole group, because the reduction happens once,
        // before the picture is shared among the channels.
        const VPSS_CHN_NR_PARAM_S &nr = g.channels[0].nr;
        if (g.attr.bNrEn && (nr.u32SfStrength || nr.u32TfStrength)) {
            picture = vpss_noise_reduction(picture, g.nr_previous, int(nr.u32SfStrength), int(nr.u32TfStrength));
            // The reduced picture, not the input, is the reference for the next one, so the
            // temporal effect carries on from picture to picture.
            g.nr_previous = picture;
        } else {
            // With reduction off the reference is let go, so switching it on again does not blend
            // with an old picture.
            g.nr_previous.reset();
        }
        for (int c = 0; c < VPSS_MAX_CHN_NUM; ++c) {
            Channel &ch = it->second.channels[c];
            // The enabled test comes first, so a disabled channel's gate does not move.
            if (ch.enabled && ch.gate.pass()) outputs.push_back(c);
        }
    }
    // Each receiver gets the picture at its own size; one scaled copy serves all of a size.
    std::map<std::pair<int, int>, PictureRef> scaled;
    // The output size comes from the receiving encoder group. If channels 0 and 1 both feed groups
    // of 640x360, the first one scales the picture and the second takes the same copy from the
    // map.
    for (int c : outputs)
        for (const MPP_CHN_S &dest : receivers_of(MPP_CHN_S{HI_ID_VPSS, grp, c})) {
            int w = 0, h = 0;
            // Receivers that are not encoder groups, or have no picture size to report, are passed
            // over.
            if (dest.enModId != HI_ID_GROUP || !venc_group_picture_size(dest.s32DevId, w, h)) continue;
            PictureRef &pic = scaled[{w, h}];
            // The reference points into the map, so the assignment also stores the copy. A failed
            // scaling leaves the entry null: that receiver gets nothing, and the next one of the
            // same size tries again.
            if (!pic) pic = scale_picture(picture, w, h);
            if (pic) venc_group_receive(dest.s32DevId, pic);
        }
}

// Removes every group, started or not, along with its settings and its reference picture.
void vpss_reset() {
    VpssState &s = vpss();
    std::lock_guard lock(s.mutex);
    s.groups.clear();
}

} // namespace mpp::internal

extern "C" {

// Declares s, lock and g in the calling function, which is why it is not wrapped in a block: the
// lock must last until that function returns. Use it once, at function level, after checks that
// need no state. A nonzero result of find is the error to return.
#define VPSS_ENTER_GROUP(grp, g)                        \
    if (!sys_ready()) return kNotReady;                 \
    VpssState &s = vpss();                              \
    std::lock_guard lock(s.mutex);                      \
    Group *g = nullptr;                                 \
    if (HI_S32 e = find(grp, g)) return e

#define VPSS_CHECK_CHN(chn) \
    if ((chn) < 0 || (chn) >= VPSS_MAX_CHN_NUM) return kInvalidChn

// Cannot use VPSS_ENTER_GROUP, which fails when the group does not exist yet.
HI_S32 HI_MPI_VPSS_CreateGrp(HI_S32 VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr) {
    MPP_ENTER(VpssGrp);
    if (!sys_ready()) return kNotReady;
    if (VpssGrp < 0 || VpssGrp >= VPSS_MAX_GRP_NUM) return kInvalidGrp;
    if (!pstGrpAttr) return kNullPtr;
    if (pstGrpAttr->u32MaxW < 16 || pstGrpAttr->u32MaxH < 16 || pstGrpAttr->u32MaxW > 4096 ||
        pstGrpAttr->u32MaxH > 4096 || pstGrpAttr->enPixFmt != PIXEL_FORMAT_YUV_SEMIPLANAR_420)
        return kIllegal;
    VpssState &s = vpss();
    std::lock_guard lock(s.mutex);
    // Must precede the [] below, which would hand back an existing group and let its settings be
    // overwritten.
    if (s.groups.count(VpssGrp)) return kExist;
    Group &g = s.groups[VpssGrp];
    g.attr = *pstGrpAttr;
    g.param = default_param();
    return HI_SUCCESS;
}

// The group must be stopped first. Erasing it also discards its channels, and g must not be used
// afterwards.
HI_S32 HI_MPI_VPSS_DestroyGrp(HI_S32 VpssGrp) {
    MPP_ENTER(VpssGrp);
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (g->started) return kNotPerm;
    s.groups.erase(VpssGrp);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_StartGrp(HI_S32 VpssGrp) {
    MPP_ENTER(VpssGrp);
    VPSS_ENTER_GROUP(VpssGrp, g);
    g->started = true;
    return HI_SUCCESS;
}

// Settings and enabled channels stay, so StartGrp resumes with the same outputs. A picture already
// past the lock in vpss_receive is still delivered.
HI_S32 HI_MPI_VPSS_StopGrp(HI_S32 VpssGrp) {
    MPP_ENTER(VpssGrp);
    VPSS_ENTER_GROUP(VpssGrp, g);
    g->started = false;
    return HI_SUCCESS;
}

// The maximum size and the format are fixed at creation, and the call must repeat them unchanged.
// The limits of channel modes and extended channels were checked against that size. A changed
// bNrEn takes effect with the next picture.
HI_S32 HI_MPI_VPSS_SetGrpAttr(HI_S32 VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr) {
    MPP_ENTER(VpssGrp);
    if (!pstGrpAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (pstGrpAttr->u32MaxW != g->attr.u32MaxW || pstGrpAttr->u32MaxH != g->attr.u32MaxH ||
        pstGrpAttr->enPixFmt != g->attr.enPixFmt)
        return kNotPerm; // only the processing switches change on a live group
    g->attr = *pstGrpAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetGrpAttr(HI_S32 VpssGrp, VPSS_GRP_ATTR_S *pstGrpAttr) {
    MPP_ENTER(VpssGrp);
    if (!pstGrpAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    *pstGrpAttr = g->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SetGrpParam(HI_S32 VpssGrp, const VPSS_GRP_PARAM_S *pstVpssParam) {
    MPP_ENTER(VpssGrp);
    if (!pstVpssParam) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    g->param = *pstVpssParam;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetGrpParam(HI_S32 VpssGrp, VPSS_GRP_PARAM_S *pstVpssParam) {
    MPP_ENTER(VpssGrp);
    if (!pstVpssParam) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    *pstVpssParam = g->param;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_SetChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_ATTR_S *pstChnAttr) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstChnAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (extended(VpssChn)) return kNotPerm;
    g->channels[VpssChn].attr = *pstChnAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_ATTR_S *pstChnAttr) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstChnAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (extended(VpssChn)) return kNotPerm;
    *pstChnAttr = g->channels[VpssChn].attr;
    return HI_SUCCESS;
}

// Size and pixel format are checked in user mode alone; in the other modes they are stored as
// given. The upper limit is the group's own maximum, not the 4096 of CreateGrp.
HI_S32 HI_MPI_VPSS_SetChnMode(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_MODE_S *pstVpssMode) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstVpssMode) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (extended(VpssChn)) return kNotPerm;
    const VPSS_CHN_MODE_S &m = *pstVpssMode;
    if (m.enChnMode > VPSS_CHN_MODE_USER) return kIllegal;
    if (m.enChnMode == VPSS_CHN_MODE_USER &&
        (m.u32Width < 16 || m.u32Height < 16 || m.u32Width > g->attr.u32MaxW || m.u32Height > g->attr.u32MaxH ||
         m.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420))
        return kIllegal;
    g->channels[VpssChn].mode = m;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnMode(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_MODE_S *pstVpssMode) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstVpssMode) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (extended(VpssChn)) return kNotPerm;
    *pstVpssMode = g->channels[VpssChn].mode;
    return HI_SUCCESS;
}

// For extended channels only. The source must be a physical channel, so extended channels cannot
// be chained, and both rates must be positive with no increase: 25 to 5 is accepted, 25 to 30 is
// not.
HI_S32 HI_MPI_VPSS_SetExtChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_EXT_CHN_ATTR_S *pstExtChnAttr) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstExtChnAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (!extended(VpssChn)) return kNotPerm;
    const VPSS_EXT_CHN_ATTR_S &e = *pstExtChnAttr;
    if (e.s32BindChn < 0 || extended(e.s32BindChn) || e.u32Width < 16 || e.u32Height < 16 ||
        e.u32Width > g->attr.u32MaxW || e.u32Height > g->attr.u32MaxH ||
        e.enPixelFormat != PIXEL_FORMAT_YUV_SEMIPLANAR_420 || e.s32SrcFrameRate <= 0 || e.s32DstFrameRate <= 0 ||
        e.s32DstFrameRate > e.s32SrcFrameRate)
        return kIllegal;
    Channel &ch = g->channels[VpssChn];
    ch.ext = e;
    ch.ext_configured = true;
    // Starts the frame-rate count afresh, also on a channel that is already running.
    ch.gate = FrameRateGate{e.s32SrcFrameRate, e.s32DstFrameRate, 0};
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetExtChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_EXT_CHN_ATTR_S *pstExtChnAttr) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstExtChnAttr) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (!extended(VpssChn)) return kNotPerm;
    if (!g->channels[VpssChn].ext_configured) return kNotConfig;
    *pstExtChnAttr = g->channels[VpssChn].ext;
    return HI_SUCCESS;
}

// A physical channel can be enabled at once; an extended one needs SetExtChnAttr first, as it has
// no rates before that. The group need not be started.
HI_S32 HI_MPI_VPSS_EnableChn(HI_S32 VpssGrp, HI_S32 VpssChn) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    VPSS_ENTER_GROUP(VpssGrp, g);
    Channel &ch = g->channels[VpssChn];
    if (extended(VpssChn) && !ch.ext_configured) return kNotConfig;
    ch.enabled = true;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_DisableChn(HI_S32 VpssGrp, HI_S32 VpssChn) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    VPSS_ENTER_GROUP(VpssGrp, g);
    g->channels[VpssChn].enabled = false; // disabling a disabled channel is fine
    return HI_SUCCESS;
}

// Accepts any channel number, extended ones included. Both strengths run from 0 to 255, and zero
// for both means no reduction.
HI_S32 HI_MPI_VPSS_SetChnNrParam(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_NR_PARAM_S *pstNrParam) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstNrParam) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    if (pstNrParam->u32SfStrength > 255 || pstNrParam->u32TfStrength > 255) return kIllegal;
    g->channels[VpssChn].nr = *pstNrParam;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VPSS_GetChnNrParam(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_NR_PARAM_S *pstNrParam) {
    MPP_ENTER(VpssGrp, VpssChn);
    VPSS_CHECK_CHN(VpssChn);
    if (!pstNrParam) return kNullPtr;
    VPSS_ENTER_GROUP(VpssGrp, g);
    *pstNrParam = g->channels[VpssChn].nr;
    return HI_SUCCESS;
}

} // extern "C"
