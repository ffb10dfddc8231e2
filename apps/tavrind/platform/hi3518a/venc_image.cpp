// Until the video input is built, image settings are remembered and not applied.
#include "venc_image.h"

#include <mutex>

namespace {

std::mutex params_mutex;
VencImageParamRecord params[kImageParamCount];

} // namespace

int Vencvideoin_Set_Image_Param(int id, int index, int value)
{
    if (id < 0 || id >= kImageParamCount)
        return -1;
    std::lock_guard lock(params_mutex);
    params[id].value = value;
    params[id].index = index;
    ++params[id].calls;
    return 0;
}

VencImageParamRecord Vencvideoin_Get_Image_Param(int id)
{
    if (id < 0 || id >= kImageParamCount)
        return {};
    std::lock_guard lock(params_mutex);
    return params[id];
}

void Vencvideoin_Reset_Image_Params()
{
    std::lock_guard lock(params_mutex);
    for (auto &p : params)
        p = {};
}
