#include "video_control.h"

#include "encoder_codec.h"
#include "tag_items.h"
#include "text_scan.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};
using TagValue = std::unique_ptr<char, FreeDeleter>;

uint32_t read_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void append_hex(std::string &out, const uint8_t *bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
}

// Largest parameter sets the reply carries.
constexpr uint32_t kMaxSps = 127;
constexpr uint32_t kMaxPps = 31;

} // namespace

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

bool video_control_live_tags(const char *text, EncoderContext *settings)
{
    bool any = false;
    if (TagValue v{dup_tag_value(text, "bMode")}) {
        settings->bMode = std::atoi(v.get());
        any = true;
    }
    if (TagValue v{dup_tag_value(text, "quality")}) {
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
    if (std::strcmp(codec_name, "H264") == 0) {
        // Parameter sets from the configuration block, each within the block's bounds.
        const uint8_t *block = context.config;
        uint32_t block_size = context.config_size <= kCodecConfigMax ? context.config_size : 0;
        uint32_t sps_size = block_size >= 4 ? read_le32(block) : 0;
        if (sps_size > block_size - 4 || sps_size > kMaxSps)
            sps_size = 0;
        uint32_t pps_at = 4 + sps_size;
        uint32_t pps_size = block_size >= pps_at + 4 ? read_le32(block + pps_at) : 0;
        if (pps_size > block_size - pps_at - 4 || pps_size > kMaxPps)
            pps_size = 0;
        reply += "<SPS>";
        append_hex(reply, block + 4, sps_size);
        reply += "</SPS><PPS>";
        append_hex(reply, block + pps_at + 4, pps_size);
        reply += "</PPS>";
    }
    if (reply.size() + 1 > size)
        return 0;
    std::memcpy(buffer, reply.c_str(), reply.size() + 1);
    return reply.size() + 1;
}
