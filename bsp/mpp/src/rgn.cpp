// Region unit: keeps the regions and their attachments, paints covers into the video
// input's output picture and blends overlays into a private copy of an encoder group's
// picture after scaling, just before encoding.
#include "internal.h"
#include "mpi_region.h"
#include "mpi_venc.h"
#include "mpi_vi.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using namespace mpp::internal;

// Keeps overlay and cover regions by handle and draws the attached, shown ones into passing
// frames. The HI_MPI_RGN calls edit the table under one mutex; a region has to be created before
// it can be attached or given a bitmap. The per-frame hooks rgn_paint_covers and
// rgn_blend_overlays collect what they need under that mutex, then sort by layer and draw after
// releasing it, so pixel work does not block the calls. Covers change the given picture itself,
// while overlays go into a copy.
constexpr HI_S32 kInvalidHandle = HI_DEF_ERR(HI_ID_RGN, EN_ERR_INVALID_CHNID);
constexpr HI_S32 kIllegal = HI_DEF_ERR(HI_ID_RGN, EN_ERR_ILLEGAL_PARAM);
constexpr HI_S32 kExist = HI_DEF_ERR(HI_ID_RGN, EN_ERR_EXIST);
constexpr HI_S32 kUnexist = HI_DEF_ERR(HI_ID_RGN, EN_ERR_UNEXIST);
constexpr HI_S32 kNullPtr = HI_DEF_ERR(HI_ID_RGN, EN_ERR_NULL_PTR);
constexpr HI_S32 kNotSupport = HI_DEF_ERR(HI_ID_RGN, EN_ERR_NOT_SUPPORT);
constexpr HI_S32 kNotReady = HI_DEF_ERR(HI_ID_RGN, EN_ERR_SYS_NOTREADY);

using Bitmap = std::shared_ptr<const std::vector<uint16_t>>;

struct Attachment {
    MPP_CHN_S chn;
    RGN_CHN_ATTR_S attr;
};

struct Region {
    // Not changed after creation, so the overlay size taken from it keeps matching the bitmap's
    // length.
    RGN_ATTR_S attr{};
    // The pixels are never edited in place: a new bitmap replaces the pointer, so a frame being
    // drawn keeps the old one intact. Covers leave it null.
    Bitmap bitmap; // region width x height, starts in the background colour
    std::vector<Attachment> attached;
};

struct RgnState {
    std::mutex mutex;
    std::map<RGN_HANDLE, Region> regions;
    // Equals the sum of the attached list sizes over all regions. Code that adds or removes
    // attachments must adjust it while holding the mutex, or the hooks would skip regions or lock
    // for nothing.
    std::atomic<int> attachments{0}; // lets the per-frame hooks skip the lock when nothing is attached
};

RgnState &rgn() {
    static RgnState state;
    return state;
}

