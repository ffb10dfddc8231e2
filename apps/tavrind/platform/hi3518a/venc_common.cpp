/*
 * Runs the hardware encoder's channels on the HiSilicon MPP: it builds their attributes, creates
 * and tears them down, binds them to VPSS and fetches encoded streams. A video start goes from
 * venc_start_video_channel through SAMPLE_COMM_VENC_Start, which caps the frame rate, draws on a
 * shared pixel-rate budget, then creates, registers and starts the channel before VPSS is bound to
 * it. The budget is the state the video channels share, guarded by one mutex; channel 0 is served
 * first and channels 1 and 2 split the rest. Frames are then pulled with venc_next_frame and
 * copied out. Teardown must run in the reverse order of the start.
 */
#include "venc_common.h"

#include "mpi_sys.h"
#include "venc_videoin.h"
#include "videod_clock.h"
#include "camera_log.h"
#include "zosd_overlay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// The position in both tables is the encoder index. No two rows, across both tables, share their
// last two numbers, so a video channel and a snapshot channel can run side by side for one index.
constexpr VencChannelRow kVideoRows[kVencIndexCount] = {{0, 0, 0, 0}, {0, 1, 1, 1}, {0, 3, 2, 2}};
constexpr VencChannelRow kSnapshotRows[kVencIndexCount] = {{0, 4, 3, 3}, {0, 5, 4, 4}, {0, 6, 5, 5}};

// A better word lowers the QP minimum while the maximum stays at 51, the top of the H.264 scale.
// The last column is 0 because H.264 bit rates come from the EncoderContext. h264_quality picks
// its default by position, so the order of rows matters.
constexpr VencQualityRow kH264Quality[] = {
    {"Bad", 51, 36, 0}, {"Medium", 51, 33, 0}, {"Standard", 51, 31, 0}, {"Good", 51, 29, 0}, {"Excellent", 51, 27, 0}};
// Unlike QP, these bounds rise with quality, and the bit rate ceiling rises with them.
// venc_mjpeg_rc hands all three numbers to the rate control unchanged.
constexpr VencQualityRow kJpegQuality[] = {{"Bad", 20, 10, 4096},
                                           {"Medium", 35, 25, 8192},
                                           {"Standard", 50, 40, 12288},
                                           {"Good", 65, 55, 16384},
                                           {"Excellent", 80, 70, 20480}};
// MJPEG bounds of a word that is none of the five.
constexpr VencQualityRow kJpegUnknownQuality{"", 49, 41, 12288};

// The encoder takes constant bit rates from 2 kbit/s.
constexpr uint32_t kMinCbrKbps = 2;

// The table size is deduced from the argument, so a row can be added without touching a count. The
// comparison is case sensitive. The pointer returned leads into a constant table and stays valid
// for the whole run.
template <std::size_t N>
const VencQualityRow *lookup(const VencQualityRow (&table)[N], const char *word)
{
    if (word == nullptr)
        return nullptr;
    for (const VencQualityRow &row : table) {
        if (std::strcmp(row.word, word) == 0)
            return &row;
    }
    return nullptr;
}

// Pixels per second the encoder can still take, with what each channel asked for and was granted.
// nRest and rows must change together under the mutex, since the shares are computed from both.
struct FpsBudget {
    std::mutex mutex;
    uint64_t nRest = kVencPixelRate;
    // Indexed by encoder channel. fps is the rate asked for, fps_new the rate granted, need the
    // pixel rate charged. An all-zero row is a channel that is not running.
    VencFpsRow rows[kVencIndexCount]{};
};

FpsBudget &budget()
{
    // Built on first use, so it is ready even when called from another static initialiser, and C++
    // makes that first construction thread safe.
    static FpsBudget b;
    return b;
}

