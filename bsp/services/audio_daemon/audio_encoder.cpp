/*
 * Turns 16-bit tone samples into encoded units behind one interface. audio_encoder_open picks
 * opencore for AMR-NB and libavcodec for the other codecs, and hands out an encoder only once its
 * open() has succeeded. The caller asks samples_per_frame() for the frame size, has ToneGenerator
 * fill just that many samples and passes them to encode(), which appends finished units. Codec
 * state, time stamps and tone phase carry over from call to call, so one stream needs its own
 * encoder and generator, fed in order.
 */
#include "audio_encoder.h"

#include <cmath>
#include <cstdio>
#include <numbers>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {

constexpr int kSmallFrame = 160; // 20 ms

// G.711, L16 and AAC through libavcodec's own encoders.
class LavcEncoder final : public AudioEncoder {
public:
    // Also cleans up after an open() that failed half way: the free functions accept pointers that
    // are still null.
    ~LavcEncoder() override
    {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }

    bool open(const AudioCodecChoice &choice)
    {
        // Any codec value not named here falls through to big-endian L16.
        const char *name = choice.codec == AUDIO_WIRE_AAC    ? "aac"
                           : choice.codec == AUDIO_WIRE_ULAW ? "pcm_mulaw"
                           : choice.codec == AUDIO_WIRE_ALAW ? "pcm_alaw"
                                                             : "pcm_s16be";
        const AVCodec *codec = avcodec_find_encoder_by_name(name);
        if (codec == nullptr || (context_ = avcodec_alloc_context3(codec)) == nullptr)
            return false;
        aac_ = choice.codec == AUDIO_WIRE_AAC;
        context_->sample_rate = kAudioSampleRate;
        // The AAC encoder takes float samples, the PCM encoders 16-bit integers; encode() branches
        // on aac_ to write the matching type.
        context_->sample_fmt = aac_ ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&context_->ch_layout, 1);
        if (aac_) {
            context_->bit_rate = choice.bitRate;
            context_->profile = FF_PROFILE_AAC_LOW;
        }
        if (avcodec_open2(context_, codec, nullptr) < 0)
            return false;
        // PCM encoders report a frame size of 0, so they get 160 samples. AAC reports 1024, which
        // is 128 ms at 8000 Hz.
        samples_ = context_->frame_size > 0 ? context_->frame_size : kSmallFrame;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (frame_ == nullptr || packet_ == nullptr)
            return false;
        frame_->format = context_->sample_fmt;
        frame_->sample_rate = kAudioSampleRate;
        frame_->nb_samples = samples_;
        // The buffer is sized from the format, layout and sample count, so these must be set
        // before it is requested.
        if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0)
            return false;
        return true;
    }

    int samples_per_frame() const override { return samples_; }

    bool encode(std::span<const int16_t> samples, std::vector<std::vector<uint8_t>> &units) override
    {
        // The codec may still hold a reference to the previous frame's buffer; making it writable
        // copies it if so, instead of changing samples the codec still needs.
        if (static_cast<int>(samples.size()) != samples_ || av_frame_make_writable(frame_) < 0)
            return false;
        for (int i = 0; i < samples_; ++i) {
            if (aac_)
                reinterpret_cast<float *>(frame_->data[0])[i] = samples[i] / 32768.0f;
            else
                reinterpret_cast<int16_t *>(frame_->data[0])[i] = samples[i];
        }
        // Time stamps count samples: 0, 1024, 2048 for AAC.
        frame_->pts = pts_;
        pts_ += samples_;
        if (avcodec_send_frame(context_, frame_) < 0)
            return false;
        // One frame may yield no packet or several. EAGAIN means the codec wants more input, which
        // is success even when no unit was added.
        for (;;) {
            int got = avcodec_receive_packet(context_, packet_);
            if (got == AVERROR(EAGAIN))
                return true;
            if (got < 0)
                return false;
            // The bytes are copied out because the packet is released and reused for the next one.
            units.emplace_back(packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_);
        }
    }

private:
    AVCodecContext *context_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    bool aac_ = false;
    int samples_ = kSmallFrame;
    int64_t pts_ = 0;
};

// AMR-NB through opencore: one storage-format frame (TOC byte and speech bits) per 160
// samples, discontinuous transmission off.
class AmrEncoder final : public AudioEncoder {
public:
    explicit AmrEncoder(int bitRate) : mode_(static_cast<Mode>(amr_mode_from_bitrate(bitRate))) {}
    ~AmrEncoder() override
    {
        if (state_ != nullptr)
            Encoder_Interface_exit(state_);
    }
    bool open()
    {
        state_ = Encoder_Interface_init(0);
        return state_ != nullptr;
    }
    int samples_per_frame() const override { return kSmallFrame; }
    bool encode(std::span<const int16_t> samples, std::vector<std::vector<uint8_t>> &units) override
    {
        if (samples.size() != kSmallFrame)
            return false;
        // Ample room: the largest AMR-NB frame, at 12.2 kbit/s, takes 32 bytes.
        unsigned char out[64];
        int size = Encoder_Interface_Encode(state_, mode_, samples.data(), out, 0);
        if (size <= 0)
            return false;
        units.emplace_back(out, out + size);
        return true;
    }

private:
    Mode mode_;
    void *state_ = nullptr;
};

} // namespace

void ToneGenerator::fill(std::span<int16_t> samples)
{
    // Phase advance per sample: 1000 Hz gives an eighth of a turn, so the wave repeats every 8
    // samples.
    const double step = 2 * std::numbers::pi * frequency_ / kAudioSampleRate;
    for (int16_t &sample : samples) {
        sample = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase_)));
        phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi); // kept small: no loss of precision
    }
}

std::unique_ptr<AudioEncoder> audio_encoder_open(const AudioCodecChoice &choice)
{
    if (choice.codec == AUDIO_WIRE_AMR_NB) {
        auto amr = std::make_unique<AmrEncoder>(choice.bitRate);
        return amr->open() ? std::move(amr) : nullptr;
    }
    auto lavc = std::make_unique<LavcEncoder>();
    return lavc->open(choice) ? std::move(lavc) : nullptr;
}
