#include "test_images.h"

#include "test_platform.h"
#include "videocomm.h"
#include "videod.h"
#include "videod_encoder.h"

void test_images_set_up(int count, int width, int height, int fps)
{
    g_videod.platform = &kTestPlatform;
    g_videod.image_count = count;
    g_videod.stream_settings = new VideoStreamOpt[static_cast<unsigned>(count)]();
    g_videod.view_areas = new ViewArea *[static_cast<unsigned>(count)];
    for (int i = 0; i < count; ++i) {
        VideoStreamOpt &s = g_videod.stream_settings[i];
        s.index = i;
        s.width = s.req_width = width;
        s.height = s.req_height = height;
        s.fps = fps;
        g_videod.view_areas[i] = new ViewArea{};
    }
}

void test_images_tear_down()
{
    for (int i = 0; i < g_videod.image_count; ++i)
        delete g_videod.view_areas[i];
    delete[] g_videod.view_areas;
    delete[] g_videod.stream_settings;
    g_videod.view_areas = nullptr;
    g_videod.stream_settings = nullptr;
    g_videod.image_count = 0;
}
