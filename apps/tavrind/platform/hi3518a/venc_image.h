// Image settings of the video input (sensor, ISP and VI), set by the command language.
#pragma once

#include "video_platform.h"


// Applies one image setting of image `index`. 0 or -1.
int Vencvideoin_Set_Image_Param(int id, int index, int value);

// Until the video input applies them, settings are only remembered: the last value and
// the number of calls per id (image settings of the running input read them back).
struct VencImageParamRecord {
    int value;
    int index;
    int calls;
};
VencImageParamRecord Vencvideoin_Get_Image_Param(int id);
void Vencvideoin_Reset_Image_Params();
