#include "stream_codec.h"

#include "stream_types.h"

#include <iterator>

namespace {

// clang-format off
constexpr StreamCodecDescriptor kCodecs[] = {
    {.id = CODEC_ID_JPEG, .kind = 0, .staticPayloadType = 26, .clockRate = 90000, .samplesPerFrame = 0,
     .encodingName = "JPEG", .channels = 0, .contentType = "image/jpeg"},
    {.id = CODEC_ID_MPEG4, .kind = 0, .staticPayloadType = -1, .clockRate = 90000, .samplesPerFrame = 0,
     .encodingName = "MP4V-ES", .channels = 0, .contentType = "video/mpeg"},
    {.id = CODEC_ID_H264, .kind = 0, .staticPayloadType = -1, .clockRate = 90000, .samplesPerFrame = 0,
     .encodingName = "H264", .channels = 0, .contentType = "video/h264"},
    // Sent like H.264, but neither described nor pushed by HTTP.
    {.id = CODEC_ID_LEGACY_VIDEO, .kind = 0, .staticPayloadType = -1, .clockRate = 90000, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
    {.id = CODEC_ID_AAC, .kind = 1, .staticPayloadType = -1, .clockRate = 8000, .samplesPerFrame = 1024,
     .encodingName = "mpeg4-generic", .channels = 2, .contentType = ""},
    // Byte-swapped to network order by the packetiser.
    {.id = CODEC_ID_PCM_LE, .kind = 1, .staticPayloadType = 11, .clockRate = 8000, .samplesPerFrame = 0,
     .encodingName = "L16", .channels = 1, .contentType = ""},
    {.id = CODEC_ID_PCM_L16, .kind = 1, .staticPayloadType = 11, .clockRate = 8000, .samplesPerFrame = 0,
     .encodingName = "L16", .channels = 1, .contentType = ""},
    {.id = CODEC_ID_G711_ULAW, .kind = 1, .staticPayloadType = 0, .clockRate = 8000, .samplesPerFrame = 0,
     .encodingName = "pcmu", .channels = 1, .contentType = ""},
    {.id = CODEC_ID_G711_ALAW, .kind = 1, .staticPayloadType = 8, .clockRate = 8000, .samplesPerFrame = 0,
     .encodingName = "pcma", .channels = 1, .contentType = ""},
    // Its SDP name carries the bit rate: G726-<kbit/s>.
    {.id = CODEC_ID_G726, .kind = 1, .staticPayloadType = -1, .clockRate = 8000, .samplesPerFrame = 512,
     .encodingName = "G726", .channels = 0, .contentType = ""},
    {.id = CODEC_ID_AMR_NB, .kind = 1, .staticPayloadType = -1, .clockRate = 8000, .samplesPerFrame = 160,
     .encodingName = "AMR", .channels = 0, .contentType = ""},
    {.id = CODEC_ID_LEGACY_AUDIO, .kind = 1, .staticPayloadType = -1, .clockRate = 0, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
    // Numbers of an older numbering of which only the static payload type is known (MPEG
    // video, MPEG audio).
    {.id = 1, .kind = -1, .staticPayloadType = 32, .clockRate = 0, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
    {.id = 6, .kind = -1, .staticPayloadType = 14, .clockRate = 0, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
    {.id = 7, .kind = -1, .staticPayloadType = 14, .clockRate = 0, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
    {.id = 0x11001, .kind = -1, .staticPayloadType = 36, .clockRate = 0, .samplesPerFrame = 0,
     .encodingName = nullptr, .channels = 0, .contentType = ""},
};
// clang-format on

} // namespace

const StreamCodecDescriptor *stream_codec_find(int32_t id)
{
    for (const StreamCodecDescriptor &codec : kCodecs) {
        if (codec.id == id)
            return &codec;
    }
    return nullptr;
}
