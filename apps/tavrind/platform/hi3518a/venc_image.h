// Image settings of the video input (sensor, ISP and VI), set by the command language.
#pragma once

#include "video_platform.h"

// Applies one image setting of image `index`. 0 or -1.
int Vencvideoin_Set_Image_Param(int id, int index, int value);