// Plain unsigned subtraction would wrap to a huge budget when b exceeds a. That can happen here,
// because the floor of one frame per second may grant more than is left.
uint64_t minus_floor(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// fps is 64 bits wide and comes first, so the whole product is computed in 64 bits. 30 fps at
// 1920x1080 gives 62,208,000.
uint64_t pixel_rate(uint64_t fps, const VencFpsRow &row) { return fps * row.nWidth * row.nHeight; }

// A lowered channel's share of what is left: proportional to its asked need, never above
// the rate it asked for and never 0 (a channel that runs at all gets a frame per second).
uint32_t fps_share(uint64_t rest, uint32_t fps, uint64_t total_need)
{
    // With 30M left, a total need of 60M and 25 fps asked, 30M * 25 / 60M gives 12. With only 20M
    // needed the quotient is 37 and the cap brings it back to 25. total_need must not be 0;
    // callers check that.
    uint64_t share = std::min<uint64_t>(fps, rest * fps / total_need);
    return static_cast<uint32_t>(std::max<uint64_t>(share, 1));
}

// Channels 1 and 2 at their full asked rates; returns their total need. Lock held.
uint64_t full_needs(FpsBudget &b)
{
    uint64_t total = 0;
    // Starts at 1 because channel 0 is charged before the others and is never lowered.
    for (int c = 1; c < kVencIndexCount; ++c) {
        // Uses the asked rate, not the granted one, so an earlier cut does not carry over into the
        // next one and a lowered channel can climb back.
        b.rows[c].need = pixel_rate(b.rows[c].fps, b.rows[c]);
        total += b.rows[c].need;
        VLOG(1, "channel(%d), need=%llu\n", c, static_cast<unsigned long long>(b.rows[c].need));
    }
    VLOG(1, "nTotalNeed=%llu\n", static_cast<unsigned long long>(total));
    return total;
}

// Reads nRest but does not reduce it: callers subtract the needs in a second loop, so channels 1
// and 2 are scaled against the same rest. Subtracting here would make the later channel pay for
// the earlier one. The lock must be held and total must not be 0.
void lower(FpsBudget &b, int c, uint64_t total)
{
    VencFpsRow &row = b.rows[c];
    uint32_t granted = fps_share(b.nRest, row.fps, total);
    VLOG(1, "channel(%d), nFPSNew(%u) = %llu *  %u / %llu\n", c, granted, static_cast<unsigned long long>(b.nRest),
         row.fps, static_cast<unsigned long long>(total));
    row.fps_new = granted;
    row.need = pixel_rate(granted, row);
    VLOG(1, "channel(%d), fps new=%u\n", c, granted);
}

// Serves the log line in s_UpdateVencFPS. The names listed are the modes whose target rate that
// function can change.
const char *rc_mode_name(uint32_t mode)
{
    switch (mode) {
    case VENC_RC_MODE_H264VBR:
        return "VENC_RC_MODE_H264VBR";
    case VENC_RC_MODE_H264CBRv2:
        return "VENC_RC_MODE_H264CBRv2";
    case VENC_RC_MODE_MJPEGVBR:
        return "VENC_RC_MODE_MJPEGVBR";
    default:
        return "UNKONWN";
    }
}

// The period comes from a request or the configuration: a product that is not a number,
// below one frame or beyond 32 bits is taken into 1..UINT32_MAX before the conversion.
uint32_t gop_of(uint32_t fps, float period)
{
    const double frames = std::floor(static_cast<double>(fps) * static_cast<double>(period));
    // Written as a negated comparison so that NaN, which fails every comparison, also ends up at
    // 1. 25 fps with a period of 2.0 gives 50; with 0.01 the floor is 0 and the result is 1.
    if (!(frames >= 1.0))
        return 1;
    if (frames >= static_cast<double>(UINT32_MAX))
        return UINT32_MAX;
    return static_cast<uint32_t>(frames);
}

// QP bounds of the "vbrm" mode: QP maximum from the least quality level (at least 5),
// QP minimum from the greatest; a range that ends inverted or empty keeps its maximum and
// puts the minimum just below it.
void manual_qp(const EncoderContext &c, uint32_t *max_qp, uint32_t *min_qp)
{
    *max_qp = std::max<uint32_t>(VencVbrQuality(c.dwMinQuality), 5);
    *min_qp = VencVbrQuality(c.dwMaxQuality);
    // Levels 8 and 8 both map to QP 10, so the minimum becomes 9. The maximum is at least 5 at
    // this point, so the subtraction cannot wrap below zero.
    if (*min_qp >= *max_qp)
        *min_qp = *max_qp - 1;
}

// A null word also takes the default, since the lookup returns null for it. The reference leads
// into a constant table and does not expire.
const VencQualityRow &h264_quality(const char *word)
{
    const VencQualityRow *row = VencQualityLookup(word);
    return row != nullptr ? *row : kH264Quality[2]; // an unknown word encodes as "Standard"
}

// Fills only the attribute block that matches the payload type; a type other than H.264 or MJPEG
// is treated as JPEG. The maximum picture size is set equal to the actual one. Rate control stays
// zeroed, and for video the caller must fill it in before creating the channel.
VENC_CHN_ATTR_S channel_attributes(uint32_t payload, uint32_t width, uint32_t height)
{
    VENC_CHN_ATTR_S attr{};
    attr.stVeAttr.enType = payload;
    if (payload == PT_H264) {
        VENC_ATTR_H264_S &h = attr.stVeAttr.stAttrH264e;
        h.u32MaxPicWidth = h.u32PicWidth = width;
        h.u32MaxPicHeight = h.u32PicHeight = height;
        h.u32BufSize = width * height * 2;
        h.u32Profile = 1;
        h.bByFrame = HI_TRUE;
        h.bMainStream = HI_TRUE;
    } else if (payload == PT_MJPEG) {
        VENC_ATTR_MJPEG_S &m = attr.stVeAttr.stAttrMjpeg;
        m.u32MaxPicWidth = m.u32PicWidth = width;
        m.u32MaxPicHeight = m.u32PicHeight = height;
        m.u32BufSize = width * height * 2;
        m.bByFrame = HI_TRUE;
        m.bMainStream = HI_TRUE;
    } else {
        VENC_ATTR_JPEG_S &j = attr.stVeAttr.stAttrJpeg;
        j.u32MaxPicWidth = j.u32PicWidth = width;
        j.u32MaxPicHeight = j.u32PicHeight = height;
        j.u32BufSize = width * height * 2;
        j.bByFrame = HI_TRUE;
    }
    return attr;
}

// Undoes a channel start that failed part way: what exists is taken down in reverse.
void undo_start(int group, int channel, bool channel_created, bool registered, bool budget_row)
{
    if (registered)
        HI_MPI_VENC_UnRegisterChn(channel);
    if (channel_created)
        HI_MPI_VENC_DestroyChn(channel);
    if (budget_row)
        s_VencFPSRelease(channel);
    HI_MPI_VENC_DestroyGroup(group);
}

} // namespace

// Gives null for an index outside the tables, which callers must check before reading the row.
const VencChannelRow *VencChannelLookup(int index, VencChannelKind kind)
{
    if (index < 0 || index >= kVencIndexCount)
        return nullptr;
    return kind == VencChannelKind::Video ? &kVideoRows[index] : &kSnapshotRows[index];
}

const VencQualityRow *VencQualityLookup(const char *word) { return lookup(kH264Quality, word); }

const VencQualityRow *JpegQualityLookup(const char *word) { return lookup(kJpegQuality, word); }

// Returned by value, so the caller needs no null check. A word that is not in the table gets
// 49/41, slightly narrower than the 50/40 of "Standard".
VencQualityRow JpegQualityOrDefault(const char *word)
{
    const VencQualityRow *row = JpegQualityLookup(word);
    return row != nullptr ? *row : kJpegUnknownQuality;
}

// For checking a word before use: JpegQualityOrDefault would hide an unknown word behind its
// fallback.
bool JpegQualityKnown(const char *word) { return word != nullptr && word[0] != '\0' && JpegQualityLookup(word); }

