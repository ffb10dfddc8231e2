// Video detection analysis unit: each channel takes every Nth picture of its bound video
// input, scales the luma to the channel's size and queues the SAD map of its 16x16
// macroblocks against the previous analysed picture (the dynamic reference).
#include "internal.h"
#include "mpi_vda.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace mpp::internal;

// Measures motion between pictures and queues the results for the application. vda_receive takes a
// picture, skips those between intervals, scales the rest and has analyse compare the luma with
// the stored reference; the new luma then becomes the reference. Each result waits in its channel
// until HI_MPI_VDA_GetData moves it to the taken list, where it stays until
// HI_MPI_VDA_ReleaseData. An eventfd tells pollers that results wait. One lock guards the channel
// table and each channel has its own; shared pointers keep a channel alive while a call still uses
// it.
constexpr HI_S32 kInvalidChn = HI_DEF_ERR(HI_ID_VDA, EN_ERR_INVALID_CHNID);
constexpr HI_S32 kIllegal = HI_DEF_ERR(HI_ID_VDA, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kNullPtr = HI_DEF_ERR(HI_ID_VDA, EN_ERR_NULL_PTR);
constexpr HI_S32 kExist = HI_DEF_ERR(HI_ID_VDA, EN_ERR_EXIST);
constexpr HI_S32 kUnexist = HI_DEF_ERR(HI_ID_VDA, EN_ERR_UNEXIST);
constexpr HI_S32 kNotSupport = HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_SUPPORT);
constexpr HI_S32 kNotPerm = HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_PERM);
constexpr HI_S32 kNoMem = HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOMEM);
constexpr HI_S32 kBufEmpty = HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY);
constexpr HI_S32 kNotReady = HI_DEF_ERR(HI_ID_VDA, EN_ERR_SYS_NOTREADY);

constexpr int kMb = 16;
constexpr size_t kStrideAlign = 16; // map rows start on 16-byte boundaries, as the chip's do

// data.pAddr points into map, so the record must live, and map must not be resized, as long as the
// application may read the result.
struct Record {
    VDA_DATA_S data{};
    std::vector<uint8_t> map;
};

struct Channel {
    std::mutex mutex;
    VDA_CHN_ATTR_S attr{};
    bool receiving = false;
    uint32_t pictures = 0;           // pictures seen since the start of reception
    std::vector<uint8_t> reference;  // luma of the last analysed picture, empty: none yet
    std::deque<std::unique_ptr<Record>> waiting;
    std::vector<std::unique_ptr<Record>> taken; // handed out, not yet released
    int event_fd = -1;
    // Mirrors the eventfd counter, so that update_signal touches the descriptor only when the
    // state changes.
    bool signalled = false;

    // Runs when the last shared pointer goes, which can be later than HI_MPI_VDA_DestroyChn. The
    // number returned by HI_MPI_VDA_GetFd is invalid from then on.
    ~Channel() {
        if (event_fd >= 0) close(event_fd);
    }
};

struct VdaState {
    std::mutex mutex;
    std::array<std::shared_ptr<Channel>, VDA_MAX_CHN_NUM> channels;
};

VdaState &vda() {
    static VdaState state;
    return state;
}

// The caller must have checked the range of chn. Copying the shared pointer under the table lock
// keeps the channel valid after the lock is gone; an unused slot gives null.
std::shared_ptr<Channel> channel(VDA_CHN chn) {
    VdaState &s = vda();
    std::lock_guard lock(s.mutex);
    return s.channels[static_cast<size_t>(chn)];
}

// The descriptor is readable exactly while a record waits. Caller holds the channel lock.
void update_signal(Channel &ch) {
    const bool waiting = !ch.waiting.empty();
    // The counter is raised only once however many records wait, so a single read clears it. If
    // the write or read fails, the flag keeps its value and the next call tries again.
    if (waiting && !ch.signalled) {
        const uint64_t one = 1;
        if (write(ch.event_fd, &one, sizeof one) == sizeof one) ch.signalled = true;
    } else if (!waiting && ch.signalled) {
        uint64_t value = 0;
        if (read(ch.event_fd, &value, sizeof value) == sizeof value) ch.signalled = false;
    }
}

