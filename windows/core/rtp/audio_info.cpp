/*
 * Looks up a fixed wave-format record by codec number, scanning a small constant table and
 * returning a copy of the matching row.
 */
#include "audio_info.h"

namespace {

struct AudioInfoRow {
    int codec;
    SDK_AudioInfo info;
};

// The fields of a row must agree with each other, so change them together. Mono 16-bit L16 gives 2
// bytes a sample and 8000 * 2 = 16000 bytes a second. An ADPCM block of 256 bytes holds 505
// samples (4 header bytes, then two samples a byte, plus one in the header), so 8000 * 256 / 505
// gives 4055.
constexpr AudioInfoRow kAudioInfo[] = {
    {SDK_CODEC_ADPCM, {.bitsPerSample = 4, .channels = 1, .formatTag = 17, .blockAlign = 256, .samplesPerSec = 8000,
                       .extraSize = 2, .avgBytesPerSec = 4055}},
    {SDK_CODEC_G711U, {.bitsPerSample = 8, .channels = 1, .formatTag = 7, .blockAlign = 1, .samplesPerSec = 8000,
                       .extraSize = 0, .avgBytesPerSec = 8000}},
    {SDK_CODEC_MPEG_AUDIO, {.bitsPerSample = 1, .channels = 2, .formatTag = 80, .blockAlign = 144,
                            .samplesPerSec = 32000, .extraSize = 22, .avgBytesPerSec = 4000}},
    {SDK_CODEC_L16, {.bitsPerSample = 16, .channels = 1, .formatTag = 1, .blockAlign = 2, .samplesPerSec = 8000,
                     .extraSize = 0, .avgBytesPerSec = 16000}},
    {SDK_CODEC_AAC, {.bitsPerSample = 16, .channels = 1, .formatTag = 255, .blockAlign = 2, .samplesPerSec = 8000,
                     .extraSize = 2, .avgBytesPerSec = 16000}},
    {SDK_CODEC_AMR_NB, {.bitsPerSample = 16, .channels = 1, .formatTag = 254, .blockAlign = 2, .samplesPerSec = 8000,
                        .extraSize = 0, .avgBytesPerSec = 16000}},
    {SDK_CODEC_G711A, {.bitsPerSample = 8, .channels = 1, .formatTag = 6, .blockAlign = 1, .samplesPerSec = 8000,
                       .extraSize = 0, .avgBytesPerSec = 8000}},
};

} // namespace

SDK_AudioInfo sdk_audio_info(int codec)
{
    for (const AudioInfoRow &row : kAudioInfo)
        if (row.codec == codec)
            return row.info;
    return SDK_AudioInfo{};
}