// Maps quality level 0..10 onto QP 51..0, so a higher level means a lower QP. Level 3 gives 51 * 7
// / 10 = 35 after integer division. The check for levels above 10 also keeps the unsigned
// subtraction from wrapping.
uint32_t VencVbrQuality(uint32_t level)
{
    if (level > 10)
        return 0;
    return 51 * (10 - level) / 10;
}

// SAMPLE_COMM_VENC_Start makes the same choice of 30 or 25 from its argument; the two must agree,
// or a channel would be set up for a different input rate than the one reported here.
uint32_t venc_input_frame_rate() { return IspFrameRate30.load() ? 30 : 25; }

// Applied before the budget is consulted, so a channel is not charged for frames the input cannot
// deliver. 30 fps asked at an input of 25 gives 25.
uint32_t venc_cap_frame_rate(uint32_t fps, uint32_t vi_rate)
{
    if (fps <= vi_rate)
        return fps;
    VLOG(kLogAlways, "frame rate %u above the input rate: using %u\n", fps, vi_rate);
    return vi_rate;
}

// Reads the channel's attributes, replaces only the target frame rate and writes them back, so GOP
// and bit rate stay as they were. Bad arguments and attribute failures give -1 to -5; a failing
// stream count gives the SDK's own code. venc_FPSAdj and s_VencFPSRelease call this with the
// budget mutex held, so it must not lock that mutex itself.
int s_UpdateVencFPS(int nVencChn, int fps)
{
    if (nVencChn < 0 || nVencChn >= kVencIndexCount) {
        VLOG(kLogAlways, "%s %d: invalid venc channel(%d)\n", __func__, __LINE__, nVencChn);
        return -1;
    }
    if (fps <= 0) {
        VLOG(kLogAlways, "%s %d: invalid fps(%d)\n", __func__, __LINE__, fps);
        return -2;
    }
    VENC_CHN_ATTR_S attr{};
    if (HI_S32 e = HI_MPI_VENC_GetChnAttr(nVencChn, &attr); e != HI_SUCCESS) {
        VLOG(kLogAlways, "%s %d: get chn attr failed.(0x%x)\n", __func__, __LINE__, static_cast<unsigned>(e));
        return -3;
    }
    VLOG(1, "%s %d: venc chn(%d), fps(%d), enRcMode=%s \n", __func__, __LINE__, nVencChn, fps,
         rc_mode_name(attr.stRcAttr.enRcMode));
    // Each mode keeps its target rate in its own attribute block, so the mode read back decides
    // which field is valid to write. Modes not listed, fixed QP among them, are refused before
    // anything is changed.
    switch (attr.stRcAttr.enRcMode) {
    case VENC_RC_MODE_H264VBR:
        attr.stRcAttr.stAttrH264Vbr.fr32TargetFrmRate = static_cast<uint32_t>(fps);
        break;
    case VENC_RC_MODE_H264CBRv2:
        attr.stRcAttr.stAttrH264Cbr.fr32TargetFrmRate = static_cast<uint32_t>(fps);
        break;
    case VENC_RC_MODE_MJPEGVBR:
        attr.stRcAttr.stAttrMjpegeVbr.fr32TargetFrmRate = static_cast<uint32_t>(fps);
        break;
    default:
        VLOG(kLogAlways, "%s %d: invalid enRcMode\n", __func__, __LINE__);
        return -4;
    }
    if (HI_S32 e = HI_MPI_VENC_SetChnAttr(nVencChn, &attr); e != HI_SUCCESS) {
        VLOG(kLogAlways, "%s %d: HI_MPI_VENC_SetChnAttr fail(0x%x)\n", __func__, __LINE__, static_cast<unsigned>(e));
        return -5;
    }
    // Room for about one second of frames, but at least 5 so that a channel lowered to 1 fps can
    // still queue a few.
    if (HI_S32 e = HI_MPI_VENC_SetMaxStreamCnt(nVencChn, static_cast<uint32_t>(std::max(fps, 5))); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_SetMaxStreamCnt [%d] faild with %#x!\n", nVencChn, static_cast<unsigned>(e));
        return e;
    }
    return 0;
}

