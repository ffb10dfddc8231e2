/*
 * Appends the fixed tags that make a profile's text a request, and turns the tagged reply into
 * StreamProfileInfo fields. tag_value and has_tag do the searching for svc_parse_codec_reply,
 * which takes the video values from the reply but the audio values and codec name from the
 * request. The hex parameter sets are decoded first, because extradata and fmtp are built from
 * their bytes. No state is kept between calls.
 */
#include "svc_protocol.h"

#include "korrel_log.h"

#include "base64.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The value between <name> and </name>, exact case; empty (and a log line) when absent.
std::string tag_value(const char *text, const char *name, std::size_t limit)
{
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *start = std::strstr(text, open.c_str());
    const char *end = std::strstr(text, close.c_str());
    // A closing tag found before the opening tag ends counts as absent. In "<FPS>30</FPS>" the
    // opening tag is 5 long and the closing one starts at 7, so the value is "30".
    if (!start || !end || end < start + open.size()) {
        MEDIA_LOG("not found %s or %s", open.c_str(), close.c_str());
        return {};
    }
    start += open.size();
    std::string value(start, end);
    if (value.size() > limit)
        value.resize(limit);
    return value;
}

// Probes for an optional tag without the log line that tag_value writes when it is missing.
bool has_tag(const char *text, const char *name)
{
    std::string open = std::string("<") + name + ">";
    std::string close = std::string("</") + name + ">";
    const char *start = std::strstr(text, open.c_str());
    const char *end = std::strstr(text, close.c_str());
    return start && end && start < end;
}

// Two digits make one byte, so "674D401F" gives 67 4D 40 1F; an odd last digit is dropped and
// decoding stops once `size` bytes are written.
int hex_decode(const std::string &hex, uint8_t *out, int size)
{
    int count = 0;
    for (std::size_t i = 0; i + 1 < hex.size() && count < size; i += 2)
        out[count++] = static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return count;
}

} // namespace

// The explicit length 3 keeps the NUL in the search set; without a match the whole text is
// returned.
std::string svc_profile_text(const std::string &file_text)
{
    // Up to the first NUL, CR or LF: the file holds one command, and whatever follows
    // such a character must not reach the command server as part of it.
    return file_text.substr(0, file_text.find_first_of(std::string("\0\r\n", 3)));
}

std::string svc_stream_request(const std::string &profile_text) { return profile_text + "<Silent>1</Silent> "; }

std::string svc_snapshot_request(const std::string &profile_text)
{
    return profile_text + "<squality>75</squality><single>1</single> ";
}

int svc_parse_codec_reply(const char *reply, const char *request, StreamProfileInfo *info, char (&codec_name)[32])
{
    std::string codec = tag_value(reply, "Codec", 31);
    info->video_codec = media_source_get_codec_id_by_name(codec.c_str());
    std::string resolution = tag_value(reply, "Resolution", 31);
    // sscanf leaves alone what it cannot match, so a missing resolution ends as 0x0.
    info->width = info->height = 0;
    std::sscanf(resolution.c_str(), "%dx%d", &info->width, &info->height);
    info->fps = std::atoi(tag_value(reply, "FPS", 31).c_str());
    std::string sps = has_tag(reply, "SPS") ? tag_value(reply, "SPS", sizeof info->sps_hex - 1) : std::string();
    std::string pps = has_tag(reply, "PPS") ? tag_value(reply, "PPS", sizeof info->pps_hex - 1) : std::string();
    std::snprintf(info->sps_hex, sizeof info->sps_hex, "%s", sps.c_str());
    std::snprintf(info->pps_hex, sizeof info->pps_hex, "%s", pps.c_str());
    info->bitrate = std::atoi(tag_value(reply, "BitRate", 31).c_str());
    info->audio = 0;
    info->audio_codec = -1;
    info->audio_source = -1;
    info->extradata_len = 0;
    info->fmtp[0] = '\0';
    info->sps_len = hex_decode(sps, info->sps, sizeof info->sps);
    info->pps_len = hex_decode(pps, info->pps, sizeof info->pps);
    // Without an SPS, extradata and fmtp stay empty as reset above.
    if (info->sps_len > 0) {
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        uint8_t *out = info->extradata;
        std::memcpy(out, kStart, 4);
        std::memcpy(out + 4, info->sps, info->sps_len);
        std::memcpy(out + 4 + info->sps_len, kStart, 4);
        std::memcpy(out + 8 + info->sps_len, info->pps, info->pps_len);
        // The 8 counts two start codes: 4 bytes each of SPS and PPS give 16.
        info->extradata_len = info->sps_len + info->pps_len + 8;
        char sps64[256], pps64[256];
        b64_encode(info->sps, info->sps_len, sps64, sizeof sps64);
        b64_encode(info->pps, info->pps_len, pps64, sizeof pps64);
        // profile-level-id is SPS bytes 1 to 3, after the NAL header: 67 4D 40 1F gives 4D401F.
        std::snprintf(info->fmtp, sizeof info->fmtp, "profile-level-id=%02X%02X%02X;sprop-parameter-sets=%s,%s",
                      info->sps_len > 1 ? info->sps[1] : 0, info->sps_len > 2 ? info->sps[2] : 0,
                      info->sps_len > 3 ? info->sps[3] : 0, sps64, pps64);
    }
    std::snprintf(codec_name, sizeof codec_name, "%s", tag_value(request, "codec", 31).c_str());
    if (has_tag(request, "asource")) {
        info->audio = 1;
        info->audio_source = std::atoi(tag_value(request, "asource", 31).c_str());
        MEDIA_LOG("asource is set %d in profile %d", info->audio_source, info->index);
        info->audio_codec = media_source_get_codec_id_by_name(tag_value(request, "acodec", 31).c_str());
    }
    // A missing FPS tag reads as 0 and fails too, though `info` is already filled in.
    return info->fps > 0 ? 0 : -1;
}
