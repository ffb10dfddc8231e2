/*
 * Turns the text of an update message into checked numbers and into changes of a record that the
 * caller owns. Each reader fetches its items by name through Item, so they take effect in the
 * order of the calls here, not of the tags in the text. A profile update first settles the Type,
 * then the codec, and only then the items that depend on both. No state is kept between calls, and
 * locking is left to the caller.
 */
#include "stream_cgi.h"

#include "stream_config.h"
#include "stream_config_values.h"
#include "tag_items.h"
#include "text_scan.h"

#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>

namespace {

constexpr int kValueSize = 128;
constexpr int kTypeSize = 32;
constexpr int kAudioCodecSize = 36;

// One item's value, read into a buffer of the message's fixed size (longer values cut).
template <int Size = kValueSize>
struct Item {
    char value[Size];
    bool present;
    Item(const char *message, const char *name) : present(get_tag_value(message, name, value, Size) == 0)
    {
        if (!present)
            value[0] = '\0';
    }
};

std::optional<int32_t> int_in(const char *text, int32_t minimum, int32_t maximum)
{
    std::optional<int32_t> value = stream_config_parse_int(text);
    if (!value || *value < minimum || *value > maximum)
        return std::nullopt;
    return value;
}

std::optional<int32_t> any_int(const char *text)
{
    return int_in(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

bool is_on(const char *v) { return strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0; }
bool is_off(const char *v) { return strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0; }

void copy_text(char *dest, std::size_t size, const char *src)
{
    copy_string_bounded(dest, static_cast<int>(size), src);
}

// Logs an item whose value changes nothing.
void ignored(const char *name, const char *value, const char *why)
{
    // Bytes outside printable ASCII become '?', so a value holding a line break is logged on one
    // line and cannot start a log line of its own.
    std::string shown(value);
    for (char &c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    VLOG(kLogAlways, "profile update: %s=%s %s: unchanged\n", name, shown.c_str(), why);
}

// Reads an integer item into `field` when it is one within [minimum, maximum].
template <typename Field>
void set_int(const char *message, const char *name, Field &field, int32_t minimum, int32_t maximum)
{
    Item item(message, name);
    if (!item.present)
        return;
    // The cast does not check the width of the field, so the range given must fit it. On failure
    // the field keeps its old value.
    if (std::optional<int32_t> v = int_in(item.value, minimum, maximum))
        field = static_cast<Field>(*v);
    else
        ignored(name, item.value, "is not a number in its range");
}

template <typename Field>
void set_int(const char *message, const char *name, Field &field)
{
    set_int(message, name, field, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// The codec that codec-bound items are meant for, as the record names it ("MJPEG" is
// "JPEG"); "" without a Type. nullopt for a Type that is neither.
std::optional<std::string> message_type(const char *message)
{
    Item<kTypeSize> type(message, "Type");
    // Empty text is not a failure: the profile items still apply and only the codec-bound ones are
    // passed over.
    if (!type.present)
        return std::string();
    if (strcasecmp(type.value, "MJPEG") == 0)
        return std::string("JPEG");
    if (strcasecmp(type.value, "H264") == 0)
        return std::string("H264");
    VLOG(kLogAlways, "invalid Type(%s)\n", type.value);
    return std::nullopt;
}

// Must run before apply_codec_bound, which compares the message's Type with the name set here.
// Name and id change together; an unknown codec leaves both as they were.
void apply_codec(const char *message, StreamTrack &video)
{
    Item item(message, "Codec");
    if (!item.present)
        return;
    if (strcasecmp(item.value, "MJPEG") == 0) {
        copy_text(video.codecName, sizeof video.codecName, "JPEG");
        video.codecId = CODEC_ID_JPEG;
        video.bMode = RATE_VBR;
    } else if (strcasecmp(item.value, "H264") == 0) {
        copy_text(video.codecName, sizeof video.codecName, "H264");
        video.codecId = CODEC_ID_H264;
    } else if (strcasecmp(item.value, "MPEG4") == 0) {
        copy_text(video.codecName, sizeof video.codecName, "MPEG4");
        video.codecId = CODEC_ID_MPEG4;
    } else {
        ignored("Codec", item.value, "is not a codec");
    }
}

// The items that apply only when the message's Type names the copy's codec.
void apply_codec_bound(const char *message, const std::string &type, StreamTrack &video)
{
    // Worked out once, after any Codec item has been applied. A JPEG copy that receives Codec
    // H264, Type H264 and FPS 10 is already named "H264" here, so the FPS counts; without the
    // Codec item it would be passed over. An empty Type matches no codec.
    const bool active = !type.empty() && strcasecmp(type.c_str(), video.codecName) == 0;
    // Gives nothing both for a missing item and for one meant for another codec; only the second
    // case is logged.
    auto item_for = [&](const char *name) -> std::optional<Item<>> {
        Item item(message, name);
        if (!item.present)
            return std::nullopt;
        if (!active) {
            VLOG(kLogAlways, "Codec %s is not active(%s)\n", video.codecName, type.c_str());
            return std::nullopt;
        }
        return item;
    };

    if (auto item = item_for("Resolution")) {
        std::optional<StreamPictureSize> size = stream_config_parse_resolution(item->value);
        if (size) {
            video.width = size->width;
            video.height = size->height;
        } else {
            VLOG(kLogAlways, "Error width & height\n");
        }
    }
    if (auto item = item_for("FPS")) {
        // As the configuration reader takes it: at least 1, at most the capture rate.
        if (std::optional<int32_t> fps = int_in(item->value, 1, std::numeric_limits<int32_t>::max()))
            video.fps = std::min(*fps, kStreamCaptureFpsMax);
        else
            ignored("FPS", item->value, "is not a frame rate of 1 or more");
    }
    // IFramePeriod is bound to the copy's codec, not to the message's Type.
    if (Item item(message, "IFramePeriod"); item.present && video.codecId == CODEC_ID_H264) {
        char *end = nullptr;
        float period = std::strtof(item.value, &end);
        // strtof stops at the first character it cannot use and also takes "inf" and "nan", so the
        // test asks that something was read, nothing is left over and the result is finite and not
        // negative. "1.5" is taken; "2s" and "-1" are not.
        if (end != item.value && *end == '\0' && std::isfinite(period) && period >= 0)
            video.IFramePeriod = period;
        else
            ignored("IFramePeriod", item.value, "is not a period");
    }
    // Constant rate is taken only for H264: "cbr" with a JPEG Type matches no branch and, like an
    // unknown word, leaves the mode as it was without a log entry.
    if (auto item = item_for("bMode")) {
        if (strcasecmp(item->value, "auto") == 0)
            video.bMode = RATE_AUTO;
        else if (strcasecmp(item->value, "cbr") == 0 && type == "H264")
            video.bMode = RATE_CBR;
        else if (strcasecmp(item->value, "vbr") == 0)
            video.bMode = RATE_VBR;
        else if (strcasecmp(item->value, "vbrm") == 0)
            video.bMode = RATE_VBRM;
    }
    if (auto item = item_for("quality"))
        copy_text(video.quality, sizeof video.quality, item->value);
    if (auto item = item_for("MaxQuality")) {
        if (std::optional<int32_t> q = any_int(item->value))
            video.MaxQuality = *q;
        else
            ignored("MaxQuality", item->value, "is not a number");
    }
    if (auto item = item_for("MinQuality")) {
        if (std::optional<int32_t> q = any_int(item->value))
            video.MinQuality = *q;
        else
            ignored("MinQuality", item->value, "is not a number");
    }
    // A bare number counts here but not for BitRate below: "3000" sets MaxBitRate to 3000, while
    // BitRate needs "3000k", which becomes 3000000.
    if (auto item = item_for("MaxBitRate")) {
        if (std::optional<int32_t> rate = stream_cgi_parse_rate(item->value, true))
            video.MaxBitRate = *rate;
        else
            ignored("MaxBitRate", item->value, "is not a bit rate");
    }
    if (auto item = item_for("BitRate")) {
        if (std::optional<int32_t> rate = stream_cgi_parse_rate(item->value, false))
            video.bitrate = *rate;
        else
            ignored("BitRate", item->value, "is not a bit rate with k or M");
    }
}

} // namespace

// Strips one unit letter, checks the remaining characters itself and only then converts: "1.5M"
// gives 1.5 times 1000000, so 1500000. Empty text and a lone unit letter give nullopt.
std::optional<int32_t> stream_cgi_parse_rate(const char *text, bool plain_allowed)
{
    std::string_view number(text);
    double scale = 1;
    if (!number.empty()) {
        char last = number.back();
        if (last == 'k' || last == 'K')
            scale = 1000;
        else if (last == 'm' || last == 'M')
            scale = 1000000;
    }
    if (scale == 1 && !plain_allowed)
        return std::nullopt;
    if (scale != 1)
        number.remove_suffix(1);
    // Digits with at most one decimal point, nothing else.
    bool digits = false, point = false;
    // strtod would also take signs, exponents, hexadecimal and leading blanks; this loop refuses
    // them, so "1e3" or "-5" never reaches it.
    for (char c : number) {
        if (c >= '0' && c <= '9')
            digits = true;
        else if (c == '.' && !point)
            point = true;
        else
            return std::nullopt;
    }
    if (!digits || number.size() > 20)
        return std::nullopt;
    // The view is not terminated where the unit letter was cut off, so strtod gets a string of its
    // own.
    double value = std::strtod(std::string(number).c_str(), nullptr) * scale;
    // Checked before the cast, because converting a double beyond the range of int32_t is
    // undefined: "2147M" fits as 2147000000, "2148M" is refused.
    if (!(value <= static_cast<double>(std::numeric_limits<int32_t>::max())))
        return std::nullopt;
    return static_cast<int32_t>(value);
}

ProfileUpdateServerItems stream_cgi_server_items(const char *message)
{
    ProfileUpdateServerItems items;
    // Each port is read on its own, so a bad one is logged and left empty without affecting the
    // others.
    auto read = [&](const char *name, int32_t minimum, std::optional<int32_t> &out) {
        Item item(message, name);
        if (!item.present)
            return;
        out = int_in(item.value, minimum, 65535);
        if (!out)
            ignored(name, item.value, "is not a port in its range");
    };
    read("rtsp_port", 1, items.rtspPort);
    read("rtp_start", 1025, items.rtpStart);
    read("rtp_end", 1025, items.rtpEnd);
    return items;
}

RtpPortRange stream_cgi_rtp_range(RtpPortRange range, const ProfileUpdateServerItems &items)
{
    // Both ends given: the new range as asked for. Taken one after the other, a range
    // moved above the current one would keep its old end as its start.
    if (items.rtpStart && items.rtpEnd) {
        // From 5000-6000, a request for 7000 and 8000 gives 7000-8000; the single steps below
        // would have made 6000-7000 and then 6000-8000.
        range = {*items.rtpStart, *items.rtpEnd};
        if (range.start > range.end)
            std::swap(range.start, range.end);
        return range;
    }
    // At most one of the two steps below runs. A start of 7000 on 5000-6000 crosses the end and
    // gives 6000-7000.
    if (items.rtpStart) {
        range.start = *items.rtpStart;
        if (range.start > range.end)
            std::swap(range.start, range.end);
    }
    if (items.rtpEnd) {
        range.end = *items.rtpEnd;
        if (range.end < range.start)
            std::swap(range.start, range.end);
    }
    return range;
}

std::optional<ProfileUpdateAudio> stream_cgi_audio_items(const char *message)
{
    Item source(message, "asource");
    if (!source.present)
        return std::nullopt;
    ProfileUpdateAudio audio{};
    std::optional<int32_t> number = any_int(source.value);
    // A bad number still returns a part, marked not valid, so the message is not mistaken for a
    // profile update; stream_cgi_apply_audio_codec then refuses it for each profile.
    audio.valid = number.has_value();
    audio.source = number.value_or(-1);
    if (!audio.valid)
        ignored("asource", source.value, "is not a number");
    Item<kAudioCodecSize> codec(message, "acodec");
    audio.hasCodec = codec.present;
    copy_text(audio.codec, sizeof audio.codec, codec.value);
    return audio;
}

bool stream_cgi_apply_audio_codec(int number, StreamProfile *profile, const ProfileUpdateAudio &audio)
{
    // The comparison is case-sensitive, so a name that differs only in case counts as a change.
    // The record is written in place, so the caller must hold its locks.
    if (!audio.valid || !audio.hasCodec || profile->audio.source != audio.source ||
        std::strcmp(profile->audio.codecName, audio.codec) == 0)
        return false;
    VLOG(kLogAlways, "StreamProfile[%d] audio codec %s => %s\n", number, profile->audio.codecName, audio.codec);
    copy_text(profile->audio.codecName, sizeof profile->audio.codecName, audio.codec);
    stream_config_codec_id(&profile->audio.codecId, audio.codec);
    return true;
}

int stream_cgi_profile_index(const char *message)
{
    Item item(message, "index");
    if (!item.present)
        return -1;
    std::optional<int32_t> index = int_in(item.value, 0, kStreamConfiguredProfileMax - 1);
    if (!index)
        ignored("index", item.value, "is not a profile 0..9");
    return index.value_or(-1);
}

int stream_cgi_apply_profile(const char *message, StreamProfile *copy, const AudioSourceLookup &lookup)
{
    // The Type is settled before anything is written, so a bad one leaves the copy untouched.
    std::optional<std::string> type = message_type(message);
    if (!type)
        return -1;
    StreamTrack &video = copy->video;
    if (Item item(message, "UMedia"); item.present)
        copy_text(copy->accessName, sizeof copy->accessName, item.value);
    // Anything but an explicit "off" or "no" turns this on, whereas AudioOn and Authentication
    // below are turned off by anything but "yes" or "on".
    if (Item item(message, "AcceptStreaming"); item.present)
        copy->acceptStreaming = is_off(item.value) ? 0 : 1;
    set_int(message, "multicast", copy->multicast);
    if (Item item(message, "IPAddress"); item.present) {
        in_addr group{};
        if (inet_pton(AF_INET, item.value, &group) == 1)
            copy->multicastGroup = group.s_addr;
        else
            ignored("IPAddress", item.value, "is not a dotted IPv4 address");
    }
    set_int(message, "VideoPort", copy->videoPort, 1, 65535);
    set_int(message, "AudioPort", copy->audioPort, 1, 65535);
    set_int(message, "ttl", copy->ttl, 0, std::numeric_limits<int16_t>::max());
    set_int(message, "Source", video.source, 0, std::numeric_limits<int32_t>::max());
    apply_codec(message, video);
    set_int(message, "profile", video.profile);
    apply_codec_bound(message, *type, video);
    // Quant is read by nobody: the encoder chooses its quantiser from the rate settings.
    if (Item item(message, "AudioOn"); item.present)
        copy->audioOn = is_on(item.value) ? 1 : 0;
    if (Item item(message, "aprofile"); item.present) {
        // An empty lookup function counts as a failed lookup. By now earlier items may have been
        // written, which is why -1 makes the copy unusable.
        std::optional<int32_t> source = lookup ? lookup(item.value) : std::nullopt;
        if (!source)
            return -1;
        copy->audio.source = *source;
    }
    set_int(message, "OSDEnabled", video.osd);
    if (Item item(message, "Authentication"); item.present)
        copy->authentication = is_on(item.value) ? 1 : 0;
    return 0;
}
