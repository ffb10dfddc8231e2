/*
 * Interprets the text a stream client sends and composes the answer to CODEC, keeping no state
 * between calls. A text is searched for a control word, and separately for rate tags that are
 * written straight into the encoder settings. The reply is assembled from the encoder context in a
 * growing string and copied to the caller's buffer only if it fits as a whole. For H264 the
 * parameter sets are read out of the context's configuration block and added as hexadecimal.
 */
#include "video_control.h"

#include "encoder_codec.h"
#include "parameter_set_block.h"
#include "tag_items.h"
#include "text_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <strings.h>

namespace {

// Releases the strings from dup_tag_value with free() when a TagValue goes out of scope, so no
// branch has to do it.
struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using TagValue = std::unique_ptr<char, FreeDeleter>;

// Two digits per byte, high half first: 0x1F is appended as "1F". A count of 0 appends nothing.
void append_hex(std::string &out, const uint8_t *bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// Largest parameter sets the reply carries.
constexpr std::size_t kMaxSps = 127;
// In hexadecimal this is at most 62 characters, and the largest SPS takes 254.
constexpr std::size_t kMaxPps = 31;

} // namespace

// The order of the tests decides, not the position in the text: "CODEC STOP" is Stop. The words
// are found anywhere, also inside longer words.
VideoControlWord video_control_word(const char *text)
{
    if (contains_nocase(text, "QUIT"))
        return VideoControlWord::Quit;
    if (contains_nocase(text, "STOP"))
        return VideoControlWord::Stop;
    if (contains_nocase(text, "START"))
        return VideoControlWord::Start;
    if (contains_nocase(text, "IFRAME"))
        return VideoControlWord::Iframe;
    if (contains_nocase(text, "CODEC"))
        return VideoControlWord::Codec;
    return VideoControlWord::None;
}

// Each tag is looked up on its own, and a field whose tag is absent keeps its value. Numbers go
// through atoi or atof, so a value that is not a number is stored as 0 and still counts as
// present.
bool video_control_live_tags(const char *text, EncoderContext *settings)
{
    bool any = false;
    if (TagValue v{dup_tag_value(text, "bMode")}) {
        settings->bMode = std::atoi(v.get());
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "quality")}) {
        // A longer word is cut to the field and always terminated.
        std::snprintf(settings->qstr, sizeof settings->qstr, "%s", v.get());
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "fps")}) {
        settings->dwFrameRate = static_cast<uint32_t>(std::atoi(v.get()));
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "bitrate")}) {
        settings->dwBitRate = static_cast<uint32_t>(std::atoi(v.get()));
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "MaxBitRate")}) {
        settings->dwMaxBitRate = static_cast<uint32_t>(std::atoi(v.get()));
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "gop")}) {
        settings->gop = std::atoi(v.get());
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "iperiod")}) {
        settings->dwIFramePeriod = static_cast<float>(std::atof(v.get()));
        any = true;
    }
    return any;
}

std::size_t video_codec_reply(char *buffer, std::size_t size, const char *codec_name, const EncoderContext &context)
{
    char head[256];
    std::snprintf(head, sizeof head,
                  "<Codec>%s</Codec><Resolution>%ux%u</Resolution><FPS>%u</FPS><RateControl>%d</RateControl>"
                  "<BitRate>%u</BitRate>",
                  codec_name, context.width, context.height, context.dwFrameRate, context.bMode, context.dwBitRate);
    std::string reply = head;
    // Exact comparison: only "H264" in upper case gets the parameter sets.
    if (std::strcmp(codec_name, "H264") == 0) {
        // Parameter sets from the configuration block; a broken block gives none, a set
        // too long for the reply is left out on its own.
        ParameterSets sets{};
        // A size above kCodecConfigMax is treated as an empty block, so nothing is read past the
        // array.
        std::span<const uint8_t> block(context.config, context.config_size <= kCodecConfigMax ? context.config_size : 0);
        // Clears whatever a failed read may have filled in; both tags then appear empty.
        if (parameter_set_block_read(block, &sets) != ParameterSetBlockRead::Block)
            sets = ParameterSets{};
        // The SPS and PPS tags are written even without content, so the H264 reply keeps one
        // shape.
        reply += "<SPS>";
        if (sets.sps.size() <= kMaxSps)
            append_hex(reply, sets.sps.data(), sets.sps.size());
        reply += "</SPS><PPS>";
        if (sets.pps.size() <= kMaxPps)
            append_hex(reply, sets.pps.data(), sets.pps.size());
        reply += "</PPS>";
    }
    // The terminating NUL needs room too: a reply of 100 characters needs a size of at least 101.
    // On 0 the buffer is left untouched.
    if (reply.size() + 1 > size)
        return 0;
    std::memcpy(buffer, reply.c_str(), reply.size() + 1);
    return reply.size() + 1;
}