// Admits a channel at the rate in *fps and writes back the rate granted. If the need fits into
// what is left, nothing else changes; otherwise channels 1 and 2 are both recomputed, which can
// also slow down one that is already running. Returns 0 once admitted, even at a reduced rate, and
// -1 to -3 for arguments it rejects.
int venc_FPSAdj(int nVencChn, uint32_t *fps, uint32_t nWidth, uint32_t nHeight)
{
    if (nVencChn < 0 || nVencChn >= kVencIndexCount) {
        VLOG(kLogAlways, "%s %d: invalid channel number(%d)\n", __func__, __LINE__, nVencChn);
        return -1;
    }
    if (fps == nullptr || *fps == 0) {
        VLOG(kLogAlways, "%s %d: invalid framerate(%u)\n", __func__, __LINE__, fps ? *fps : 0);
        return -2;
    }
    if (nWidth == 0 || nHeight == 0) {
        VLOG(kLogAlways, "%s %d: invalid resolution(%u, %u)\n", __func__, __LINE__, nWidth, nHeight);
        return -3;
    }
    FpsBudget &b = budget();
    std::lock_guard lock(b.mutex);
    VencFpsRow &row = b.rows[nVencChn];
    if (row.fps == *fps) {
        // Already admitted at this rate: hand back what was granted then.
        if (row.fps_new != 0)
            *fps = row.fps_new;
        return 0;
    }
    // The asked rate is stored before any lowering; later recalculations start from it.
    row.fps = row.fps_new = *fps;
    row.nWidth = nWidth;
    row.nHeight = nHeight;
    row.need = pixel_rate(*fps, row);
    VLOG(1, "%s %d: nRest=%llu, nVencChn=%d, fps=%u, nWidth=%u, nHeight=%u, need=%llu\n", __func__, __LINE__,
         static_cast<unsigned long long>(b.nRest), nVencChn, *fps, nWidth, nHeight,
         static_cast<unsigned long long>(row.need));
    // Enough is left, so the channel gets its full rate and the other channels are not touched.
    if (b.nRest >= row.need) {
        b.nRest -= row.need;
        return 0;
    }
    // The shares are worked out afresh from the full capacity less channel 0, not from the current
    // nRest, which already has earlier grants taken off. If channel 0 is the one asking, its new
    // need is already in its row.
    b.nRest = minus_floor(kVencPixelRate, b.rows[0].need);
    uint64_t total = full_needs(b);
    // Say 30M is left after channel 0 and channels 1 and 2 ask 25 fps each, needing 20M and 40M.
    // Both get 30M * 25 / 60M = 12 fps, their needs drop to 9.6M and 19.2M, and 1.2M remains. The
    // cut is the same ratio for both, whatever their resolution.
    for (int c = 1; c < kVencIndexCount; ++c) {
        const VencFpsRow &r = b.rows[c];
        // A channel that is not running has need 0 and gets no share. The test on total keeps
        // lower() from dividing by zero.
        if (r.need == 0 || r.nWidth == 0 || r.nHeight == 0 || total == 0)
            continue;
        lower(b, c, total);
        if (c == nVencChn)
            *fps = r.fps_new;
    }
    // Channel 0 keeps the rate it asked for, so only its stream count is set here. A failure is
    // logged and does not change the result.
    if (nVencChn == 0) {
        uint32_t streams = std::max<uint32_t>(b.rows[0].fps_new, 5);
        if (HI_S32 e = HI_MPI_VENC_SetMaxStreamCnt(0, streams); e != HI_SUCCESS)
            VLOG(1, "HI_MPI_VENC_SetMaxStreamCnt [%d] faild with %#x!\n", 0, static_cast<unsigned>(e));
    }
    // Runs after both shares are fixed, for the reason given at lower().
    for (int c = 1; c < kVencIndexCount; ++c) {
        if (b.rows[c].need == 0)
            continue;
        b.nRest = minus_floor(b.nRest, b.rows[c].need);
        // The asking channel is left to its caller, which gets the rate through *fps: in
        // SAMPLE_COMM_VENC_Start that channel has not been created yet. The other one is running
        // and must be told its new rate now.
        if (c != nVencChn)
            s_UpdateVencFPS(c, static_cast<int>(b.rows[c].fps_new));
    }
    return 0;
}

// Gives back a channel's share and lets lowered channels rise towards the rate they asked for.
// Continuing the example in venc_FPSAdj, when channel 2 leaves, channel 1 gets min(25, 30M * 25 /
// 20M) = 25 fps again and 10M remains.
int s_VencFPSRelease(int nVencChn)
{
    if (nVencChn < 0 || nVencChn >= kVencIndexCount) {
        VLOG(kLogAlways, "%s %d: invalid channel number(%d)\n", __func__, __LINE__, nVencChn);
        return -1;
    }
    FpsBudget &b = budget();
    std::lock_guard lock(b.mutex);
    // Cleared before the totals are taken, so the departing channel counts as 0 in them.
    b.rows[nVencChn] = VencFpsRow{};
    b.nRest = minus_floor(kVencPixelRate, b.rows[0].need);
    uint64_t total = full_needs(b);
    for (int c = 1; c < kVencIndexCount; ++c) {
        const VencFpsRow &r = b.rows[c];
        // A channel already at its asked rate is skipped; full_needs has just set its need to the
        // full value, so its row is right as it stands.
        if (r.need == 0 || r.nWidth == 0 || r.nHeight == 0 || total == 0 || c == nVencChn || r.fps_new == r.fps)
            continue;
        lower(b, c, total);
    }
    for (int c = 1; c < kVencIndexCount; ++c) {
        if (b.rows[c].need == 0)
            continue;
        b.nRest = minus_floor(b.nRest, b.rows[c].need);
        // Sent to each channel that still has a need, including one whose rate did not change.
        s_UpdateVencFPS(c, static_cast<int>(b.rows[c].fps_new));
    }
    return 0;
}

// Returns a copy taken under the lock, so the rest and the rows belong together; it can be out of
// date as soon as the lock is released.
VencFpsBudgetView venc_fps_budget_view()
{
    FpsBudget &b = budget();
    std::lock_guard lock(b.mutex);
    VencFpsBudgetView view{};
    view.nRest = b.nRest;
    std::copy(std::begin(b.rows), std::end(b.rows), view.rows);
    return view;
}

// Resets the bookkeeping only. No encoder call is made, so channels that are running keep their
// rates but are no longer counted.
void venc_fps_budget_reset()
{
    FpsBudget &b = budget();
    std::lock_guard lock(b.mutex);
    b.nRest = kVencPixelRate;
    std::fill(std::begin(b.rows), std::end(b.rows), VencFpsRow{});
}

