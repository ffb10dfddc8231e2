// A depacketiser knows the RTP payload format of one video codec: where frames start and
// end, which leading bytes to drop, whether a frame is a key frame, and the picture size.
#pragma once

#include <cstdint>

class CFrameBuffer;

class CIParser {
public:
    // 1 when the picture size was found in `data` and written to the frame buffer.
    virtual int ParseConfig(const std::uint8_t *data, int length) = 0;
    // After ParsePayload, on what it left: may set the key-frame field and the end flag;
    // returns further leading bytes to drop.
    virtual int CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                              const std::uint8_t *videoBuffer, int collected, CFrameBuffer &frames) = 0;
    // First, on the RTP payload: `*newFrame` says the time stamp changed and `*end` holds the
    // marker bit on entry; may change both; returns the leading bytes to drop.
    virtual int ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, CFrameBuffer &frames,
                             int collect) = 0;
    virtual ~CIParser() = default;
};

// Every depacketiser writes the picture size into its frame buffer's width and height.
class CSizedParser : public CIParser {
protected:
    CSizedParser(std::int32_t &width, std::int32_t &height) : width_(width), height_(height) {}
    std::int32_t &width_;
    std::int32_t &height_;
};
