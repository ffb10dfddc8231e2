#include "sdp.h"

#include "base64.h"
#include "VexaSDK.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace {

constexpr std::size_t kMaxParameterSetText = 255; // Base64 characters of one parameter set
constexpr std::size_t kMaxParameterSetBytes = 508; // decoded, so the start code fits in 512
constexpr std::size_t kMaxConfigText = sizeof StreamDescription{}.configText - 1;

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The value of "a=control:" at or after `from` up to the first blank or line break.
std::optional<std::string_view> control_after(std::string_view text, std::size_t from)
{
    std::size_t at = text.find("a=control:", from);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + std::strlen("a=control:"));
    std::size_t start = 0;
    while (start < rest.size() && is_blank(rest[start]))
        ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_blank(rest[end]))
        ++end;
    if (end == start)
        return std::nullopt;
    return rest.substr(start, end - start);
}

int video_codec(std::string_view text)
{
    if (contains(text, "H264"))
        return SDK_CODEC_H264;
    if (contains(text, "MP4V-ES"))
        return SDK_CODEC_MPEG4;
    if (contains(text, "RTP/AVP 26"))
        return SDK_CODEC_JPEG;
    return -1;
}

// Reads like "%*s %*d %*s %d": the fourth field of the m=audio line (the first payload
// type); -1 when it cannot be read.
int audio_payload_type(std::string_view text)
{
    std::size_t at = 0;
    auto skip_blanks = [&] {
        while (at < text.size() && is_blank(text[at]))
            ++at;
    };
    auto word = [&] {
        skip_blanks();
        std::size_t start = at;
        while (at < text.size() && !is_blank(text[at]))
            ++at;
        return at > start;
    };
    auto number = [&](int *value) {
        skip_blanks();
        bool negative = at < text.size() && (text[at] == '-' || text[at] == '+') && text[at++] == '-';
        std::size_t start = at;
        long parsed = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && parsed < 1000000)
            parsed = parsed * 10 + (text[at++] - '0');
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (value != nullptr)
            *value = static_cast<int>(negative ? -parsed : parsed);
        return at > start;
    };
    int payload_type = -1;
    if (!word() || !number(nullptr) || !word() || !number(&payload_type))
        return -1;
    return payload_type;
}

int audio_codec(std::string_view audio)
{
    std::size_t mode = audio.find("mode=");
    if (mode != std::string_view::npos && audio.find("AAC", mode) != std::string_view::npos)
        return SDK_CODEC_AAC;
    // Case-sensitive names, as the camera writes them.
    if (contains(audio, "AMR"))
        return SDK_CODEC_AMR_NB;
    if (contains(audio, "pcma"))
        return SDK_CODEC_G711A;
    if (contains(audio, "pcmu"))
        return SDK_CODEC_G711U;
    if (contains(audio, "L16"))
        return SDK_CODEC_L16;
    switch (audio_payload_type(audio)) {
    case 0:
    case 97:
        return SDK_CODEC_G711U;
    case 14:
        return SDK_CODEC_MPEG_AUDIO;
    case 96:
        return SDK_CODEC_L16;
    case 100:
        return SDK_CODEC_ADPCM;
    default:
        return SDK_CODEC_NO_AUDIO;
    }
}

bool store_config_text(StreamDescription &description, std::string_view value)
{
    if (value.empty() || value.size() > kMaxConfigText)
        return false;
    std::memcpy(description.configText, value.data(), value.size());
    description.configText[value.size()] = '\0';
    description.configTextLength = static_cast<std::int32_t>(value.size());
    return true;
}

// The text after `key` up to the first of `ends`; nothing when the key or an end is missing.
std::optional<std::string_view> value_after(std::string_view text, std::string_view key, const char *ends)
{
    std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(at + key.size());
    std::size_t end = rest.find_first_of(ends);
    if (end == std::string_view::npos)
        return std::nullopt;
    return rest.substr(0, end);
}

// One parameter set after the start code 00 00 00 01 (kept when the set already has it).
bool store_parameter_set(std::string_view base64, std::uint8_t (&out)[512], std::int32_t &length)
{
    if (base64.size() > kMaxParameterSetText)
        return false;
    std::uint8_t decoded[kMaxParameterSetBytes + 4];
    std::size_t size = Base64Decode(base64, decoded);
    if (size > kMaxParameterSetBytes)
        return false;
    static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
    std::size_t at = 0;
    if (size < 4 || std::memcmp(decoded, kStartCode, 4) != 0) {
        std::memcpy(out, kStartCode, 4);
        at = 4;
    }
    std::memcpy(out + at, decoded, size);
    length = static_cast<std::int32_t>(at + size);
    return true;
}

// sprop-parameter-sets: two Base64 sets split by a comma. The value ends at the first ";"
// (other servers write further parameters after it) or the line break.
bool parse_parameter_sets(std::string_view text, StreamDescription &description)
{
    std::optional<std::string_view> found = value_after(text, "sprop-parameter-sets=", ";\r\n");
    if (!found || found->empty())
        return false;
    std::string_view value = *found;
    std::size_t comma = value.find(',');
    if (comma == std::string_view::npos)
        return false;
    return store_parameter_set(value.substr(0, comma), description.sps, description.spsLength) &&
           store_parameter_set(value.substr(comma + 1), description.pps, description.ppsLength) &&
           store_config_text(description, value);
}

// config=: the MPEG-4 configuration in hexadecimal, to the end of its line.
bool parse_config_text(std::string_view text, StreamDescription &description)
{
    std::optional<std::string_view> found = value_after(text, "config=", "\n");
    if (!found)
        return false;
    std::string_view value = *found;
    if (!value.empty() && value.back() == '\r')
        value.remove_suffix(1);
    return store_config_text(description, value);
}

} // namespace

int ParseDescription(std::string_view text, StreamDescription &description, DescribedTracks &tracks)
{
    int video = video_codec(text);
    std::size_t video_at = text.find("m=video");
    if (video < 0 || video_at == std::string_view::npos)
        return 0;
    std::optional<std::string_view> video_control = control_after(text, video_at);
    if (!video_control)
        return 0;
    description.videoCodec = video;
    tracks.videoControl = *video_control;

    if (video == SDK_CODEC_H264 && !parse_parameter_sets(text, description))
        return 0;
    if (video == SDK_CODEC_MPEG4 && !parse_config_text(text, description))
        return 0;

    // The audio names are searched from m=audio to the end of the text: cameras write the
    // video section first.
    description.audioCodec = SDK_CODEC_NO_AUDIO;
    std::size_t audio_at = text.find("m=audio");
    if (audio_at != std::string_view::npos) {
        description.audioCodec = audio_codec(text.substr(audio_at));
        std::optional<std::string_view> audio_control = control_after(text, audio_at);
        if (audio_control)
            tracks.audioControl = *audio_control;
        else
            description.audioCodec = SDK_CODEC_NO_AUDIO;
    }
    return 1;
}