bool same(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

// Overlays attach only to an encoder group, always with channel 0; covers attach only to a channel
// of video input device 0.
bool valid_channel(HI_U32 type, const MPP_CHN_S &c) {
    if (type == OVERLAY_RGN) return c.enModId == HI_ID_GROUP && c.s32DevId >= 0 && c.s32DevId < VENC_MAX_GRP_NUM && c.s32ChnId == 0;
    return c.enModId == HI_ID_VIU && c.s32DevId == 0 && c.s32ChnId >= 0 && c.s32ChnId < VIU_MAX_CHN_NUM;
}

bool valid_display(HI_U32 type, const RGN_CHN_ATTR_S &a) {
    // Checked first because enType says which member of the union is filled in.
    if (a.enType != type) return false;
    if (type == OVERLAY_RGN) {
        const OVERLAY_CHN_ATTR_S &o = a.unChnAttr.stOverlayChn;
        // The OR catches an odd value in either coordinate: 10 and 7 give 15, whose lowest bit is
        // set, so the position is refused. Even positions make overlay pixels line up with the 2x2
        // chroma blocks.
        return o.stPoint.s32X >= 0 && o.stPoint.s32Y >= 0 && o.stPoint.s32X <= 4096 && o.stPoint.s32Y <= 4096 &&
               ((o.stPoint.s32X | o.stPoint.s32Y) & 1) == 0 && o.u32FgAlpha <= RGN_ALPHA_MAX &&
               o.u32BgAlpha <= RGN_ALPHA_MAX && o.u32Layer <= RGN_LAYER_MAX;
    }
    // Unlike overlays, covers may have odd positions and sizes; paint widens their chroma to whole
    // blocks. The colour must fit in 24 bits.
    const COVER_CHN_ATTR_S &c = a.unChnAttr.stCoverChn;
    return c.stRect.s32X >= 0 && c.stRect.s32Y >= 0 && c.stRect.s32X <= 4096 && c.stRect.s32Y <= 4096 &&
           c.stRect.u32Width >= 1 && c.stRect.u32Height >= 1 && c.stRect.u32Width <= 4096 &&
           c.stRect.u32Height <= 4096 && c.u32Color <= 0xFFFFFFu && c.u32Layer <= RGN_LAYER_MAX;
}

// The pointer leads into the attached vector: use it only under the mutex and before the list
// changes.
Attachment *find_attachment(Region &r, const MPP_CHN_S &c) {
    for (Attachment &a : r.attached)
        if (same(a.chn, c)) return &a;
    return nullptr;
}

// Journal arguments of display attributes: shown, position and the type's own values.
#define RGN_DISPLAY_ARGS(a)                                                                                        \
    (a) ? (long long)(a)->bShow : -1,                                                                              \
        (a) ? (long long)((a)->enType == OVERLAY_RGN ? (a)->unChnAttr.stOverlayChn.stPoint.s32X : (a)->unChnAttr.stCoverChn.stRect.s32X) : -1, \
        (a) ? (long long)((a)->enType == OVERLAY_RGN ? (a)->unChnAttr.stOverlayChn.stPoint.s32Y : (a)->unChnAttr.stCoverChn.stRect.s32Y) : -1, \
        (a) ? (long long)((a)->enType == OVERLAY_RGN ? (a)->unChnAttr.stOverlayChn.u32FgAlpha : (a)->unChnAttr.stCoverChn.stRect.u32Width) : -1, \
        (a) ? (long long)((a)->enType == OVERLAY_RGN ? (a)->unChnAttr.stOverlayChn.u32BgAlpha : (a)->unChnAttr.stCoverChn.stRect.u32Height) : -1, \
        (a) ? (long long)((a)->enType == OVERLAY_RGN ? 0u : (a)->unChnAttr.stCoverChn.u32Color) : -1

// Null pointers are logged as -1, since these arguments are evaluated before the functions check
// for null.
#define RGN_CHN_ARGS(c) (c) ? (long long)(c)->enModId : -1, (c) ? (long long)(c)->s32DevId : -1, (c) ? (long long)(c)->s32ChnId : -1

// Studio-range BT.601 of an 8-bit RGB colour.
struct Yuv {
    uint8_t y, u, v;
};

Yuv yuv_of(int r, int g, int b) {
    // Integer weights scaled by 256, with 128 added to round. White gives (220 * 255 + 128) >> 8 =
    // 219, plus 16 makes 235.
    const int y = 16 + ((66 * r + 129 * g + 25 * b + 128) >> 8);
    const int u = 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8);
    const int v = 128 + ((112 * r - 94 * g - 18 * b + 128) >> 8);
    return {uint8_t(std::clamp(y, 16, 235)), uint8_t(std::clamp(u, 16, 240)), uint8_t(std::clamp(v, 16, 240))};
}

// The colour of each 15-bit ARGB1555 value, its 5-bit channels widened to 8 bits.
const std::array<Yuv, 32768> &argb1555_table() {
    // Built once on first use, and the language makes that initialisation thread-safe; afterwards
    // a pixel costs one lookup.
    static const std::array<Yuv, 32768> table = [] {
        std::array<Yuv, 32768> t{};
        // Repeats the top bits in the low ones so that the full range is reached: 31 becomes 248 |
        // 7 = 255, and 16 becomes 128 | 4 = 132.
        auto widen = [](int c5) { return c5 << 3 | c5 >> 2; };
        for (int p = 0; p < 32768; ++p) t[p] = yuv_of(widen(p >> 10 & 31), widen(p >> 5 & 31), widen(p & 31));
        return t;
    }();
    return table;
}

// Alpha 0 keeps the picture and RGN_ALPHA_MAX replaces it. A larger alpha would make the second
// weight negative; valid_display refuses such values.
uint8_t mix(int over, int under, int alpha) { return uint8_t((alpha * over + (RGN_ALPHA_MAX - alpha) * under) / RGN_ALPHA_MAX); }

// Holds a share of the bitmap, so its pixels outlive a SetBitMap or Destroy that happens while the
// frame is being drawn.
struct OverlayDraw {
    Bitmap bitmap;
    int w, h, x, y, fg, bg;
    HI_U32 layer;
};

struct CoverDraw {
    RECT_S rect;
    HI_U32 colour, layer;
};

