/*
 * Runs one stream through FFmpeg: Open picks and opens the decoder for the codec of the first
 * frame, and Decode sends each later frame to the video or the audio path. Audio samples go
 * straight into the caller's buffer, while a decoded picture stays in picture_ until Convert
 * scales it into memory the caller provides. Convert therefore needs a successful video Decode
 * first, which decoded_ records. Close releases everything and may run more than once or after an
 * Open that failed halfway.
 */
#include "ff_decoder.h"

#include "sdk_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Opening codecs is serialised across every decoder of the process.
std::mutex &open_lock()
{
    // A local static is constructed on the first call, and the language makes that construction
    // thread-safe, so decoders opening at the same time share one mutex.
    static std::mutex lock;
    return lock;
}

AVCodecID codec_id(int codec)
{
    switch (codec) {
    case SDK_CODEC_JPEG: return AV_CODEC_ID_MJPEG;
    case SDK_CODEC_H264: return AV_CODEC_ID_H264;
    case SDK_CODEC_MPEG4: return AV_CODEC_ID_MPEG4;
    case SDK_CODEC_ADPCM: return AV_CODEC_ID_ADPCM_IMA_WAV;
    case SDK_CODEC_G711U: return AV_CODEC_ID_PCM_MULAW;
    case SDK_CODEC_MPEG_AUDIO: return AV_CODEC_ID_MP2;
    case SDK_CODEC_AAC: return AV_CODEC_ID_AAC;
    case SDK_CODEC_AMR_NB: return AV_CODEC_ID_AMR_NB;
    default: return AV_CODEC_ID_NONE;
    }
}

bool is_audio(int codec)
{
    return codec == SDK_CODEC_ADPCM || codec == SDK_CODEC_G711U || codec == SDK_CODEC_MPEG_AUDIO ||
           codec == SDK_CODEC_AAC || codec == SDK_CODEC_AMR_NB;
}

AVPixelFormat pixel_format(int format)
{
    switch (format) {
    case kConvertBgra: return AV_PIX_FMT_BGRA;
    case kConvertRgb565: return AV_PIX_FMT_RGB565LE;
    case kConvertGrey: return AV_PIX_FMT_GRAY8;
    // Any other format number means planar 4:2:0 at full range, the same default layout that
    // CTransDecoder::PictureBytes sizes.
    default: return AV_PIX_FMT_YUVJ420P;
    }
}

// Taking the array by reference keeps its size, so sizeof gives the whole buffer and not a
// pointer. The result points into the caller's array and lives only as long as that does.
const char *error_text(int code, char (&text)[AV_ERROR_MAX_STRING_SIZE])
{
    av_strerror(code, text, sizeof text);
    return text;
}

// Sends the packet and takes a picture; the decoder may want the packet a second time
// before one comes out.
int receive_picture(AVCodecContext *context, AVPacket *packet, AVFrame *picture)
{
    int result = avcodec_send_packet(context, packet);
    // EAGAIN is no failure here: the decoder has output waiting that must be taken before it
    // accepts more input, so the code goes on to receive.
    if (result < 0 && result != AVERROR(EAGAIN))
        return result;
    result = avcodec_receive_frame(context, picture);
    if (result == AVERROR(EAGAIN)) {
        int again = avcodec_send_packet(context, packet);
        if (again < 0 && again != AVERROR(EAGAIN))
            return again;
        result = avcodec_receive_frame(context, picture);
    }
    return result;
}

} // namespace

