/*
 * Fills one static video record, shared by all callers, with per-image settings and view areas,
 * and frees them again. Set-up overwrites the table pointers, so a tear-down has to come between
 * two set-ups.
 */
#include "test_images.h"

#include "test_platform.h"
#include "videocomm.h"
#include "videod.h"
#include "videod_encoder.h"

VideoContext &test_video()
{
    static VideoContext video{};
    return video;
}

void test_images_set_up(int count, int width, int height, int fps)
{
    test_video().platform = &kTestPlatform;
    test_video().image_count = count;
    // The trailing parentheses zero the settings, so fields not set below start at 0 or empty.
    test_video().stream_settings = new VideoStreamOpt[static_cast<unsigned>(count)]();
    test_video().view_areas = new ViewArea *[static_cast<unsigned>(count)];
    for (int i = 0; i < count; ++i) {
        VideoStreamOpt &s = test_video().stream_settings[i];
        s.index = i;
        s.width = s.req_width = width;
        s.height = s.req_height = height;
        s.fps = fps;
        test_video().view_areas[i] = new ViewArea{};
    }
}

void test_images_tear_down()
{
    // image_count tells how many areas to delete, so it is cleared last.
    for (int i = 0; i < test_video().image_count; ++i)
        delete test_video().view_areas[i];
    delete[] test_video().view_areas;
    delete[] test_video().stream_settings;
    test_video().view_areas = nullptr;
    test_video().stream_settings = nullptr;
    test_video().image_count = 0;
}
