// Texts a client of the audio daemon sends: the request that opens a connection and the
// control words that follow it. Pure functions over the received bytes.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

inline constexpr std::size_t kAudioRequestMax = 2047;
inline constexpr std::size_t kAudioControlReadMax = 127;

// Where the request ends in the bytes received so far: at the first NUL or blank
// (the terminator is consumed), or nothing while neither has come.
std::optional<std::size_t> audio_request_end(std::string_view received);

struct AudioRequest {
    int source;  // the "asource" item
    bool silent; // a non-zero "Silent" item: the client wants no reply
};
// The request's items; nothing without a numeric "asource" item.
std::optional<AudioRequest> audio_request_parse(std::string_view text);

enum class AudioControl { Start, Stop, Quit };
// The control words in a text, in order, without regard to case; other texts
// ("NPT=0.000", "Scale=1.000", "IFRAME") give none.
std::vector<AudioControl> audio_control_words(std::string_view text);
