// The profile-update message of the web configuration: one text of tag items per
// connection ("<index>0</index><Type>H264</Type><FPS>10</FPS>..."). Server-wide items move
// the RTSP port and the RTP port range, an audio-codec part changes the codec of every
// profile of one audio source, a profile part changes one stream profile.
//
// Pure readers over the text and a working copy of a record: nothing here locks, sends or
// saves (stream_cgi_server.h does that). An item whose value does not read as what it
// stands for changes nothing; an invalid index, Type or audio-source lookup drops the
// whole profile part.
#pragma once

#include "stream_types.h"

#include <cstdint>
#include <functional>
#include <optional>

// Longest message taken; a longer one is refused whole.
inline constexpr int kProfileUpdateMax = 1023;

struct ProfileUpdateServerItems {
    std::optional<int32_t> rtspPort; // 1..65535
    std::optional<int32_t> rtpStart; // 1025..65535
    std::optional<int32_t> rtpEnd;   // 1025..65535
};

// The server-wide items of the message; values outside their ranges are left out.
ProfileUpdateServerItems stream_cgi_server_items(const char *message);

struct RtpPortRange {
    int32_t start, end;
};
// The range after the message's start or end (swapping the two when they cross); with
// both, the range they give. The next port to hand out becomes the new start.
RtpPortRange stream_cgi_rtp_range(RtpPortRange current, const ProfileUpdateServerItems &items);

struct ProfileUpdateAudio {
    bool valid;    // asource read as a number
    int32_t source;
    bool hasCodec;
    char codec[16]; // first 15 characters of acodec
};
// The audio-codec part: nullopt when the message has no asource (it then has a profile
// part instead).
std::optional<ProfileUpdateAudio> stream_cgi_audio_items(const char *message);
// Gives profile `number` the part's codec when it uses the part's audio source and its
// codec name differs exactly; true when the record changed.
bool stream_cgi_apply_audio_codec(int number, StreamProfile *profile, const ProfileUpdateAudio &audio);

// The profile the message changes: 0..9, or -1 (no index, not a number, out of range).
int stream_cgi_profile_index(const char *message);

// The index of an audio source by its name in the device configuration, read afresh;
// nullopt when the configuration cannot be read.
using AudioSourceLookup = std::function<std::optional<int32_t>(const char *name)>;

// Applies the profile items, in their fixed order, to the working copy. 0, or -1 when the
// profile part is dropped (invalid Type, or the audio source could not be looked up): the
// copy may then be half changed and must not be used.
int stream_cgi_apply_profile(const char *message, StreamProfile *copy, const AudioSourceLookup &lookup);

// A bit rate item: "<number>k" or "K" times 1000, "m" or "M" times 1000000, else (only
// when `plain_allowed`) the number itself; truncated. nullopt for anything else.
std::optional<int32_t> stream_cgi_parse_rate(const char *text, bool plain_allowed);
