// The "JPEG" encoder codec: a Motion JPEG channel of the chip's encoder whose every frame
// is one complete JPEG picture and a key frame, stamped with the encoder's presentation
// time. The channel runs from Init on; the codec-configuration block stays empty.
#pragma once

#include "encoder_codec.h"

extern EncoderCodec JPEG_Codec;
