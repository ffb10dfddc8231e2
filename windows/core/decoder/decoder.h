// Decoders of received frames: FFmpeg for the video codecs and most audio codecs
// (CFFDecoder), opencore-amr for AMR-NB (CAMRNBDecoder), A-law by hand (CALAWDecoder), and
// CTransDecoder in front of them, which (re-)opens the right one when the codec or the
// picture size changes and turns decoded audio into 8 kHz 16-bit stereo.
#pragma once

#include "VexaSDK.h"

#include <cstdint>
#include <memory>

inline constexpr long kDecoderFailed = static_cast<long>(0x80004005L); // E_FAIL
inline constexpr int kMaxAudioSize = 10000;      // bytes of decoded audio a caller passes
inline constexpr int kMaxAudioInput = 4096;      // bytes of one audio frame

// Picture formats of Convert.
enum ConvertFormat { kConvertBgra = 6, kConvertRgb565 = 8, kConvertGrey = 10 }; // other: YUV 4:2:0
// Conversion modes: 0 display, 1 snapshot (both the decoded size), 2 analysis (320 x 240).
enum ConvertMode { kConvertDisplay = 0, kConvertSnapshot = 1, kConvertAnalysis = 2 };
inline constexpr int kAnalysisWidth = 320, kAnalysisHeight = 240;

class CIDecoder {
public:
    virtual ~CIDecoder() = default;
    // 0 on success, kDecoderFailed otherwise.
    virtual long Open(const SDK_FrameInfo *first) = 0;
    // 0 on success, non-zero on failure. Audio: `out->lLen` is the capacity of `out->pBuf`
    // on entry and the decoded length on return.
    virtual int Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out) = 0;
    // 1 when the last picture was converted into `destination`, else 0.
    virtual int Convert(std::uint8_t *destination, int format, int mode) = 0;
    virtual void Close() = 0;
};

class CTransDecoder {
public:
    CTransDecoder();
    ~CTransDecoder();
    CTransDecoder(const CTransDecoder &) = delete;
    CTransDecoder &operator=(const CTransDecoder &) = delete;

    // 1 success, 0 failure. `out->pBuf` is the caller's buffer and `out->lLen` its
    // capacity; video: nothing is written (ask Convert); audio: 8 kHz stereo PCM.
    int Decode(SDK_FrameInfo *in, SDK_FrameInfo *out);
    void Close();
    // The open decoder (for Convert), null when none.
    CIDecoder *Decoder() { return decoder_.get(); }
    int Convert(std::uint8_t *destination, int format, int mode)
    {
        return decoder_ != nullptr ? decoder_->Convert(destination, format, mode) : 0;
    }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int Codec() const { return codec_; }

    // Bytes a picture of the decoder's size takes in `format` (`mode` 2: 320 x 240).
    static int PictureBytes(int width, int height, int format);

private:
    int Reopen(const SDK_FrameInfo *in);
    bool PrepareResampler();
    // Mono 8 kHz in `frame` to stereo in place; false when it does not fit the frame's
    // capacity `capacity`.
    bool Resample(SDK_FrameInfo *frame, int capacity);

    int codec_ = SDK_CODEC_NO_VIDEO;
    std::unique_ptr<CIDecoder> decoder_;
    int width_ = 0, height_ = 0;
    struct SwrContext *resampler_ = nullptr;
    std::unique_ptr<std::uint8_t[]> resampleBuffer_;
};
