// Turns the RTP packets of one stream into whole frames: strips the RTP header, lets the
// video codec's depacketiser mark frame starts, ends and key frames, checks the sequence
// numbers, waits for a key frame after a loss, prefixes key frames with the codec
// configuration (H.264: the description's parameter sets, or without them those in band),
// and describes each frame in an SDK_FrameInfo.
#pragma once

#include "depacketiser.h"
#include "h264_key_sets.h"
#include "stream_description.h"
#include "VexaSDK.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct MediaBuffer {
    std::unique_ptr<std::uint8_t[]> data; // capacity + 16 bytes
    int length = 0;                       // collected bytes of the current frame
    int capacity = 0;
    int prefix = 0;                       // codec configuration kept before the collected bytes
    std::uint16_t lastSequence = 0xFFFF;
    std::uint32_t lastTimeStamp = 0xFFFFFFFF; // network order

    // Keeps prefix and collected bytes; grows (never shrinks) to hold `size` bytes.
    void Reserve(int size);
};

class CFrameBuffer : public FrameSink {
public:
    CFrameBuffer();
    virtual ~CFrameBuffer() = default;
    CFrameBuffer(const CFrameBuffer &) = delete;
    CFrameBuffer &operator=(const CFrameBuffer &) = delete;

    // Once per connection, after the SETUP replies: the codecs, the video depacketiser and
    // the key-frame prefix.
    void SetHandSharkingData(StreamDescription description);
    // One RTP packet; `*buffered` loses `length` in every case. 1 when a frame was completed
    // and described in `*frame` (its bytes stay valid until the next call).
    int SetBufferData(std::uint8_t *packet, int *buffered, int isVideo, int length, SDK_FrameInfo *frame);

    // For the depacketisers: the collected bytes of the video frame being assembled.
    int CollectedLength() const override { return video.length; }
    void ResetCollected() override { video.length = 0; }
    void SetCollected(const std::uint8_t *bytes, std::size_t size) override;
    void MarkMediaReady() override { mediaReady = 1; }
    void ForceDecode() override { force = 1; }
    // H.264: kept in front of each key frame when the description gave no usable sets.
    void ParameterSetInBand(const std::uint8_t *nal, std::size_t size) override;

    std::int32_t videoCodec = SDK_CODEC_NO_VIDEO;
    std::int32_t audioCodec = SDK_CODEC_NO_AUDIO;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t keyFrame = 0;
    std::int32_t waitingForKey = 1;
    std::unique_ptr<CIParser> parser;
    std::int32_t mediaReady = 0;
    std::int32_t audioSeen = 0;
    std::int32_t videoSeen = 0;
    MediaBuffer video;
    MediaBuffer audio;
    std::int32_t force = 0;

private:
    H264KeySets keySets;

    // Replaces the bytes kept in front of key frames; the collected bytes stay behind them.
    void SetVideoPrefix(std::span<const std::uint8_t> bytes);
    int VideoPacket(std::uint8_t *payload, int length, bool marker, std::uint16_t sequence, std::uint32_t timeStamp,
                    SDK_FrameInfo *frame);
    int AudioPacket(const std::uint8_t *payload, int length, std::uint32_t timeStamp, SDK_FrameInfo *frame);
};

// The picture description of a video codec for frames of `width` x `height`.
SDK_VideoInfo sdk_video_info(int codec, int width, int height);
