// The audio daemon stand-in's view of the configuration: the codec of one audio source,
// read from the same keys the stream server reads for its audio track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct cfg_node;

enum AudioWireCodec : uint32_t {
    AUDIO_WIRE_AAC = 36,
    AUDIO_WIRE_L16 = 50,
    AUDIO_WIRE_ULAW = 55,
    AUDIO_WIRE_ALAW = 56,
    AUDIO_WIRE_AMR_NB = 0x12000,
};

inline constexpr int kAudioSampleRate = 8000;
inline constexpr int kAacDefaultBitRate = 16000;
inline constexpr int kAmrDefaultBitRate = 12200;

struct AudioCodecChoice {
    AudioWireCodec codec;
    const char *name; // the name the reply carries
    int bitRate;      // bit/s
};

// The codec of audio source `source` under the configuration's root node; nothing when
// the source is outside 0..Audio.Count-1 or has no codec this daemon can produce.
// "AAC" and "AMR" take "Audio.<prefix><n>.Codec.<type>.BitRate" in kbit/s when it is there.
std::optional<AudioCodecChoice> audio_codec_of_source(cfg_node *root, int source);

// AMR-NB mode (0..7) of a bit rate: the mode of exactly that rate, else the nearest one
// (the lower on a tie), reported on standard error.
int amr_mode_from_bitrate(int bitRate);
