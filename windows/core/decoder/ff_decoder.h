// Video and most audio codecs through FFmpeg's decoders, pictures converted with
// libswscale (one cached converter per conversion mode).
#pragma once

#include "decoder.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class CFFDecoder : public CIDecoder {
public:
    ~CFFDecoder() override { Close(); }
    long Open(const SDK_FrameInfo *first) override;
    int Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out) override;
    int Convert(std::uint8_t *destination, int format, int mode) override;
    void Close() override;

private:
    int DecodeVideo(const SDK_FrameInfo *in);
    int DecodeAudio(const SDK_FrameInfo *in, SDK_FrameInfo *out);

    int codec_ = SDK_CODEC_NO_VIDEO;
    AVCodecContext *context_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *picture_ = nullptr;
    AVFrame *targets_[3] = {};
    SwsContext *converters_[3] = {};
    int convertedFormat_[3] = {-1, -1, -1};
    bool decoded_ = false;
};
