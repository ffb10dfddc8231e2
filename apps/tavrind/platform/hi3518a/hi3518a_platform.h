// The Hi3518 platform as the video side sees it.
#pragma once

#include "video_platform.h"

extern const VideoPlatform kHi3518aPlatform;
