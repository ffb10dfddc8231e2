// MPEG-4 Visual over RTP (RFC 3016): frames start with a new time stamp and end at the
// marker bit; the picture size comes from the VOL header of the config text.
#pragma once

#include "depacketiser.h"

#include <cstddef>
#include <vector>

class CParserMPEG4 final : public CSizedParser {
public:
    CParserMPEG4(std::int32_t &width, std::int32_t &height) : CSizedParser(width, height) {}

    // `data` is the hexadecimal config text (at most 256 characters).
    int ParseConfig(const std::uint8_t *data, int length) override;
    int CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                      const std::uint8_t *videoBuffer, int collected, FrameSink &frames) override;
    int ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, FrameSink &frames,
                     int collect) override;
};

// Two characters a byte, high nibble first; a lone last character is ignored.
std::vector<std::uint8_t> DecodeHexText(const char *text, std::size_t length);
