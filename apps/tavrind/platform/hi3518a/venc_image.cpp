// Image settings are accepted and logged; the video input does not apply them yet.
#include "venc_image.h"

#include "camera_log.h"

int Vencvideoin_Set_Image_Param(int id, int index, int value)
{
    if (id < 0 || id >= kImageParamCount)
        return -1;
    VLOG(2, "image setting %d of image %d = %d accepted, not applied\n", id, index, value);
    return 0;
}
