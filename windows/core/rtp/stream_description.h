// What a session description tells the receiver about its stream: the codecs, the codec
// configuration and the interleaved channels of the tracks. The RTSP dialogue fills it, the
// frame buffer assembles frames by it.
#pragma once

#include <cstdint>

struct StreamDescription {
    std::int32_t videoCodec = 0;  // SDK_CodecType: 0 JPEG, 1 H.264, 2 MPEG-4
    std::int32_t audioCodec = 0;  // SDK_CodecType 4..11 (11: no audio)
    char configText[1024] = {};   // H.264: sprop-parameter-sets; MPEG-4: the hex config
    std::uint8_t sps[512] = {};   // 00 00 00 01 and the sequence parameter set
    std::uint8_t pps[512] = {};   // 00 00 00 01 and the picture parameter set
    std::int32_t configTextLength = 0;
    std::int32_t spsLength = 0;   // start code included
    std::int32_t ppsLength = 0;   // start code included
    std::int32_t videoChannel = 0;
    std::int32_t audioChannel = 0;
};
