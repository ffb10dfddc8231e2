// JPEG over RTP (RFC 2435): rebuilds a complete JPEG header (JFIF, restart interval,
// quantisation tables from Q or in-band, the standard Huffman tables) for every frame.
#pragma once

#include "depacketiser.h"

#include <cstddef>
#include <span>
#include <vector>

class CParserMJPEG final : public CSizedParser {
public:
    CParserMJPEG(std::int32_t &width, std::int32_t &height) : CSizedParser(width, height) {}

    int ParseConfig(const std::uint8_t *, int) override { return 0; }
    int CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                      const std::uint8_t *videoBuffer, int collected, FrameSink &frames) override;
    int ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, FrameSink &frames,
                     int collect) override;
};

// The 128 bytes of luminance and chrominance tables (zig-zag order) for quality `q`.
void JpegTablesFromQ(int q, std::uint8_t out[128]);

// The JPEG header of a frame: `type` decides the sampling, `tables` the quantisation
// segments, `restartInterval` 0 writes no DRI segment.
std::vector<std::uint8_t> JpegHeader(int type, int width, int height, int restartInterval,
                                     std::span<const std::uint8_t> tables);
