// One connection's encoder: a tone at 8000 Hz mono, cut into the codec's frames and
// encoded into the units the audio socket carries (G.711 and big-endian L16 samples,
// raw AAC-LC access units, AMR-NB storage-format frames).
#pragma once

#include "audio_config.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

inline constexpr int kToneAmplitude = 8000;

// A sine of `frequency` Hz at 8000 Hz, continuing its phase from call to call.
class ToneGenerator {
public:
    explicit ToneGenerator(double frequency) : frequency_(frequency) {}
    void fill(std::span<int16_t> samples);

private:
    double frequency_;
    double phase_ = 0;
};

class AudioEncoder {
public:
    virtual ~AudioEncoder() = default;
    // Samples that one call of encode() takes (160 or 1024).
    virtual int samples_per_frame() const = 0;
    // Encodes one frame; appends the units it completes (an encoder with look-ahead
    // completes none at first). false when the codec fails.
    virtual bool encode(std::span<const int16_t> samples, std::vector<std::vector<uint8_t>> &units) = 0;
};

// The encoder of a codec, or null when it cannot be opened.
std::unique_ptr<AudioEncoder> audio_encoder_open(const AudioCodecChoice &choice);