// Turns the settings into rate control for a new channel. bMode 0 is VBR with QP bounds from the
// quality word, 1 is CBR, 2 is fixed QP and 3 is VBR with bounds from the quality levels. Any
// other mode returns false with *rc zeroed.
bool venc_h264_start_rc(const EncoderContext &c, uint32_t fps, uint32_t vi_rate, VENC_RC_ATTR_S *rc)
{
    float period = c.dwIFramePeriod == 0.0f ? 1.0f : c.dwIFramePeriod;
    uint32_t gop = gop_of(fps, period);
    *rc = VENC_RC_ATTR_S{};
    switch (c.bMode) {
    case 0: {
        const VencQualityRow &q = h264_quality(c.qstr);
        // Without a limit the ceiling is 8192 kbit/s. Otherwise bits become kilobits, and the
        // floor of 1 keeps a small value such as 500 from turning into 0.
        uint32_t max_kbps = c.dwMaxBitRate == 0 ? 8192 : std::max<uint32_t>(c.dwMaxBitRate / 1000, 1);
        rc->enRcMode = VENC_RC_MODE_H264VBR;
        rc->stAttrH264Vbr = {gop, 1, vi_rate, fps, max_kbps, q.max, q.min};
        VLOG(1, "[H264] VBR - GOP(%u), ViRrmRate(%u), TargetFrmRate(%u), Quality(%s), QMax(%u), QMin(%u), MaxBitRate(%u)\n",
             gop, vi_rate, fps, c.qstr, q.max, q.min, max_kbps);
        return true;
    }
    case 1: {
        // 1500 bit/s divides down to 1 and is raised to 2, the least the encoder accepts.
        uint32_t kbps = std::max(c.dwBitRate / 1000, kMinCbrKbps);
        rc->enRcMode = VENC_RC_MODE_H264CBRv2;
        rc->stAttrH264Cbr = {gop, 1, vi_rate, fps, kbps, 1};
        VLOG(1, "[H264] CBR - GOP(%u) ViFrmRate(%u), TargetFrmRate(%u), Bitrate(%u)\n", gop, vi_rate, fps, kbps);
        return true;
    }
    case 2:
        rc->enRcMode = VENC_RC_MODE_H264FIXQP;
        rc->stAttrH264FixQp = {gop, vi_rate, fps, 20, 23};
        VLOG(1, "[H264] FIXQP - GOP(%u), ViFrmRate(%u), TargetFrmRate(%u), IQp(%u), PQp(%u)\n", gop, vi_rate, fps, 20u,
             23u);
        return true;
    case 3: {
        uint32_t max_qp = 0, min_qp = 0;
        manual_qp(c, &max_qp, &min_qp);
        uint32_t max_kbps = std::max<uint32_t>(c.dwMaxBitRate / 1000, 1);
        rc->enRcMode = VENC_RC_MODE_H264VBR;
        rc->stAttrH264Vbr = {gop, 1, vi_rate, fps, max_kbps, max_qp, min_qp};
        VLOG(1, "[H264] Quality : Manual, QMax(%u) QMin(%u) MaxBitRate(%u) GOP(%u)\n", max_qp, min_qp, max_kbps, gop);
        return true;
    }
    default:
        return false;
    }
}

// The counterpart of venc_h264_start_rc for a channel that already runs. Fixed QP is not accepted
// here, and *rc is written only for the modes that are, so after false it still holds what the
// caller put in.
bool venc_h264_live_rc(const EncoderContext &s, uint32_t target, uint32_t vi_rate, VENC_RC_ATTR_S *rc)
{
    uint32_t gop = gop_of(target, s.dwIFramePeriod);
    switch (s.bMode) {
    case 0: {
        const VencQualityRow &q = h264_quality(s.qstr);
        uint32_t max_kbps = s.dwMaxBitRate == 0 ? 8192 : std::max<uint32_t>(s.dwMaxBitRate / 1024, 1);
        rc->enRcMode = VENC_RC_MODE_H264VBR;
        rc->stAttrH264Vbr = {gop, 1, vi_rate, target, max_kbps, q.max, q.min};
        return true;
    }
    case 1: {
        // Live changes leave 15 kbit/s of head room below the asked rate.
        int64_t kbps = static_cast<int64_t>(s.dwBitRate / 1000) - 15;
        rc->enRcMode = VENC_RC_MODE_H264CBRv2;
        // 1,000,000 bit/s gives 985; 10,000 gives 10 - 15 = -5, which is raised to 2. The
        // subtraction is done in signed 64 bits because in unsigned arithmetic that -5 would
        // become an enormous rate.
        rc->stAttrH264Cbr = {gop, 1, vi_rate, target, static_cast<uint32_t>(std::max<int64_t>(kbps, kMinCbrKbps)), 0};
        return true;
    }
    case 3: {
        uint32_t max_qp = 0, min_qp = 0;
        manual_qp(s, &max_qp, &min_qp);
        rc->enRcMode = VENC_RC_MODE_H264VBR;
        rc->stAttrH264Vbr = {gop, 1, vi_rate, target, std::max<uint32_t>(s.dwMaxBitRate / 1000, 1), max_qp, min_qp};
        return true;
    }
    default:
        return false;
    }
}

// A missing word means "Standard" with 50/40, while a word that is present but unknown gets the
// separate 49/41 bounds.
VENC_ATTR_MJPEG_VBR_S venc_mjpeg_rc(const char *qstr, uint32_t fps, uint32_t vi_rate)
{
    const VencQualityRow q = JpegQualityOrDefault(qstr == nullptr || qstr[0] == '\0' ? "Standard" : qstr);
    return VENC_ATTR_MJPEG_VBR_S{1, vi_rate, fps, q.max_bitrate, q.max, q.min};
}

