// How a frame codec of the SDK is stored in a recording: the stream's codec and, for
// audio, its channel count, sample format, bit rate and block alignment.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

// SDK_CodecType to the stream codec; AV_CODEC_ID_NONE for "no video", "no audio" and
// unknown values.
AVCodecID MapRecordCodec(int codec);

struct RecordAudioFormat {
    int channels;
    AVSampleFormat sampleFormat;
    int bitRate;
    int blockAlign;
};
// The audio stream's format for an SDK audio codec (8000 samples per second each).
RecordAudioFormat RecordAudioFormatFor(int codec);
