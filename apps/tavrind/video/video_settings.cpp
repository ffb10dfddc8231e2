// The stored stream settings of each image, shared by the command language and the
// encoder threads (electronic PTZ moves the crop window they keep).
#include "video_settings.h"

#include "video_context.h"

#include <mutex>

namespace {

std::mutex settings_mutex;

} // namespace

bool videod_settings_load(const VideoContext &video, int index, VideoStreamOpt *out)
{
    std::lock_guard lock(settings_mutex);
    if (index < 0 || index >= video.image_count || video.stream_settings == nullptr)
        return false;
    *out = video.stream_settings[index];
    return true;
}

bool videod_settings_store(VideoContext &video, int index, const VideoStreamOpt &settings)
{
    std::lock_guard lock(settings_mutex);
    if (index < 0 || index >= video.image_count || video.stream_settings == nullptr)
        return false;
    video.stream_settings[index] = settings;
    return true;
}

void videod_settings_follow_crop(VideoContext &video, int index, int width, int height, int x, int y)
{
    std::lock_guard lock(settings_mutex);
    if (index < 0 || index >= video.image_count || video.stream_settings == nullptr)
        return;
    VideoStreamOpt &stored = video.stream_settings[index];
    stored.width = width;
    stored.height = height;
    stored.crop_x = x;
    stored.crop_y = y;
}
