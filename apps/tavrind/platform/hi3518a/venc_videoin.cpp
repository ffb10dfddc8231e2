// Until the video pipeline is built, the video input starts empty.
#include "venc_videoin.h"

std::atomic<int> IspFrameRate30{1};

int VencVideoIn_Initial(void **handle, VideodConfig *)
{
    *handle = nullptr;
    return 0;
}

void VencVideoIn_Release(void *) {}

void VencVideoIn_SyncPts() {}
