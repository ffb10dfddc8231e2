/*
 * Chooses the codec, reply name and bit rate of one audio source from the configuration tree, and
 * turns an AMR bit rate into a mode number. The source number and the configured prefix form the
 * dotted keys, each read through a helper that gives nothing for a missing or unreadable value. A
 * source without a usable codec therefore yields nothing, while a missing bit rate falls back to a
 * default.
 */
#include "audio_config.h"

#include "cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::optional<std::string> value_of(cfg_node *root, const std::string &key)
{
    char value[128];
    cfg_node *node = cfg_find_param_node(root, key.c_str());
    if (node == nullptr || cfg_get_param_value(node, value, sizeof value) != 0)
        return std::nullopt;
    return std::string(value);
}

// The key is in kbit/s and may have a fraction: "4.75" becomes 4750. Text that is no number reads
// as 0 and gives the fallback.
int bit_rate_of(cfg_node *root, const std::string &base, const char *type, int fallback)
{
    auto kbit = value_of(root, base + "Codec." + type + ".BitRate");
    if (!kbit)
        return fallback;
    int rate = static_cast<int>(std::strtod(kbit->c_str(), nullptr) * 1000);
    return rate > 0 ? rate : fallback;
}

// The index is the mode number, so the order must not change.
constexpr int kAmrRates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

} // namespace

std::optional<AudioCodecChoice> audio_codec_of_source(cfg_node *root, int source)
{
    auto count = value_of(root, "Audio.Count");
    if (source < 0 || !count || source >= std::atoi(count->c_str()))
        return std::nullopt;
    std::string base = "Audio." + value_of(root, "Audio.Prifix").value_or("") + std::to_string(source) + ".";
    auto type = value_of(root, base + "Codec.Type");
    if (!type)
        return std::nullopt;
    if (*type == "G711") {
        auto mode = value_of(root, base + "Codec.G711.Mode");
        if (mode == "ulaw")
            return AudioCodecChoice{AUDIO_WIRE_ULAW, "g.711_u-law", 64000};
        if (mode == "alaw")
            return AudioCodecChoice{AUDIO_WIRE_ALAW, "g.711_a-law", 64000};
        return std::nullopt;
    }
    if (*type == "AAC")
        return AudioCodecChoice{AUDIO_WIRE_AAC, "AAC", bit_rate_of(root, base, "AAC", kAacDefaultBitRate)};
    if (*type == "AMR")
        return AudioCodecChoice{AUDIO_WIRE_AMR_NB, "AMR", bit_rate_of(root, base, "AMR", kAmrDefaultBitRate)};
    if (*type == "PCM")
        return AudioCodecChoice{AUDIO_WIRE_L16, "PCM", 128000};
    return std::nullopt;
}

int amr_mode_from_bitrate(int bitRate)
{
    int best = 0;
    for (int mode = 0; mode < 8; ++mode) {
        if (kAmrRates[mode] == bitRate)
            return mode;
        // The strict comparison keeps the lower rate on a tie: 4950 is 200 away from both 4750 and
        // 5150 and gives mode 0, while 5000 gives mode 1.
        if (std::abs(kAmrRates[mode] - bitRate) < std::abs(kAmrRates[best] - bitRate))
            best = mode;
    }
    std::fprintf(stderr, "Using bitrate %d\n", kAmrRates[best]);
    return best;
}