void blend(Picture &p, const OverlayDraw &o) {
    const auto &table = argb1555_table();
    // Clips the overlay to the picture; when it lies wholly outside, the loops run zero times.
    const int x0 = std::max(0, o.x), y0 = std::max(0, o.y);
    const int x1 = std::min(p.width, o.x + o.w), y1 = std::min(p.height, o.y + o.h);
    const uint16_t *pixels = o.bitmap->data();
    for (int y = y0; y < y1; ++y) {
        // Shifted back by o.x so that the picture column x indexes it directly: with o.x 100,
        // row[100] is the first pixel of the bitmap row.
        const uint16_t *row = pixels + static_cast<size_t>(y - o.y) * o.w - o.x;
        uint8_t *luma = p.y() + static_cast<size_t>(y) * p.width;
        // Only even rows carry chroma; the null pointer tells the inner loop to leave it alone on
        // odd ones.
        uint8_t *chroma = (y & 1) == 0 ? p.uv() + static_cast<size_t>(y / 2) * p.width : nullptr;
        for (int x = x0; x < x1; ++x) {
            const uint16_t px = row[x];
            // The top bit of ARGB1555 does not mean opaque or clear here; it selects which of the
            // two alphas applies.
            const int a = px & 0x8000 ? o.fg : o.bg;
            if (a == 0) continue;
            const Yuv &c = table[px & 0x7FFF];
            luma[x] = mix(c.y, luma[x], a);
            if (chroma && (x & 1) == 0) { // one chroma pair per 2x2 block, from its top left pixel
                // In the interleaved plane an even x is the byte offset of its own pair: U at x
                // and V at x + 1.
                chroma[x] = mix(c.u, chroma[x], a);
                chroma[x + 1] = mix(c.v, chroma[x + 1], a);
            }
        }
    }
}

void paint(Picture &p, const CoverDraw &c) {
    const Yuv colour = yuv_of(int(c.colour >> 16 & 255), int(c.colour >> 8 & 255), int(c.colour & 255));
    // Both ends are clamped to the picture, so a rectangle beyond the border collapses to nothing
    // and returns below.
    const int x0 = std::clamp(c.rect.s32X, 0, p.width), y0 = std::clamp(c.rect.s32Y, 0, p.height);
    const int x1 = std::clamp(int(c.rect.s32X + int(c.rect.u32Width)), 0, p.width);
    const int y1 = std::clamp(int(c.rect.s32Y + int(c.rect.u32Height)), 0, p.height);
    if (x0 >= x1 || y0 >= y1) return;
    for (int y = y0; y < y1; ++y) memset(p.y() + static_cast<size_t>(y) * p.width + x0, colour.y, size_t(x1 - x0));
    // Rounds outwards so that partly covered blocks lose their colour too: luma rows 3 to 5 (y0 3,
    // y1 6) take chroma rows 1 and 2. Columns are treated likewise, so odd edges tint one
    // neighbouring line.
    for (int cy = y0 / 2; cy < (y1 + 1) / 2; ++cy) {
        uint8_t *row = p.uv() + static_cast<size_t>(cy) * p.width;
        for (int cx = x0 & ~1; cx < x1; cx += 2) {
            row[cx] = colour.u;
            row[cx + 1] = colour.v;
        }
    }
}

} // namespace

