/*
 * Supplies a platform whose video input calls succeed without doing anything, while image settings
 * are recorded per id under a mutex. The records outlive a single test, so call counts mean
 * something only after a reset.
 */
#include "test_platform.h"

#include <mutex>

namespace {

std::mutex params_mutex;
TestImageParam params[kImageParamCount];

int initial(void **, VideoContext *) { return 0; }
int release(void *) { return 0; }
int sync_pts() { return 0; }

int set_image_param(int id, int index, int value)
{
    if (id < 0 || id >= kImageParamCount)
        return -1;
    std::lock_guard lock(params_mutex);
    params[id].value = value;
    params[id].index = index;
    ++params[id].calls;
    return 0;
}

// Holds nothing but the ending null, so a walk over the list stops at once.
EncoderCodec *const kNoCodecs[] = {nullptr};

} // namespace

const VideoPlatform kTestPlatform = {
    .name = "test",
    .VideoIn_Initial = initial,
    .VideoIn_Release = release,
    .VideoIn_SyncPts = sync_pts,
    .Set_Image_Param = set_image_param,
    .codecs = kNoCodecs,
    .Osd_Acquire = nullptr,
};

TestImageParam test_platform_image_param(int id)
{
    // An id outside the table reads as all zeros, the same as one never set.
    if (id < 0 || id >= kImageParamCount)
        return {};
    std::lock_guard lock(params_mutex);
    return params[id];
}

void test_platform_reset()
{
    std::lock_guard lock(params_mutex);
    for (auto &p : params)
        p = {};
}