// Brings up group and channel to the point where pictures can be received; binding to VPSS is left
// to the caller. Each failure after the group exists goes through undo_start with flags for
// exactly the steps done so far, so a failed call must not be followed by VencStopChannel. Returns
// 0, -1 or the SDK's error code.
int SAMPLE_COMM_VENC_Start(EncoderContext *context, int payload, int isp_frame_rate_30)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    if (payload != PT_H264 && payload != PT_MJPEG)
        return HI_ERR_VENC_NOT_SUPPORT;
    const int group = enc->VencGrp, channel = enc->VencChn;
    // The group comes first: when it is in use by another encoder nothing of that
    // encoder's (its budget row included) is touched.
    if (HI_S32 e = HI_MPI_VENC_CreateGroup(group); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_CreateGroup[%d] failed with %#x!\n", group, static_cast<unsigned>(e));
        return -1;
    }
    const uint32_t vi_rate = isp_frame_rate_30 ? 30 : 25;
    uint32_t fps = venc_cap_frame_rate(context->dwFrameRate, vi_rate);
    // May lower fps, and may slow down other running channels. From here on fps is the granted
    // rate, and GOP, target rate and stream count all derive from it. Each later failure must
    // therefore release the budget row.
    venc_FPSAdj(channel, &fps, context->width, context->height);
    VLOG(0, "framerate:%u->%u\n", context->dwFrameRate, fps);
    VLOG(0, "dwFrameRate=%u, dwVIFrameRate=%u\n", fps, vi_rate);

    VENC_CHN_ATTR_S attr = channel_attributes(static_cast<uint32_t>(payload), context->width, context->height);
    if (payload == PT_H264) {
        // Written back into the context, so later readers of the settings see the period actually
        // in use.
        if (context->dwIFramePeriod == 0.0f)
            context->dwIFramePeriod = 1.0f;
        if (!venc_h264_start_rc(*context, fps, vi_rate, &attr.stRcAttr)) {
            VLOG(kLogAlways, "[H264] Invalid RC mode %d\n", context->bMode);
            // Only the group and the budget row exist so far.
            undo_start(group, channel, false, false, true);
            return -1;
        }
    } else {
        attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGVBR;
        attr.stRcAttr.stAttrMjpegeVbr = venc_mjpeg_rc(context->qstr, fps, vi_rate);
    }
    if (HI_S32 e = HI_MPI_VENC_CreateChn(channel, &attr); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", channel, static_cast<unsigned>(e));
        undo_start(group, channel, false, false, true);
        return e;
    }
    if (HI_S32 e = HI_MPI_VENC_SetMaxStreamCnt(channel, std::max<uint32_t>(fps, 5)); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_SetMaxStreamCnt [%d] faild with %#x!\n", channel, static_cast<unsigned>(e));
        undo_start(group, channel, true, false, true);
        return e;
    }
    if (payload == PT_H264) {
        // The parameters are read first and written back whole, so values not set below keep what
        // the encoder reported. A failure is only logged: the channel works with its existing
        // parameters, and the start goes on.
        VENC_RC_PARAM_S param{};
        HI_S32 e = HI_MPI_VENC_GetRcPara(channel, &param);
        if (e == HI_SUCCESS) {
            if (context->bMode == 1) {
                // I/P size ratio 1..2 and QP ceilings of 50 keep key frames from
                // swallowing a constant bit rate.
                param.stParamH264Cbr.u32MinIprop = 1;
                param.stParamH264Cbr.u32MaxIprop = 2;
                param.stParamH264Cbr.u32MaxQp = 50;
                param.stParamH264Cbr.u32MaxStartQp = 50;
            } else if (context->bMode == 0 || context->bMode == 3) {
                const VENC_PARAM_H264_VBR_S &v = param.stParamH264VBR;
                VLOG(1, "VBR: s32DeltaQP=%d, s32ChangePos=%d, enSuperFrmMode=%u, u32SuperIFrmBitsThr=%u, "
                        "u32SuperPFrmBitsThr=%u\n",
                     v.s32DeltaQP, v.s32ChangePos, v.enSuperFrmMode, v.u32SuperIFrmBitsThr, v.u32SuperPFrmBitsThr);
            }
            e = HI_MPI_VENC_SetRcPara(channel, &param);
        }
        if (e != HI_SUCCESS)
            VLOG(kLogAlways, "HI_MPI_VENC_SetRcPara faild with %#x at ch%d!\n", static_cast<unsigned>(e), channel);
    }
    if (HI_S32 e = HI_MPI_VENC_RegisterChn(group, channel); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_RegisterChn faild with %#x!\n", static_cast<unsigned>(e));
        undo_start(group, channel, true, false, true);
        return -1;
    }
    // Comes last, once the channel is configured and attached to its group. On failure all earlier
    // steps are undone.
    if (HI_S32 e = HI_MPI_VENC_StartRecvPic(channel); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_StartRecvPic faild with%#x!\n", static_cast<unsigned>(e));
        undo_start(group, channel, true, true, true);
        return -1;
    }
    return 0;
}

// Reverses SAMPLE_COMM_VENC_Start; callers unbind VPSS first. It returns at the first failing
// step, so the later ones are not carried out and what they would remove still exists.
int VencStopChannel(int VencGrp, int VencChn)
{
    if (HI_S32 e = HI_MPI_VENC_StopRecvPic(VencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", VencChn, static_cast<unsigned>(e));
        return -1;
    }
    if (HI_S32 e = HI_MPI_VENC_UnRegisterChn(VencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_UnRegisterChn vechn[%d] failed with %#x!\n", VencChn, static_cast<unsigned>(e));
        return -1;
    }
    if (HI_S32 e = HI_MPI_VENC_DestroyChn(VencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", VencChn, static_cast<unsigned>(e));
        return -1;
    }
    // Done once the channel is gone, so its share can be handed to the others, and before the
    // group is destroyed, so a failure there does not keep the share locked up.
    s_VencFPSRelease(VencChn);
    if (HI_S32 e = HI_MPI_VENC_DestroyGroup(VencGrp); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_DestroyGroup group[%d] failed with %#x!\n", VencGrp, static_cast<unsigned>(e));
        return -1;
    }
    return 0;
}

// Connects a VPSS output to the encoder group, not to the encoder channel; the destination channel
// number is 0. Unbinding has to name the same pair.
int SAMPLE_COMM_VENC_BindVpss(int VencGrp, int VpssGrp, int VpssChn)
{
    MPP_CHN_S src{HI_ID_VPSS, VpssGrp, VpssChn}, dst{HI_ID_GROUP, VencGrp, 0};
    if (HI_S32 e = HI_MPI_SYS_Bind(&src, &dst); e != HI_SUCCESS) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(e));
        return -1;
    }
    return 0;
}

int SAMPLE_COMM_VENC_UnBindVpss(int VencGrp, int VpssGrp, int VpssChn)
{
    MPP_CHN_S src{HI_ID_VPSS, VpssGrp, VpssChn}, dst{HI_ID_GROUP, VencGrp, 0};
    if (HI_S32 e = HI_MPI_SYS_UnBind(&src, &dst); e != HI_SUCCESS) {
        VLOG(kLogAlways, "failed with %#x!\n", static_cast<unsigned>(e));
        return -1;
    }
    return 0;
}

// Builds a JPEG channel from the Snap fields of the encoder, which must be filled in beforehand.
// It takes no share of the frame rate budget and does not start receiving pictures; on success the
// channel is only created, registered and bound.
int VencStartSnapChannel(EncoderContext *context)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    const int group = enc->SnapVencGrp, channel = enc->SnapVencChn;
    if (HI_S32 e = HI_MPI_VENC_CreateGroup(group); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_CreateGroup[%d] failed with %#x!\n", group, static_cast<unsigned>(e));
        return -1;
    }
    VENC_CHN_ATTR_S attr = channel_attributes(PT_JPEG, context->width, context->height);
    if (HI_S32 e = HI_MPI_VENC_CreateChn(channel, &attr); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", channel, static_cast<unsigned>(e));
        undo_start(group, channel, false, false, false);
        return e;
    }
    // One picture at a time is enough for a snapshot, so the queue is held to a single stream.
    if (HI_S32 e = HI_MPI_VENC_SetMaxStreamCnt(channel, 1); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_SetMaxStreamCnt [%d] faild with %#x!\n", channel, static_cast<unsigned>(e));
        undo_start(group, channel, true, false, false);
        return e;
    }
    if (HI_S32 e = HI_MPI_VENC_RegisterChn(group, channel); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_RegisterChn faild with %#x!\n", static_cast<unsigned>(e));
        undo_start(group, channel, true, false, false);
        return -1;
    }
    // Binding is the last step, so undo_start needs no unbind: when this fails there is no binding
    // to remove.
    if (SAMPLE_COMM_VENC_BindVpss(group, enc->SnapVpssGrp, enc->SnapVpssChn) != 0) {
        VLOG(kLogAlways, "SAMPLE_COMM_VENC_BindVpss failed!\n");
        undo_start(group, channel, true, true, false);
        return -1;
    }
    return 0;
}

