/*
 * Chooses a decoder for the codec of each frame and brings audio to 8 kHz, 16-bit stereo. Decode
 * re-opens the decoder through Reopen when the codec or the picture size changes, then passes the
 * frame on. Audio goes on through Resample, which widens it in the caller's buffer, while a
 * picture stays inside the decoder. L16 needs no decoder and goes from a byte swap straight to
 * Resample.
 */
#include "alaw_decoder.h"
#include "amrnb_decoder.h"
#include "decoder.h"
#include "ff_decoder.h"

#include "sdk_log.h"
#include "system.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstring>

namespace {

// A stereo sample takes four bytes, two channels of 16 bits, so a full piece exactly fits
// resampleBuffer_.
constexpr int kResampleStereoSamples = kMaxAudioSize / 4; // 2500 stereo samples
constexpr int kReopenPauseMs = 1000;

bool is_video(int codec) { return codec == SDK_CODEC_JPEG || codec == SDK_CODEC_H264 || codec == SDK_CODEC_MPEG4; }

} // namespace

CTransDecoder::CTransDecoder() = default;

CTransDecoder::~CTransDecoder() { Close(); }

// Also resets the codec and size, so the next frame that needs a decoder opens one. swr_free
// clears the pointer, which makes PrepareResampler build a new one.
void CTransDecoder::Close()
{
    if (decoder_ != nullptr)
        decoder_->Close();
    decoder_.reset();
    swr_free(&resampler_);
    resampleBuffer_.reset();
    codec_ = SDK_CODEC_NO_VIDEO;
    width_ = height_ = 0;
}

int CTransDecoder::PictureBytes(int width, int height, int format)
{
    switch (format) {
    case kConvertBgra: return width * height * 4;
    case kConvertRgb565: return width * height * 2;
    case kConvertGrey: return width * height;
    // Chroma sizes round up for odd pictures: 5x3 needs 15 bytes of luma and 2 * (3 * 2) of
    // chroma, 27 in all.
    default: return width * height + 2 * (((width + 1) / 2) * ((height + 1) / 2));
    }
}

// Builds the resampler on first use. Reopen does not free it, so it serves successive audio codecs
// until Close.
bool CTransDecoder::PrepareResampler()
{
    if (resampler_ != nullptr)
        return true;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO, mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&resampler_, &stereo, AV_SAMPLE_FMT_S16, 8000, &mono, AV_SAMPLE_FMT_S16, 8000, 0,
                            nullptr) < 0)
        return false;
    av_opt_set_int(resampler_, "filter_size", 16, 0);
    av_opt_set_int(resampler_, "phase_shift", 10, 0);
    av_opt_set_int(resampler_, "linear_interp", 0, 0);
    av_opt_set_double(resampler_, "cutoff", 0.8, 0);
    // Both channels carry the mono samples unchanged (not mixed down by 3 dB).
    const double both[2] = {1.0, 1.0};
    swr_set_matrix(resampler_, both, 1);
    if (swr_init(resampler_) < 0) {
        // Freed so that a non-null resampler_ always means an initialised one with its buffer, and
        // a later call can try again.
        swr_free(&resampler_);
        return false;
    }
    resampleBuffer_.reset(new std::uint8_t[kMaxAudioSize]());
    return true;
}

