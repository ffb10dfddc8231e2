// A platform for the tests of the video side: no video input, no codecs of its own, and
// image settings remembered so a test can read back what the command language applied.
#pragma once

#include "video_platform.h"

extern const VideoPlatform kTestPlatform;

struct TestImageParam {
    int value;
    int index;
    int calls;
};

// The last setting of image-setting id `id` and the number of calls for it.
TestImageParam test_platform_image_param(int id);
void test_platform_reset();