// Unbinds first, so that no more pictures are routed to the group while its channel is taken
// apart. Like VencStopChannel it stops at the first failure and leaves the remaining steps undone.
int VencStopSnapChannel(EncoderContext *context)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr)
        return -1;
    if (SAMPLE_COMM_VENC_UnBindVpss(enc->SnapVencGrp, enc->SnapVpssGrp, enc->SnapVpssChn) != 0) {
        VLOG(kLogAlways, "SAMPLE_COMM_VENC_UnBindVpss failed!\n");
        return -1;
    }
    if (HI_S32 e = HI_MPI_VENC_UnRegisterChn(enc->SnapVencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_UnRegisterChn failed with %#x!\n", static_cast<unsigned>(e));
        return -1;
    }
    if (HI_S32 e = HI_MPI_VENC_DestroyChn(enc->SnapVencChn); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", enc->SnapVencChn,
             static_cast<unsigned>(e));
        return -1;
    }
    if (HI_S32 e = HI_MPI_VENC_DestroyGroup(enc->SnapVencGrp); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_DestroyGroup group[%d] failed with %#x!\n", enc->SnapVencGrp,
             static_cast<unsigned>(e));
        return -1;
    }
    return 0;
}

// Returns 1 when the descriptor is ready, 0 when three waits in a row were interrupted by signals,
// and -1 on timeout or error. The 0 lets the caller tell a harmless interruption from a stalled
// encoder.
int venc_wait_stream(int fd, const char *who)
{
    using std::chrono::steady_clock;
    // One deadline for all attempts, so interruptions cannot stretch the wait past two seconds.
    // The steady clock keeps changes of the system time out of it.
    const auto deadline = steady_clock::now() + std::chrono::seconds(2);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        // The remaining time is cut off at 0 because poll takes a negative timeout as a wait
        // without end.
        int n = poll(&readable, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n > 0)
            return 1;
        if (n == 0) {
            VLOG(kLogAlways, "%s: get venc stream time out, exit thread(%d)\n", who, fd);
            return -1;
        }
        if (errno != EINTR) {
            VLOG(kLogAlways, "%s: select failed.(%s)\n", who, std::strerror(errno));
            return -1;
        }
        VLOG(0, "%s: select interrupt, retry(%d)\n", who, attempt + 1);
    }
    return 0;
}

// Frees the array allocated by venc_fetch_stream, not the encoded data its entries point to.
// Freeing null is harmless, so an object that was never filled can be destroyed too.
VencFetchedStream::~VencFetchedStream() { std::free(packs); }

uint64_t VencFetchedStream::bytes() const
{
    uint64_t total = 0;
    // A pack can come in two pieces, because its data may wrap round the end of the stream buffer.
    // The cast makes the sum 64 bits wide, so large lengths cannot overflow.
    for (uint32_t i = 0; i < stream.u32PackCount; ++i)
        total += static_cast<uint64_t>(packs[i].u32Len[0]) + packs[i].u32Len[1];
    return total;
}

// Joins the pieces into one contiguous frame, in pack order and first part before second. out must
// have room for bytes() bytes; there is no check here.
void VencFetchedStream::copy_to(uint8_t *out) const
{
    for (uint32_t i = 0; i < stream.u32PackCount; ++i) {
        for (int part = 0; part < 2; ++part) {
            // An empty second part is common and its address need not be valid; memcpy requires
            // valid pointers even for a length of 0.
            if (packs[i].u32Len[part] == 0)
                continue;
            std::memcpy(out, packs[i].pu8Addr[part], packs[i].u32Len[part]);
            out += packs[i].u32Len[part];
        }
    }
}

// Returns 1 with a frame in *fetched, 0 when the wait was only interrupted and can be repeated,
// and -1 on failure.
int venc_next_frame(const VencEncoder *enc, VencFetchedStream *fetched, const char *who)
{
    if (enc == nullptr || enc->VencFd < 0) {
        VLOG(kLogAlways, "VencFd error %d!\n", enc ? enc->VencFd : -1);
        return -1;
    }
    const timeval now = videod_clock_now();
    // The overlay is refreshed with the current time once per call, before the wait, so it is also
    // redrawn when no frame arrives.
    ZOSD_DrawPicture(enc->VencGrp, &now);
    int ready = venc_wait_stream(enc->VencFd, who);
    if (ready <= 0)
        return ready;
    return venc_fetch_stream(enc->VencChn, fetched, who) == 0 ? 1 : -1;
}

