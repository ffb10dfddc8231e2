// One request text of the video command socket, read the way the server reads it (up to
// a blank or NUL, at most 2047 bytes), interpreted by the command language over two view
// areas with stored settings; then a few ePTZ steps with the speeds, targets and command
// the request left, on a profile of the requested size, as an encoder thread would take
// them.
#include "videocomm.h"
#include "videod.h"
#include "videod_encoder.h"
#include "view_area_eptz.h"
#include "video_platform.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

std::atomic<int> IspFrameRate30{1};

namespace {

// The video side the requests are interpreted for (videod_main owns it in the daemon).
VideoContext video;

constexpr int kImages = 2;
constexpr std::size_t kRequestMax = 2048;

int take_image_param(int, int, int) { return 0; }
int no_sync() { return 0; }
EncoderCodec *const kNoCodecs[] = {nullptr};
const VideoPlatform kFuzzPlatform = {
    .name = "fuzz",
    .VideoIn_Initial = nullptr,
    .VideoIn_Release = nullptr,
    .VideoIn_SyncPts = no_sync,
    .Set_Image_Param = take_image_param,
    .codecs = kNoCodecs,
    .Osd_Acquire = nullptr,
};

VideoStreamOpt stored_settings(int index)
{
    VideoStreamOpt s{};
    s.index = index;
    std::strcpy(s.codec, "H264");
    s.width = s.req_width = 1920;
    s.height = s.req_height = 1080;
    s.fps = 30;
    s.bMode = 1;
    s.bitrate = 4000000;
    return s;
}

void set_up()
{
    video.platform = &kFuzzPlatform;
    video.image_count = kImages;
    video.view_areas = new ViewArea *[kImages];
    video.stream_settings = new VideoStreamOpt[kImages];
    video.listen_fd = -1;
    for (int i = 0; i < kImages; ++i)
        video.view_areas[i] = new ViewArea{};
}

// Every view area as a fresh start would leave it: the whole frame, no command.
void reset()
{
    for (int i = 0; i < kImages; ++i) {
        ViewArea *area = video.view_areas[i];
        std::lock_guard lock(area->mutex);
        area->captured_width = area->crop_width = 1920;
        area->captured_height = area->crop_height = 1080;
        area->crop_x = area->crop_y = 0;
        area->pending_eptz = 0;
        area->pan_speed = area->tilt_speed = area->zoom_speed = 0;
        area->target_x = area->target_y = area->target_width = area->target_height = 0;
        video.stream_settings[i] = stored_settings(i);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = (set_up(), true);
    (void)ready;
    // The server's read: up to a blank or a NUL, NUL-terminated.
    char request[kRequestMax] = {};
    std::size_t length = 0;
    while (length < size && length + 1 < kRequestMax && data[length] != ' ' && data[length] != '\0') {
        request[length] = static_cast<char>(data[length]);
        ++length;
    }
    // "reload" waits half a second for the profiles to end and takes no number from the
    // request beyond the index: left out so the fuzzer keeps its pace.
    for (const char *at = request; (at = strcasestr(at, "reload")) != nullptr; ++at)
        return 0;
    reset();

    VideoStreamOpt stream{};
    char reply[kRequestMax];
    const int result = Videod_Handle_Command(video, reply, sizeof reply, &stream, request);
    if (result == 0) {
        char config[256];
        Videod_Config_Reply(config, sizeof config, &stream);
    }
    for (int i = 0; i < kImages; ++i) {
        ViewArea *area = video.view_areas[i];
        EncoderProfile profile{};
        profile.context.width = static_cast<uint32_t>(stream.req_width);
        profile.context.height = static_cast<uint32_t>(stream.req_height);
        std::lock_guard lock(area->mutex);
        for (int step = 0; step < 4; ++step)
            ViewArea_Eptz_Step(area, &profile);
    }
    return 0;
}