// Tells apart modes that exist but are not handled here (kNotSupport) from values out of range
// (kIllegal). The interval must be at least 1 because vda_receive divides by it.
HI_S32 check_attr(const VDA_CHN_ATTR_S &a) {
    if (a.enWorkMode != VDA_WORK_MODE_MD) return kNotSupport;
    const VDA_MD_ATTR_S &md = a.stMdAttr;
    if (md.enVdaAlg != VDA_ALG_BG && md.enVdaAlg != VDA_ALG_REF) return kIllegal;
    if (md.enMbSize != VDA_MB_16PIXEL || md.enRefMode != VDA_REF_MODE_DYNAMIC) return kNotSupport;
    if (md.enMbSadBits != VDA_MB_SAD_8BIT && md.enMbSadBits != VDA_MB_SAD_16BIT) return kIllegal;
    if (md.u32MdBufNum < 1 || md.u32MdBufNum > VDA_MAX_BUF_NUM || md.u32VdaIntvl < 1 || md.u32VdaIntvl > 255 ||
        md.u32BgUpSrcWgt > 255 || md.u32ObjNumMax < 1 || md.u32ObjNumMax > VDA_MAX_OBJ_NUM)
        return kIllegal;
    // At least one whole macroblock must fit each way. Sizes that are no multiple of 16 are
    // accepted.
    if (a.u32Width < kMb || a.u32Width > VDA_MAX_WIDTH || a.u32Height < kMb || a.u32Height > VDA_MAX_HEIGHT)
        return kIllegal;
    return HI_SUCCESS;
}

// The record of one analysis of `luma` (the channel's size) against the reference.
std::unique_ptr<Record> analyse(const VDA_CHN_ATTR_S &attr, const uint8_t *luma, const uint8_t *reference,
                                uint64_t pts) {
    auto r = std::make_unique<Record>();
    const bool wide = attr.stMdAttr.enMbSadBits == VDA_MB_SAD_16BIT;
    VDA_DATA_S &d = r->data;
    d.u32MbWidth = attr.u32Width / kMb;
    d.u32MbHeight = attr.u32Height / kMb;
    d.enMbSadBits = attr.stMdAttr.enMbSadBits;
    // Rounds the row up to 16 bytes. A width of 720 gives 45 macroblocks: 8-bit rows take 48
    // bytes, 16-bit rows need 90 and take 96.
    d.u32Stride = static_cast<HI_U32>((d.u32MbWidth * (wide ? 2u : 1u) + kStrideAlign - 1) / kStrideAlign * kStrideAlign);
    d.u64Pts = pts;
    // The zeros also fill the padding at the end of each row, which vda_sad_map does not write.
    r->map.assign(static_cast<size_t>(d.u32Stride) * d.u32MbHeight, 0);
    vda_sad_map(luma, reference, static_cast<int>(attr.u32Width), static_cast<int>(attr.u32Height), wide,
                r->map.data(), d.u32Stride);
    d.pAddr = r->map.data();
    return r;
}

} // namespace

namespace mpp::internal {

// Both luma planes must have rows of exactly width bytes, and map must hold stride bytes for each
// macroblock row.
void vda_sad_map(const uint8_t *current, const uint8_t *reference, int width, int height, bool sixteen_bits,
                 uint8_t *map, size_t stride) {
    // Incomplete macroblocks at the right and bottom are ignored: 1080 lines give 67 rows, and the
    // last 8 lines are not compared.
    const int columns = width / kMb, rows = height / kMb;
    // One running sum per macroblock column, so that the pictures are read line by line in memory
    // order.
    std::vector<uint32_t> sums(static_cast<size_t>(columns));
    for (int row = 0; row < rows; ++row) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int line = row * kMb; line < (row + 1) * kMb; ++line) {
            const uint8_t *c = current + static_cast<size_t>(line) * width;
            const uint8_t *r = reference + static_cast<size_t>(line) * width;
            for (int column = 0; column < columns; ++column) {
                uint32_t sum = 0;
                for (int x = column * kMb; x < (column + 1) * kMb; ++x) sum += static_cast<uint32_t>(std::abs(c[x] - r[x]));
                sums[static_cast<size_t>(column)] += sum;
            }
        }
        uint8_t *out = map + static_cast<size_t>(row) * stride;
        for (int column = 0; column < columns; ++column) {
            const uint32_t sum = sums[static_cast<size_t>(column)];
            if (sixteen_bits) {
                // The largest possible sum is 256 pixels times 255 = 65280, so it fits without
                // loss.
                const uint16_t value = static_cast<uint16_t>(std::min<uint32_t>(sum, 65535u));
                std::memcpy(out + 2 * column, &value, sizeof value);
            } else {
                // Dividing by the 256 pixels gives the mean difference: if every pixel differs by
                // 10, the sum 2560 is stored as 10.
                out[column] = static_cast<uint8_t>(std::min<uint32_t>(sum / 256u, 255u));
            }
        }
    }
}