// Gives -1 until the encoder is marked as started, even if a descriptor is already stored.
int venc_frame_fd(const EncoderContext *context)
{
    const VencEncoder *enc = venc_encoder(context);
    return enc != nullptr && enc->started == 1 ? enc->VencFd : -1;
}

// Can be called repeatedly: the pointer is cleared after the free, so a second call does nothing.
void venc_free_frame(EncoderContext *context)
{
    if (context != nullptr && context->frame != nullptr) {
        std::free(context->frame);
        context->frame = nullptr;
        context->frame_size = 0;
    }
}

// Drops the context's previous frame, then returns a new buffer without storing it: the caller
// owns it and has to set frame and frame_size itself. Null means an empty stream, a size beyond 32
// bits or no memory; the old frame is gone in those cases as well.
uint8_t *venc_copy_frame(EncoderContext *context, const VencFetchedStream &fetched)
{
    venc_free_frame(context);
    const uint64_t total = fetched.bytes();
    auto *frame = total > 0 && total <= UINT32_MAX ? static_cast<uint8_t *>(std::malloc(total)) : nullptr;
    if (frame != nullptr)
        fetched.copy_to(frame);
    return frame;
}

// Asks how many packs are waiting, allocates that many entries and lets the encoder fill them in.
// *fetched must not hold an array yet, because packs is overwritten; its destructor frees the new
// one.
int venc_fetch_stream(int channel, VencFetchedStream *fetched, const char *who)
{
    VENC_CHN_STAT_S stat{};
    if (HI_S32 e = HI_MPI_VENC_Query(channel, &stat); e != HI_SUCCESS) {
        VLOG(kLogAlways, "%s: HI_MPI_VENC_Query chn[%d] failed with %#x!\n", who, channel, static_cast<unsigned>(e));
        return -1;
    }
    if (stat.u32CurPacks == 0) {
        VLOG(kLogAlways, "%s: chn[%d] has no frame to fetch\n", who, channel);
        return -1;
    }
    fetched->packs = static_cast<VENC_PACK_S *>(std::calloc(stat.u32CurPacks, sizeof(VENC_PACK_S)));
    if (fetched->packs == nullptr) {
        VLOG(kLogAlways, "malloc stream pack failed!\n");
        return -1;
    }
    fetched->stream.pstPack = fetched->packs;
    fetched->stream.u32PackCount = stat.u32CurPacks;
    if (HI_S32 e = HI_MPI_VENC_GetStream(channel, &fetched->stream, HI_TRUE); e != HI_SUCCESS) {
        VLOG(kLogAlways, "HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(e));
        // With the count back at 0, bytes() and copy_to() do not read entries that were never
        // filled. The array itself is left to the destructor.
        fetched->stream.u32PackCount = 0;
        return -1;
    }
    return 0;
}

// Performs the whole start of a video encoder: pick the channel numbers, start the channel, bind
// VPSS, get the descriptor, open the overlay. A failure at any checked step takes down what was
// set up before it and returns -1.
int venc_start_video_channel(EncoderContext *context, int payload, const char *who)
{
    VencEncoder *enc = venc_encoder(context);
    if (enc == nullptr) {
        VLOG(kLogAlways, "[%s] Allocate Encoder fail\n", who);
        return -1;
    }
    const VencChannelRow *row = VencChannelLookup(enc->index, VencChannelKind::Video);
    if (row == nullptr) {
        VLOG(kLogAlways, "[%s] no encoder channel for index %d\n", who, enc->index);
        return -1;
    }
    // Stored in the encoder because venc_next_frame and the teardown calls take their numbers from
    // there.
    enc->VpssGrp = row->VpssGrp;
    enc->VpssChn = row->VpssChn;
    enc->VencGrp = row->VencGrp;
    enc->VencChn = row->VencChn;
    VLOG(1, "Video VencGrp = %d\nVideo VencChn = %d\nVideo VpssGrp = %d\nVideo VpssChn = %d\n", enc->VencGrp,
         enc->VencChn, enc->VpssGrp, enc->VpssChn);
    // A failed start has already undone what it created.
    if (SAMPLE_COMM_VENC_Start(context, payload, IspFrameRate30.load()) != 0) {
        VLOG(kLogAlways, "SAMPLE_COMM_VENC_Start failed!\n");
        return -1;
    }
    // Bound only after the channel is receiving, so the first picture delivered finds it ready.
    if (SAMPLE_COMM_VENC_BindVpss(enc->VencGrp, enc->VpssGrp, enc->VpssChn) != 0) {
        SAMPLE_COMM_VENC_UnBindVpss(enc->VencGrp, enc->VpssGrp, enc->VpssChn);
        VencStopChannel(enc->VencGrp, enc->VencChn);
        VLOG(kLogAlways, "SAMPLE_COMM_VENC_BindVpss failed!\n");
        return -1;
    }
    enc->VencFd = HI_MPI_VENC_GetFd(enc->VencChn);
    if (enc->VencFd < 0) {
        VLOG(kLogAlways, "video : HI_MPI_VENC_GetFd failed %d!\n", enc->VencFd);
        // Unbind before stopping, so VPSS is no longer feeding the group when it is destroyed.
        // VencFd stays negative, which makes venc_next_frame refuse this encoder.
        SAMPLE_COMM_VENC_UnBindVpss(enc->VencGrp, enc->VpssGrp, enc->VpssChn);
        VencStopChannel(enc->VencGrp, enc->VencChn);
        return -1;
    }
    // Opened last, so the failure paths above have no overlay to close.
    ZOSD_Open(enc->VencGrp, int(context->width), int(context->height));
    return 0;
}
