// Checked readings of stream configuration values. Each reader says whether the text is a
// value the stream server and the encoder can use, so that a bad one is refused with its
// key named instead of being converted into something undefined (a bit rate of 99999M, a
// picture of 0x720, a port "abc").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The largest client limit ("StreamProfile.MaxViewers") the server takes; larger values
// are clamped to it. Every viewer needs a few descriptors, so this is already far above
// what one process can hold.
inline constexpr int32_t kStreamMaxViewersMax = 10000;
// Video bit rates the encoder accepts, in bit/s (2 kbit/s to 102400 kbit/s).
inline constexpr int64_t kStreamVideoBitRateMin = 2000;
inline constexpr int64_t kStreamVideoBitRateMax = 102400000;
// Audio bit rates of AAC and AMR, in bit/s.
inline constexpr int64_t kStreamAudioBitRateMin = 1000;
inline constexpr int64_t kStreamAudioBitRateMax = 320000;
// The capture rate: no stream runs faster than the sensor delivers pictures.
inline constexpr int32_t kStreamCaptureFpsMax = 30;
// Picture sizes the encoder can make: even widths and heights within the capture size.
inline constexpr int32_t kStreamPictureMin = 64;
inline constexpr int32_t kStreamPictureWidthMax = 1920;
inline constexpr int32_t kStreamPictureHeightMax = 1080;

struct StreamPictureSize {
    int32_t width, height;
};

// A decimal integer with an optional sign and nothing else; nullopt when the text is not
// one or lies outside int32_t.
std::optional<int32_t> stream_config_parse_int(std::string_view text);

// The bit-rate rule: "512k" 512000, "2.5M" 2500000, "800000" 800000 (a suffix k or M
// multiplies a decimal number, without one the text is an integer). nullopt for a text
// that is not such a number or a rate outside [minimum, maximum]; the range is checked
// before the number is converted, so no value can overflow.
std::optional<int32_t> stream_config_parse_bitrate(std::string_view text, int64_t minimum, int64_t maximum);

// An audio bit rate in kbit/s as a decimal number ("12.2"), as bit/s; nullopt outside
// the audio range or for a text that is not such a number.
std::optional<int32_t> stream_config_parse_audio_bitrate(std::string_view text);

// "WxH" with a size the encoder can make; nullopt otherwise.
std::optional<StreamPictureSize> stream_config_parse_resolution(std::string_view text);

// Logs that a configuration value was refused: the key, the value (non-printable
// characters shown as '?') and why.
void stream_config_refuse(const char *key, const char *value, const char *why);
