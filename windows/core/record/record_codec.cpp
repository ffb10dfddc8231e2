#include "record_codec.h"

#include "VexaSDK.h"

AVCodecID MapRecordCodec(int codec)
{
    switch (codec) {
    case SDK_CODEC_JPEG: return AV_CODEC_ID_MJPEG;
    case SDK_CODEC_H264: return AV_CODEC_ID_H264;
    case SDK_CODEC_MPEG4: return AV_CODEC_ID_MPEG4;
    case SDK_CODEC_ADPCM: return AV_CODEC_ID_ADPCM_IMA_WAV;
    case SDK_CODEC_G711U: return AV_CODEC_ID_PCM_MULAW;
    case SDK_CODEC_MPEG_AUDIO: return AV_CODEC_ID_MP2;
    case SDK_CODEC_L16:
    case SDK_CODEC_AAC:  // decoded to PCM before writing
    case SDK_CODEC_AMR_NB:
        return AV_CODEC_ID_PCM_S16LE;
    case SDK_CODEC_G711A: return AV_CODEC_ID_PCM_ALAW;
    default: return AV_CODEC_ID_NONE;
    }
}

RecordAudioFormat RecordAudioFormatFor(int codec)
{
    switch (codec) {
    case SDK_CODEC_AAC:
    case SDK_CODEC_AMR_NB:
        // The decoder gives 16-bit stereo: a block of one sample per channel is 4 bytes.
        return {2, AV_SAMPLE_FMT_S16, 256000, 4};
    case SDK_CODEC_L16: return {1, AV_SAMPLE_FMT_S16, 128000, 2};
    default: return {1, AV_SAMPLE_FMT_U8, 64000, 1};
    }
}
