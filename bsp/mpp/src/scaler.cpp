// Picture scaling with libswscale, one cached context per size pair.
#include "internal.h"

#include <map>
#include <mutex>
#include <tuple>

extern "C" {
#include <libswscale/swscale.h>
}

namespace mpp::internal {
namespace {

// Resizes NV12 pictures with libswscale, reusing conversion contexts held in one process-wide map
// keyed by source and target size. scale_picture finds or creates the context, scales into a
// buffer from make_picture and carries over the time stamp and sequence number. One mutex guards
// both the map and the contexts in it.
struct Scalers {
    std::mutex mutex;
    std::map<std::tuple<int, int, int, int>, SwsContext *> contexts;
    ~Scalers() {
        for (auto &[key, ctx] : contexts) sws_freeContext(ctx);
    }
};

Scalers &scalers() {
    static Scalers state;
    return state;
}

} // namespace

PictureRef scale_picture(const PictureRef &picture, int width, int height) {
    // The result may be the input object itself, so its pixels can be shared with other holders.
    if (!picture || (picture->width == width && picture->height == height)) return picture;
    auto out = make_picture(width, height);
    out->pts = picture->pts;
    out->sequence = picture->sequence;
    Scalers &s = scalers();
    // Held through sws_scale as well, because a context has working state that two callers with
    // equal sizes would share.
    std::lock_guard lock(s.mutex);
    SwsContext *&ctx = s.contexts[{picture->width, picture->height, width, height}];
    if (!ctx)
        ctx = sws_getContext(picture->width, picture->height, AV_PIX_FMT_NV12, width, height, AV_PIX_FMT_NV12,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The null entry stays in the map, so the next call with these sizes tries again.
    if (!ctx) return nullptr;
    const uint8_t *src[4] = {picture->y(), picture->uv(), nullptr, nullptr};
    const int src_stride[4] = {picture->width, picture->width, 0, 0};
    uint8_t *dst[4] = {out->y(), out->uv(), nullptr, nullptr};
    const int dst_stride[4] = {width, width, 0, 0};
    sws_scale(ctx, src, src_stride, 0, picture->height, dst, dst_stride);
    return out;
}

} // namespace mpp::internal