// Returns 0 on success and kDecoderFailed otherwise. A failure leaves whatever was already
// allocated in the members, and the caller releases it with Close, as CTransDecoder::Reopen does.
long CFFDecoder::Open(const SDK_FrameInfo *first)
{
    codec_ = first->codec;
    const AVCodec *decoder = avcodec_find_decoder(codec_id(codec_));
    if (decoder == nullptr) {
        sdk_log(2, "CFFDecoder: Can't find codec!");
        return kDecoderFailed;
    }
    context_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    for (AVFrame *&target : targets_)
        target = av_frame_alloc();
    if (context_ == nullptr || packet_ == nullptr || picture_ == nullptr || targets_[2] == nullptr)
        return kDecoderFailed;
    if (is_audio(codec_)) {
        // These fields have to be filled before avcodec_open2, because packets such as raw G.711
        // carry no header naming a rate or channel count. A channel count of 0 is taken as mono.
        av_channel_layout_default(&context_->ch_layout, std::max<int>(1, first->audio.channels));
        context_->sample_rate = first->audio.samplesPerSec;
        context_->bit_rate = first->audio.avgBytesPerSec;
        context_->block_align = first->audio.blockAlign;
    }
    else
        context_->flags |= AV_CODEC_FLAG_LOW_DELAY; // a picture per frame, none held back
    if (codec_ == SDK_CODEC_ADPCM)
        return 0; // named only; its frames do not decode
    int result;
    {
        // The lock covers only the open call, so logging a failure does not hold up other
        // decoders.
        std::lock_guard lock(open_lock());
        result = avcodec_open2(context_, decoder, nullptr);
    }
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        sdk_log(2, "CFFDecoder::Can't open codec = %s, nRet=%d", error_text(result, text), result);
        return kDecoderFailed;
    }
    return 0;
}

// Returns 0 for success and 1 for failure, the reverse of Convert; CTransDecoder::Decode turns it
// round for its own callers.
int CFFDecoder::Decode(const SDK_FrameInfo *in, SDK_FrameInfo *out)
{
    if (context_ == nullptr || in->lLen <= 0)
        return 1;
    if (codec_ == SDK_CODEC_JPEG || codec_ == SDK_CODEC_H264 || codec_ == SDK_CODEC_MPEG4)
        return DecodeVideo(in);
    if (is_audio(codec_))
        return DecodeAudio(in, out);
    return 1;
}

int CFFDecoder::DecodeVideo(const SDK_FrameInfo *in)
{
    packet_->data = const_cast<std::uint8_t *>(in->pBuf);
    packet_->size = in->lLen;
    int result = receive_picture(context_, packet_, picture_);
    // The packet only borrowed the caller's bytes, so the pointer is cleared at once and packet_
    // never refers to a buffer the caller may reuse.
    packet_->data = nullptr;
    packet_->size = 0;
    if (result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        sdk_log(1, "CFFDecoder::Video Decode Error = %s, bytesDecoded = %d, lDestSize = %d", error_text(result, text),
                result, in->lLen);
        return 1;
    }
    // The described width, the codec's width and the picture's width must agree. A 320 pixel
    // picture described as 640 is refused here.
    if (in->video.width != context_->width || in->video.width != picture_->width) {
        sdk_log(1, "CFFDecoder: Width Fail: SDP = %d, %d, Codec = %d, %d, Frame = %d, %d", in->video.width,
                in->video.height, context_->width, context_->height, picture_->width, picture_->height);
        return 1;
    }
    decoded_ = true;
    return 0;
}