namespace mpp::internal {

void rgn_paint_covers(int vi_chn, Picture &picture) {
    RgnState &s = rgn();
    // With nothing attached, which includes overlays, the frame passes without taking the lock.
    if (s.attachments.load(std::memory_order_acquire) == 0) return;
    std::vector<CoverDraw> covers;
    {
        std::lock_guard lock(s.mutex);
        const MPP_CHN_S chn{HI_ID_VIU, 0, vi_chn};
        for (auto &[handle, r] : s.regions)
            if (r.attr.enType == COVER_RGN)
                if (Attachment *a = find_attachment(r, chn); a && a->attr.bShow) {
                    const COVER_CHN_ATTR_S &c = a->attr.unChnAttr.stCoverChn;
                    covers.push_back({c.stRect, c.u32Color, c.u32Layer});
                }
    }
    // The highest layer is painted last and ends up on top. The sort is stable and the map runs by
    // handle, so within a layer the higher handle wins.
    std::stable_sort(covers.begin(), covers.end(), [](const CoverDraw &a, const CoverDraw &b) { return a.layer < b.layer; });
    for (const CoverDraw &c : covers) paint(picture, c);
}

PictureRef rgn_blend_overlays(int group, const PictureRef &picture) {
    RgnState &s = rgn();
    // A null picture is handed straight back, as is any picture when nothing is attached.
    if (!picture || s.attachments.load(std::memory_order_acquire) == 0) return picture;
    std::vector<OverlayDraw> overlays;
    {
        std::lock_guard lock(s.mutex);
        const MPP_CHN_S chn{HI_ID_GROUP, group, 0};
        for (auto &[handle, r] : s.regions)
            if (r.attr.enType == OVERLAY_RGN)
                if (Attachment *a = find_attachment(r, chn); a && a->attr.bShow) {
                    const OVERLAY_CHN_ATTR_S &o = a->attr.unChnAttr.stOverlayChn;
                    // Copies the pointer and not the pixels, which keeps the time under the lock
                    // short.
                    overlays.push_back({r.bitmap, int(r.attr.unAttr.stOverlay.stSize.u32Width),
                                        int(r.attr.unAttr.stOverlay.stSize.u32Height), o.stPoint.s32X, o.stPoint.s32Y,
                                        int(o.u32FgAlpha), int(o.u32BgAlpha), o.u32Layer});
                }
    }
    // Groups without a visible overlay get the same picture back and pay for no copy.
    if (overlays.empty()) return picture;
    std::stable_sort(overlays.begin(), overlays.end(), [](const OverlayDraw &a, const OverlayDraw &b) { return a.layer < b.layer; });
    // The picture may be shared with other groups: blend into a copy of our own.
    auto copy = copy_picture(*picture);
    for (const OverlayDraw &o : overlays) blend(*copy, o);
    return copy;
}

void rgn_reset() {
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    s.regions.clear();
    // Reset together with the map under the lock, so that count and lists stay in step.
    s.attachments = 0;
}

} // namespace mpp::internal

