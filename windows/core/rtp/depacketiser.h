// A depacketiser knows the RTP payload format of one video codec: where frames start and
// end, which leading bytes to drop, whether a frame is a key frame, and the picture size.
#pragma once

#include <cstddef>
#include <cstdint>

// What a depacketiser may do to the video frame its owner assembles.
class FrameSink {
public:
    // Bytes of the frame collected so far.
    virtual int CollectedLength() const = 0;
    // Drops the collected bytes: a new frame starts.
    virtual void ResetCollected() = 0;
    // Replaces the collected bytes (a rebuilt JPEG header, a start code).
    virtual void SetCollected(const std::uint8_t *bytes, std::size_t size) = 0;
    // The picture size is known from the payload itself.
    virtual void MarkMediaReady() = 0;
    // Frames are passed on even when their first packet was not seen.
    virtual void ForceDecode() = 0;
    // An H.264 SPS or PPS that came in band (NAL header byte first); nothing is collected.
    virtual void ParameterSetInBand(const std::uint8_t *nal, std::size_t size) = 0;

protected:
    ~FrameSink() = default;
};

class CIParser {
public:
    // 1 when the picture size was found in `data` and written to width and height.
    virtual int ParseConfig(const std::uint8_t *data, int length) = 0;
    // After ParsePayload, on what it left: may set the key-frame field and the end flag;
    // returns further leading bytes to drop.
    virtual int CheckKeyFrame(int newFrame, int *end, std::int32_t *keyFrame, const std::uint8_t *data, int length,
                              const std::uint8_t *videoBuffer, int collected, FrameSink &frames) = 0;
    // First, on the RTP payload: `*newFrame` says the time stamp changed and `*end` holds the
    // marker bit on entry; may change both; returns the leading bytes to drop.
    virtual int ParsePayload(int *newFrame, int *end, std::uint8_t *data, int length, FrameSink &frames,
                             int collect) = 0;
    virtual ~CIParser() = default;
};

// Every depacketiser writes the picture size into its owner's width and height.
class CSizedParser : public CIParser {
protected:
    CSizedParser(std::int32_t &width, std::int32_t &height) : width_(width), height_(height) {}
    std::int32_t &width_;
    std::int32_t &height_;
};