// On entry out->lLen is the capacity of the output buffer, and on success it becomes the number of
// bytes written. Every failure leaves it unchanged.
int CFFDecoder::DecodeAudio(const SDK_FrameInfo *in, SDK_FrameInfo *out)
{
    // Open returned before avcodec_open2 for this codec, so the context cannot take packets.
    if (codec_ == SDK_CODEC_ADPCM)
        return 1;
    packet_->data = const_cast<std::uint8_t *>(in->pBuf);
    packet_->size = in->lLen;
    int result = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    if (result >= 0)
        result = avcodec_receive_frame(context_, picture_);
    char text[AV_ERROR_MAX_STRING_SIZE];
    if (result < 0) {
        sdk_log(1, "CFFDecoder::Audio Decode Error = %s", error_text(result, text));
        return 1;
    }
    // Interleaved signed 16-bit samples, at most the caller's capacity.
    int channels = picture_->ch_layout.nb_channels;
    // Two bytes per sample and channel: 1152 samples in 2 channels need 4608 bytes. A frame that
    // does not fit is refused whole, before anything is written.
    long bytes = static_cast<long>(picture_->nb_samples) * channels * 2;
    auto *output = reinterpret_cast<std::int16_t *>(const_cast<std::uint8_t *>(out->pBuf));
    if (bytes <= 0 || bytes > out->lLen) {
        sdk_log(1, "CFFDecoder::Audio Decode Error = %s", "output too small");
        return 1;
    }
    auto format = static_cast<AVSampleFormat>(picture_->format);
    // Planar formats hold one array per channel and packed ones a single interleaved array; both
    // end up interleaved. Sample 3 of the second of two channels lands at index 3 * 2 + 1 = 7.
    for (int s = 0; s < picture_->nb_samples; ++s)
        for (int c = 0; c < channels; ++c) {
            std::int16_t sample;
            if (format == AV_SAMPLE_FMT_S16)
                sample = reinterpret_cast<const std::int16_t *>(picture_->data[0])[s * channels + c];
            else if (format == AV_SAMPLE_FMT_S16P)
                sample = reinterpret_cast<const std::int16_t *>(picture_->data[c])[s];
            else if (format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_FLT) {
                float value = format == AV_SAMPLE_FMT_FLTP ? reinterpret_cast<const float *>(picture_->data[c])[s]
                                                          : reinterpret_cast<const float *>(picture_->data[0])[s * channels + c];
                // Without the clamp a value such as 1.5 would scale to about 49150, beyond 16
                // bits. With it, 0.5 becomes floor(16383.5 + 0.5) = 16384 and -1.0 becomes -32767.
                value = std::clamp(value, -1.0f, 1.0f);
                sample = static_cast<std::int16_t>(std::floor(value * 32767.0f + 0.5f));
            } else {
                // The format is the same for the whole frame, so an unsupported one ends on the
                // first sample with the output still untouched.
                sdk_log(1, "CFFDecoder::Audio Decode Error = %s", "sample format");
                return 1;
            }
            output[s * channels + c] = sample;
        }
    out->lLen = static_cast<std::int32_t>(bytes);
    return 0;
}

// Returns 1 when the picture was written and 0 otherwise. No capacity is passed, so destination
// must hold PictureBytes for the output size: the fixed analysis size in that mode, the picture's
// own size in the others.
int CFFDecoder::Convert(std::uint8_t *destination, int format, int mode)
{
    if (!decoded_ || destination == nullptr || mode < 0 || mode > 2)
        return 0;
    int width = mode == kConvertAnalysis ? kAnalysisWidth : picture_->width;
    int height = mode == kConvertAnalysis ? kAnalysisHeight : picture_->height;
    AVPixelFormat target = pixel_format(format);
    // A converter is built for one target format, so asking the same mode for another format drops
    // it and builds a new one.
    if (converters_[mode] != nullptr && convertedFormat_[mode] != format) {
        sws_freeContext(converters_[mode]);
        converters_[mode] = nullptr;
    }
    if (converters_[mode] == nullptr) {
        converters_[mode] = sws_getContext(picture_->width, picture_->height, static_cast<AVPixelFormat>(picture_->format),
                                           width, height, target, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (converters_[mode] == nullptr)
            return 0;
        convertedFormat_[mode] = format;
    }
    AVFrame *frame = targets_[mode];
    // The target frame owns no pixels; its planes are pointed at destination on each call.
    // Alignment 1 packs rows without padding, which is the layout PictureBytes counts.
    av_image_fill_arrays(frame->data, frame->linesize, destination, target, width, height, 1);
    sws_scale(converters_[mode], picture_->data, picture_->linesize, 0, picture_->height, frame->data, frame->linesize);
    return 1;
}

void CFFDecoder::Close()
{
    for (int i = 0; i < 3; ++i) {
        sws_freeContext(converters_[i]);
        // sws_freeContext does not clear the pointer, unlike the FFmpeg free calls below that take
        // its address, so without this a second Close would free it twice.
        converters_[i] = nullptr;
        av_frame_free(&targets_[i]);
    }
    av_frame_free(&picture_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    decoded_ = false;
}
