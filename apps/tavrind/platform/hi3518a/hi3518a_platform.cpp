// The Hi3518 platform's table: its video input, image settings and encoder codecs.
#include "hi3518a_platform.h"

#include "h264_encoder.h"
#include "jpeg_encoder.h"
#include "venc_image.h"
#include "venc_videoin.h"
#include "zosd_overlay.h"

namespace {

// Registered in this order: the command language finds a codec by name.
EncoderCodec *const kCodecs[] = {&H264_Codec, &JPEG_Codec, nullptr};

} // namespace

const VideoPlatform kHi3518aPlatform = {
    .name = "hi3518a",
    .VideoIn_Initial = VencVideoIn_Initial,
    .VideoIn_Release = VencVideoIn_Release,
    .VideoIn_SyncPts = VencVideoIn_SyncPts,
    .Set_Image_Param = Vencvideoin_Set_Image_Param,
    .codecs = kCodecs,
    .Osd_Acquire = ZOSD_Acquire,
};