// Takes mono samples in the frame and leaves stereo in the same buffer. The capacity comes
// separately because lLen already holds the decoded length: 320 bytes are 160 samples and need
// 640.
bool CTransDecoder::Resample(SDK_FrameInfo *frame, int capacity)
{
    int inSamples = frame->lLen / 2;
    // Stereo doubles the bytes; decoded audio that would not fit the caller's buffer is
    // refused rather than cut.
    if (resampler_ == nullptr || 4 * inSamples > capacity)
        return false;
    auto *data = const_cast<std::uint8_t *>(frame->pBuf);
    int written = 0;
    // In pieces of the buffer's 2500 stereo samples; the output goes back over the input
    // from the end of what was already read, so each piece is read before it is covered.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[static_cast<std::size_t>(frame->lLen)]);
    // Output grows twice as fast as input is used up: one full piece reads 5000 bytes but writes
    // 10000, which would cover the next piece if the input were not copied first.
    std::memcpy(input.get(), data, static_cast<std::size_t>(frame->lLen));
    for (int done = 0; done < inSamples;) {
        int piece = std::min(kResampleStereoSamples, inSamples - done);
        const std::uint8_t *in[1] = {input.get() + 2 * done};
        std::uint8_t *out[1] = {resampleBuffer_.get()};
        int got = swr_convert(resampler_, out, kResampleStereoSamples, in, piece);
        if (got < 0)
            return false;
        std::memcpy(data + written, resampleBuffer_.get(), static_cast<std::size_t>(got) * 4);
        written += got * 4;
        done += piece;
    }
    // What the filter still holds comes with the next frame; the frame keeps its length
    // doubled, padded with silence.
    if (written < 4 * inSamples) {
        sdk_log(0, "CTransDecoder::Resample: Error & Reset !");
        std::memset(data + written, 0, static_cast<std::size_t>(4 * inSamples - written));
        written = 4 * inSamples;
    }
    frame->lLen = written;
    return true;
}

// Returns 1 once the new decoder is ready. codec_ is cleared first and set only after Open
// succeeds, so a failed open is tried again with the next frame.
int CTransDecoder::Reopen(const SDK_FrameInfo *in)
{
    if (decoder_ != nullptr)
        decoder_->Close();
    decoder_.reset();
    codec_ = SDK_CODEC_NO_VIDEO;
    if (in->codec == SDK_CODEC_AMR_NB)
        decoder_ = std::make_unique<CAMRNBDecoder>();
    else if (in->codec == SDK_CODEC_G711A)
        decoder_ = std::make_unique<CALAWDecoder>();
    else
        decoder_ = std::make_unique<CFFDecoder>();
    if (decoder_->Open(in) != 0) {
        decoder_->Close();
        decoder_.reset();
        // Blocks the calling thread, so a stream that cannot be opened is retried about once a
        // second and not for every frame.
        vexa::sleep_ms(kReopenPauseMs);
        return 0;
    }
    codec_ = in->codec;
    if (is_video(in->codec)) {
        width_ = in->video.width;
        height_ = in->video.height;
    } else if (!PrepareResampler()) {
        return 0;
    }
    return 1;
}

// Returns 1 for success and 0 for failure, while decoder_->Decode returns 0 for success.
int CTransDecoder::Decode(SDK_FrameInfo *in, SDK_FrameInfo *out)
{
    // Saved now because decoding replaces lLen with the decoded length, and Resample still needs
    // the buffer's size.
    int capacity = out->lLen;
    if (in->codec == SDK_CODEC_L16) {
        // Network-order samples, byte-swapped into the output; checked before anything is
        // written.
        if (in->lLen > kMaxAudioInput || in->lLen < 0 || in->lLen > capacity || !PrepareResampler())
            return 0;
        auto *dest = const_cast<std::uint8_t *>(out->pBuf);
        // An odd last byte is half a sample and is dropped. Bytes 01 02 become 02 01, which a
        // little-endian machine reads as 0x0102.
        int even = in->lLen & ~1;
        for (int i = 0; i < even; i += 2) {
            dest[i] = in->pBuf[i + 1];
            dest[i + 1] = in->pBuf[i];
        }
        out->lLen = even;
        return Resample(out, capacity) ? 1 : 0;
    }
    if (in->codec != codec_ && !Reopen(in))
        return 0;
    bool video = in->isVideo != 0;
    // After a codec change Reopen has already stored this frame's size, so a video frame is not
    // opened twice.
    if (video && (in->video.width != width_ || in->video.height != height_) && !Reopen(in))
        return 0;
    if (!video && in->lLen > kMaxAudioInput) {
        sdk_log(1, "CTransDecoder:: pSrc->lLen(%d) > 4096 !", in->lLen);
        return 0;
    }
    int result = decoder_->Decode(in, out);
    if (video)
        return result == 0 ? 1 : 0;
    if (result != 0)
        return 0;
    if (out->lLen >= kMaxAudioSize) {
        sdk_log(1, "CTransDecoder:: pDest->lLen == MAX_AUDIO_SIZE !");
        return 0;
    }
    return Resample(out, capacity) ? 1 : 0;
}
