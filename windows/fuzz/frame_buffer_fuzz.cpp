// SetBufferData over a stream of packets for each video codec: the first byte picks the
// video and audio codecs, then records of flags (bit 0: audio), a 16-bit length and the
// packet follow. The description's parameter sets come from the fuzzer too.
#include "frame_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    StreamDescription description{};
    description.videoCodec = data[0] % 3;
    description.audioCodec = 4 + (data[0] >> 2) % 8;
    std::size_t at = 1;
    if (description.videoCodec == SDK_CODEC_H264) {
        std::size_t sps = std::min<std::size_t>(data[at] % 64, size - at - 1);
        std::memcpy(description.sps, data + at + 1, sps);
        description.spsLength = static_cast<int>(sps);
        at += 1 + sps;
    } else if (description.videoCodec == SDK_CODEC_MPEG4) {
        std::size_t text = std::min<std::size_t>(data[at] * 2u, size - at - 1);
        std::memcpy(description.configText, data + at + 1, std::min<std::size_t>(text, 1023));
        description.configTextLength = static_cast<int>(std::min<std::size_t>(text, 1023));
        at += 1 + text;
    }
    CFrameBuffer frames;
    frames.SetHandSharkingData(description);
    while (at + 3 <= size) {
        int audio = data[at] & 1;
        std::size_t length = std::min<std::size_t>(data[at + 1] << 8 | data[at + 2], size - at - 3);
        // Each packet in a buffer of its own size, so reading past it is caught.
        std::vector<std::uint8_t> packet(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        int buffered = static_cast<int>(length);
        SDK_FrameInfo frame{};
        if (frames.SetBufferData(packet.data(), &buffered, audio ? 0 : 1, static_cast<int>(length), &frame) == 1) {
            if (frame.lLen < 0 || (frame.lLen > 0 && frame.pBuf == nullptr))
                __builtin_trap();
            volatile std::uint8_t touch = frame.lLen > 0 ? frame.pBuf[frame.lLen - 1] : 0;
            (void)touch;
        }
        if (buffered != 0)
            __builtin_trap();
    }
    return 0;
}
