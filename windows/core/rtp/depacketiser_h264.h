// H.264 over RTP (RFC 6184): single NAL units, aggregation units (skipped) and
// fragmentation units; every NAL unit is a frame of its own. Parameter sets in band, alone
// or in a STAP-A, go to the owner, which keeps them when the description had none.
#pragma once

#include "depacketiser.h"

class CParserH264 final : public CSizedParser {
public:
    CParserH264(std::int32_t &width, std::int32_t &height) : CSizedParser(width, height) {}

    // Reads the picture size from the first SPS (00 00 00 01, NAL type 7) in `data`: the
    // size the decoder outputs, its cropping window applied (1080 lines, not 1088).
    int ParseConfig(const std::uint8_t *data, int length) override;
    int CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                      const std::uint8_t *videoBuffer, int collected, FrameSink &frames) override;
    int ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, FrameSink &frames,
                     int collect) override;
};