// Bad channel numbers, null pictures and channels not created are ignored silently, since there is
// no caller to report to.
void vda_receive(int vda_chn, const PictureRef &picture) {
    if (vda_chn < 0 || vda_chn >= VDA_MAX_CHN_NUM || !picture) return;
    const std::shared_ptr<Channel> ch = channel(vda_chn);
    if (!ch) return;
    // Held through scaling and analysis, so application calls on this channel wait until the
    // picture is done.
    std::lock_guard lock(ch->mutex);
    // The counter advances only while receiving and is tested before it is raised: with interval
    // 3, pictures 0, 3 and 6 are analysed.
    if (!ch->receiving || ch->pictures++ % ch->attr.stMdAttr.u32VdaIntvl != 0) return;
    const PictureRef scaled =
        scale_picture(picture, static_cast<int>(ch->attr.u32Width), static_cast<int>(ch->attr.u32Height));
    if (!scaled) return;
    const size_t luma_size = static_cast<size_t>(scaled->width) * scaled->height;
    // An empty reference never matches, so the first picture after a start or attribute change
    // produces no record and only becomes the reference.
    if (ch->reference.size() == luma_size) {
        ch->waiting.push_back(analyse(ch->attr, scaled->y(), ch->reference.data(), scaled->pts));
        while (ch->waiting.size() > ch->attr.stMdAttr.u32MdBufNum) ch->waiting.pop_front(); // the oldest goes
        update_signal(*ch);
    }
    // Must follow the analysis, or the picture would be compared with itself. Skipped pictures do
    // not get here, so the comparison spans the whole interval.
    ch->reference.assign(scaled->y(), scaled->y() + luma_size);
}

// Empties the table whether or not the system is ready, as HI_MPI_SYS_Exit has already cleared
// that flag. Waiting and taken records go with their channel.
void vda_reset() {
    VdaState &s = vda();
    std::lock_guard lock(s.mutex);
    for (auto &ch : s.channels) ch.reset();
}

} // namespace mpp::internal