extern "C" {

// Returns from the function that uses it. An unready system is reported before a bad handle, and
// both before null pointers.
#define RGN_CHECK_HANDLE(h)                                       \
    do {                                                          \
        if (!sys_ready()) return kNotReady;                       \
        if ((h) < 0 || (h) >= RGN_HANDLE_MAX) return kInvalidHandle; \
    } while (0)

HI_S32 HI_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S *pstRegion) {
    MPP_ENTER(Handle, pstRegion ? (long long)pstRegion->enType : -1,
              pstRegion && pstRegion->enType == OVERLAY_RGN ? (long long)pstRegion->unAttr.stOverlay.stSize.u32Width : 0,
              pstRegion && pstRegion->enType == OVERLAY_RGN ? (long long)pstRegion->unAttr.stOverlay.stSize.u32Height : 0);
    RGN_CHECK_HANDLE(Handle);
    if (!pstRegion) return kNullPtr;
    // Built and checked before the lock is taken, so filling a large bitmap does not hold up the
    // frame hooks. It is simply dropped if the handle turns out to be taken.
    Region r;
    r.attr = *pstRegion;
    if (r.attr.enType == OVERLAY_RGN) {
        const OVERLAY_ATTR_S &o = r.attr.unAttr.stOverlay;
        const HI_U32 w = o.stSize.u32Width, h = o.stSize.u32Height;
        if (o.enPixelFmt != PIXEL_FORMAT_RGB_1555) return kNotSupport;
        // Both sides must be even, like the position, so that the overlay covers whole chroma
        // blocks.
        if (w < 2 || h < 2 || w > 4096 || h > 4096 || ((w | h) & 1)) return kIllegal;
        // The low 16 bits of the colour are stored as a pixel, top bit included, so that bit also
        // picks the alpha for background areas.
        r.bitmap = std::make_shared<const std::vector<uint16_t>>(size_t(w) * h, uint16_t(o.u32BgColor));
    } else if (r.attr.enType != COVER_RGN) {
        return kNotSupport;
    }
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    if (s.regions.count(Handle)) return kExist;
    s.regions.emplace(Handle, std::move(r));
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE Handle) {
    MPP_ENTER(Handle);
    RGN_CHECK_HANDLE(Handle);
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    // A region may be destroyed while attached; its attachments go with it. They have to be
    // subtracted before erase, which invalidates the iterator.
    s.attachments -= int(it->second.attached.size());
    s.regions.erase(it);
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_GetAttr(RGN_HANDLE Handle, RGN_ATTR_S *pstRegion) {
    MPP_ENTER(Handle);
    RGN_CHECK_HANDLE(Handle);
    if (!pstRegion) return kNullPtr;
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    *pstRegion = it->second.attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr) {
    MPP_ENTER(Handle, RGN_CHN_ARGS(pstChn), RGN_DISPLAY_ARGS(pstChnAttr));
    RGN_CHECK_HANDLE(Handle);
    if (!pstChn || !pstChnAttr) return kNullPtr;
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    Region &r = it->second;
    // Can only be checked once the region is found, because its type decides which channels and
    // display values are valid.
    if (!valid_channel(r.attr.enType, *pstChn)) return kNotSupport;
    if (!valid_display(r.attr.enType, *pstChnAttr)) return kIllegal;
    // An update reuses the entry and leaves the counter alone, so a channel appears at most once
    // per region and detaching removes it completely.
    if (Attachment *a = find_attachment(r, *pstChn)) {
        a->attr = *pstChnAttr; // attaching again updates the attachment
        return HI_SUCCESS;
    }
    r.attached.push_back({*pstChn, *pstChnAttr});
    ++s.attachments;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_DetachFrmChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn) {
    MPP_ENTER(Handle, RGN_CHN_ARGS(pstChn));
    RGN_CHECK_HANDLE(Handle);
    if (!pstChn) return kNullPtr;
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    auto &list = it->second.attached;
    auto a = std::find_if(list.begin(), list.end(), [&](const Attachment &x) { return same(x.chn, *pstChn); });
    // The same code is returned for an unknown handle and for a region that is not attached to
    // this channel.
    if (a == list.end()) return kUnexist;
    list.erase(a);
    --s.attachments;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_GetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, RGN_CHN_ATTR_S *pstChnAttr) {
    MPP_ENTER(Handle, RGN_CHN_ARGS(pstChn));
    RGN_CHECK_HANDLE(Handle);
    if (!pstChn || !pstChnAttr) return kNullPtr;
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    Attachment *a = find_attachment(it->second, *pstChn);
    if (!a) return kUnexist;
    *pstChnAttr = a->attr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_SetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr) {
    MPP_ENTER(Handle, RGN_CHN_ARGS(pstChn), RGN_DISPLAY_ARGS(pstChnAttr));
    RGN_CHECK_HANDLE(Handle);
    if (!pstChn || !pstChnAttr) return kNullPtr;
    RgnState &s = rgn();
    std::lock_guard lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    Attachment *a = find_attachment(it->second, *pstChn);
    if (!a) return kUnexist;
    // Checked before the assignment, so refused values leave the current display as it was.
    // Accepted ones show from the next frame that collects its regions.
    if (!valid_display(it->second.attr.enType, *pstChnAttr)) return kIllegal;
    a->attr = *pstChnAttr;
    return HI_SUCCESS;
}

HI_S32 HI_MPI_RGN_SetBitMap(RGN_HANDLE Handle, const BITMAP_S *pstBitmap) {
    MPP_ENTER(Handle, pstBitmap ? (long long)pstBitmap->u32Width : -1, pstBitmap ? (long long)pstBitmap->u32Height : -1);
    RGN_CHECK_HANDLE(Handle);
    if (!pstBitmap || !pstBitmap->pData) return kNullPtr;
    if (pstBitmap->enPixelFormat != PIXEL_FORMAT_RGB_1555) return kNotSupport;
    RgnState &s = rgn();
    std::unique_lock lock(s.mutex);
    auto it = s.regions.find(Handle);
    if (it == s.regions.end()) return kUnexist;
    Region &r = it->second;
    if (r.attr.enType != OVERLAY_RGN) return kNotSupport;
    const HI_U32 rw = r.attr.unAttr.stOverlay.stSize.u32Width, rh = r.attr.unAttr.stOverlay.stSize.u32Height;
    const HI_U32 w = pstBitmap->u32Width, h = pstBitmap->u32Height;
    // A bitmap may be smaller than the region but not larger in either direction, which keeps the
    // row copies below within the buffer.
    if (w < 1 || h < 1 || w > rw || h > rh) return kIllegal;
    // A smaller bitmap fills the top left corner; the rest keeps the background colour.
    auto pixels = std::make_shared<std::vector<uint16_t>>(size_t(rw) * rh, uint16_t(r.attr.unAttr.stOverlay.u32BgColor));
    const auto *src = static_cast<const uint16_t *>(pstBitmap->pData);
    // Source rows are packed w pixels apart and region rows rw apart, at 2 bytes a pixel. For a
    // bitmap 100 wide in a region 200 wide, row 1 goes from source pixel 100 to region pixel 200.
    for (HI_U32 y = 0; y < h; ++y) memcpy(pixels->data() + size_t(y) * rw, src + size_t(y) * w, size_t(w) * 2);
    // Only the pointer is exchanged under the lock; frames that already collected the old bitmap
    // finish with it, and it is freed with its last user.
    r.bitmap = std::move(pixels);
    return HI_SUCCESS;
}

} // extern "C"