extern "C" {

#define VDA_CHECK_CHN(chn)                                                    \
    do {                                                                      \
        if (!sys_ready()) return kNotReady;                                   \
        if ((chn) < 0 || (chn) >= VDA_MAX_CHN_NUM) return kInvalidChn;        \
    } while (0)
// Expands to several statements and returns from the calling function, so it cannot be the body of
// an unbraced if. The lock is declared after the shared pointer and thus released first, before
// the channel can be destroyed.
#define VDA_ENTER_CHN(chn, ch)                                                \
    VDA_CHECK_CHN(chn);                                                       \
    const std::shared_ptr<Channel> ch = channel(chn);                         \
    if (!ch) return kUnexist;                                                 \
    std::lock_guard ch##_lock(ch->mutex)

HI_S32 HI_MPI_VDA_CreateChn(VDA_CHN VdaChn, const VDA_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VdaChn, pstAttr ? (long long)pstAttr->u32Width : -1, pstAttr ? (long long)pstAttr->u32Height : -1);
    VDA_CHECK_CHN(VdaChn);
    if (!pstAttr) return kNullPtr;
    if (HI_S32 e = check_attr(*pstAttr)) return e;
    // Built completely before the table lock is taken. If the slot turns out to be in use, the new
    // channel is dropped and its destructor closes the descriptor.
    auto ch = std::make_shared<Channel>();
    ch->attr = *pstAttr;
    ch->event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ch->event_fd < 0) return kNoMem;
    VdaState &s = vda();
    std::lock_guard lock(s.mutex);
    if (s.channels[static_cast<size_t>(VdaChn)]) return kExist;
    s.channels[static_cast<size_t>(VdaChn)] = std::move(ch);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VDA_DestroyChn(VDA_CHN VdaChn) {
    MPP_ENTER(VdaChn);
    VDA_CHECK_CHN(VdaChn);
    VdaState &s = vda();
    std::lock_guard lock(s.mutex);
    if (!s.channels[static_cast<size_t>(VdaChn)]) return kUnexist;
    s.channels[static_cast<size_t>(VdaChn)].reset(); // a picture being analysed keeps it until done
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VDA_SetChnAttr(VDA_CHN VdaChn, const VDA_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VdaChn);
    if (!pstAttr) return kNullPtr;
    VDA_ENTER_CHN(VdaChn, ch);
    if (HI_S32 e = check_attr(*pstAttr)) return e;
    // The size is fixed at creation; another size needs a new channel.
    if (pstAttr->u32Width != ch->attr.u32Width || pstAttr->u32Height != ch->attr.u32Height) return kNotPerm;
    ch->attr = *pstAttr;
    // The next analysed picture starts a new reference. Records already waiting keep their old
    // format, which their own data describes.
    ch->reference.clear();
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VDA_GetChnAttr(VDA_CHN VdaChn, VDA_CHN_ATTR_S *pstAttr) {
    MPP_ENTER(VdaChn);
    if (!pstAttr) return kNullPtr;
    VDA_ENTER_CHN(VdaChn, ch);
    *pstAttr = ch->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_VDA_StartRecvPic(VDA_CHN VdaChn) {
    MPP_ENTER(VdaChn);
    VDA_ENTER_CHN(VdaChn, ch);
    // A second start without a stop changes nothing, so the interval count and the reference carry
    // on.
    if (!ch->receiving) {
        ch->receiving = true;
        ch->pictures = 0;
        ch->reference.clear();
    }
    return HI_SUCCESS;
}

// Waiting records stay and can still be fetched, so the descriptor may remain readable.
HI_S32 HI_MPI_VDA_StopRecvPic(VDA_CHN VdaChn) {
    MPP_ENTER(VdaChn);
    VDA_ENTER_CHN(VdaChn, ch);
    ch->receiving = false;
    return HI_SUCCESS;
}

// The channel keeps ownership, so the caller must not close it. It should only be polled: reading
// the counter would put it out of step with signalled.
HI_S32 HI_MPI_VDA_GetFd(VDA_CHN VdaChn) {
    MPP_ENTER(VdaChn);
    VDA_ENTER_CHN(VdaChn, ch);
    return ch->event_fd;
}

HI_S32 HI_MPI_VDA_GetData(VDA_CHN VdaChn, VDA_DATA_S *pstVdaData) {
    MPP_ENTER(VdaChn);
    if (!pstVdaData) return kNullPtr;
    VDA_ENTER_CHN(VdaChn, ch);
    // Does not block; a caller that wants to wait polls the descriptor.
    if (ch->waiting.empty()) return kBufEmpty;
    *pstVdaData = ch->waiting.front()->data;
    // The caller's copy still points into this record's map, so the record is kept in taken
    // instead of being freed.
    ch->taken.push_back(std::move(ch->waiting.front()));
    ch->waiting.pop_front();
    update_signal(*ch);
    return HI_SUCCESS;
}

// Finds the record by its map address alone; the other fields of pstVdaData are not looked at.
// After this the map memory is gone, and a second release of the same address normally returns
// kIllegal.
HI_S32 HI_MPI_VDA_ReleaseData(VDA_CHN VdaChn, const VDA_DATA_S *pstVdaData) {
    MPP_ENTER(VdaChn);
    if (!pstVdaData) return kNullPtr;
    VDA_ENTER_CHN(VdaChn, ch);
    auto it = std::find_if(ch->taken.begin(), ch->taken.end(),
                           [&](const std::unique_ptr<Record> &r) { return r->data.pAddr == pstVdaData->pAddr; });
    if (it == ch->taken.end()) return kIllegal;
    ch->taken.erase(it);
    return HI_SUCCESS;
}

} // extern "C"
