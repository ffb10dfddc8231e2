/*
 * Assembles received RTP packets into video and audio frames. SetHandSharkingData comes first: it
 * picks the parser for the video codec and prepares the configuration bytes that are kept as a
 * prefix in front of the collected video. SetBufferData then takes one packet at a time, strips
 * the RTP header and passes the payload to the video or audio path. In the video path the parser
 * decides on frame limits and key frames and calls back into this object through FrameSink, while
 * sequence numbers and the wait for a key frame decide what is kept. A result of 1 means that the
 * frame structure was filled; it points into the internal buffers.
 */
#include "frame_buffer.h"

#include "audio_info.h"
#include "depacketiser_h264.h"
#include "depacketiser_mjpeg.h"
#include "depacketiser_mpeg4.h"
#include "sdk_log.h"
#include "system.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kRtpHeaderBytes = 12;

// The first character goes into the lowest byte: "MJPG" becomes 0x47504A4D.
std::uint32_t fourcc(const char (&text)[5])
{
    return static_cast<std::uint32_t>(text[0]) | static_cast<std::uint32_t>(text[1]) << 8 |
           static_cast<std::uint32_t>(text[2]) << 16 | static_cast<std::uint32_t>(text[3]) << 24;
}

std::uint16_t read16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t read32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Leading bytes of an audio payload that are no audio: the AU header section of AAC and the
// MPEG audio header (4), the AMR payload header (1).
int audio_header_bytes(int codec)
{
    switch (codec) {
    case SDK_CODEC_MPEG_AUDIO:
    case SDK_CODEC_AAC:
        return 4;
    case SDK_CODEC_AMR_NB:
        return 1;
    default:
        return 0;
    }
}

// The RTP header's length with its CSRCs and extension; 0 when it reaches past the packet.
int rtp_header_length(const std::uint8_t *packet, int length)
{
    // The low four bits count the CSRC entries of 4 bytes each. A first byte of 0x92 has two of
    // them and an extension; with 3 extension words the header is 12 + 8 + 4 + 12 = 36 bytes.
    int header = kRtpHeaderBytes + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {
        // The extension's own 4 bytes must be inside the packet before its length can be read.
        if (header + 4 > length)
            return 0;
        header += 4 + 4 * read16(packet + header + 2);
    }
    return header <= length ? header : 0;
}

} // namespace

// Makes room for `size` bytes, prefix included, and keeps the prefix and collected bytes. Growing
// moves the data, so pointers taken earlier, also those in a delivered frame, are no longer valid.
void MediaBuffer::Reserve(int size)
{
    if (size <= capacity && data != nullptr)
        return;
    // At least double: a frame grows packet by packet, and a later frame a little larger
    // than the first key frame then still fits without another allocation.
    size = std::max(size, 2 * capacity);
    // The 16 bytes beyond the capacity also give the terminating zero below a place when the
    // buffer is full.
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size) + 16);
    int kept = std::min(prefix + length, size);
    if (data != nullptr && kept > 0)
        std::memcpy(grown.get(), data.get(), static_cast<std::size_t>(kept));
    grown[kept] = 0;
    data = std::move(grown);
    capacity = size;
}

SDK_VideoInfo sdk_video_info(int codec, int width, int height)
{
    SDK_VideoInfo info{};
    info.bitCount = 24;
    info.width = static_cast<std::uint16_t>(width);
    info.height = static_cast<std::uint16_t>(height);
    info.unit = 1000;
    info.rate = codec == SDK_CODEC_MPEG4 ? 400000 : 303000;
    switch (codec) {
    case SDK_CODEC_JPEG:
        info.fourcc = fourcc("MJPG");
        break;
    case SDK_CODEC_H264:
        info.fourcc = fourcc("H264");
        break;
    case SDK_CODEC_MPEG4:
        info.fourcc = fourcc("XVID");
        break;
    default:
        info.fourcc = 0;
    }
    // Three bytes a pixel: 1920 x 1080 gives 6220800. The size is taken from the 16-bit fields,
    // after narrowing.
    info.imageSize = info.width * info.height * 3;
    return info;
}

CFrameBuffer::CFrameBuffer()
{
    // A request for 0 bytes still allocates, so both data pointers are set from the start.
    video.Reserve(0);
    audio.Reserve(0);
}

// Writes behind the prefix, which stays as it is; only the collected part is replaced.
void CFrameBuffer::SetCollected(const std::uint8_t *bytes, std::size_t size)
{
    video.Reserve(video.prefix + static_cast<int>(size));
    std::memcpy(video.data.get() + video.prefix, bytes, size);
    video.length = static_cast<int>(size);
}

// Puts new configuration bytes in front of the collected ones. `bytes` must not lie in the video
// buffer, which Reserve may replace.
void CFrameBuffer::SetVideoPrefix(std::span<const std::uint8_t> bytes)
{
    const int prefix = static_cast<int>(bytes.size());
    video.Reserve(prefix + video.length);
    // The collected bytes move first, or a longer prefix would overwrite their start; old and new
    // place may overlap, hence memmove.
    std::memmove(video.data.get() + prefix, video.data.get() + video.prefix, static_cast<std::size_t>(video.length));
    std::memcpy(video.data.get(), bytes.data(), bytes.size());
    video.prefix = prefix;
}

// Runs inside the parser's ParsePayload and calls back into the same parser to read the size from
// the new prefix.
void CFrameBuffer::ParameterSetInBand(const std::uint8_t *nal, std::size_t size)
{
    if (videoCodec != SDK_CODEC_H264 || parser == nullptr || !keySets.TakeInBand({nal, size}))
        return;
    SetVideoPrefix(keySets.Prefix());
    if (parser->ParseConfig(video.data.get(), video.prefix) == 1) {
        mediaReady = 1;
        sdk_log(1, "CFrameBuffer: parameter sets in band: %d, %d", width, height);
    }
}

void CFrameBuffer::SetHandSharkingData(StreamDescription description)
{
    videoCodec = description.videoCodec;
    audioCodec = description.audioCodec;
    video.prefix = 0;
    video.length = 0;
    // The parsers hold references to this object's width and height, so the object has to stay
    // where it is while one exists.
    parser.reset();
    keySets = H264KeySets{};
    switch (videoCodec) {
    case SDK_CODEC_H264:
        parser = std::make_unique<CParserH264>(width, height);
        break;
    case SDK_CODEC_MPEG4:
        parser = std::make_unique<CParserMPEG4>(width, height);
        break;
    case SDK_CODEC_JPEG:
        parser = std::make_unique<CParserMJPEG>(width, height);
        break;
    default:
        return;
    }
    int found = 0;
    if (videoCodec == SDK_CODEC_H264) {
        // The limit also stops a negative length from turning into a huge unsigned one.
        auto sps = static_cast<std::size_t>(std::clamp(description.spsLength, 0, 512));
        auto pps = static_cast<std::size_t>(std::clamp(description.ppsLength, 0, 512));
        keySets.FromDescription({description.sps, sps}, {description.pps, pps});
        SetVideoPrefix(keySets.Prefix());
        found = parser->ParseConfig(video.data.get(), video.prefix);
        if (found == 1)
            keySets.KeepDescriptionSets();
    } else if (videoCodec == SDK_CODEC_MPEG4) {
        std::size_t text_length = static_cast<std::size_t>(
            std::clamp(description.configTextLength, 0, static_cast<int>(sizeof description.configText) - 1));
        // The binary form becomes the prefix sent ahead of key frames, while the parser gets the
        // text itself.
        std::vector<std::uint8_t> config = DecodeHexText(description.configText, text_length);
        video.Reserve(static_cast<int>(config.size()));
        std::copy(config.begin(), config.end(), video.data.get());
        video.prefix = static_cast<int>(config.size());
        found = parser->ParseConfig(reinterpret_cast<const std::uint8_t *>(description.configText),
                                    static_cast<int>(text_length));
    }
    // JPEG has no size at this point; its parser reports it with the first packets.
    if (found == 1) {
        mediaReady = 1;
        sdk_log(1, "CFrameBuffer::SetHandSharkingData: %d, %d", width, height);
    }
}

// The byte count in `buffered` goes down before any check, so a rejected packet is consumed too.
int CFrameBuffer::SetBufferData(std::uint8_t *packet, int *buffered, int isVideo, int length, SDK_FrameInfo *frame)
{
    *buffered -= length;
    int header = length >= kRtpHeaderBytes ? rtp_header_length(packet, length) : 0;
    if (header == 0) {
        // Too short, or CSRCs or an extension that reach past the packet.
        sdk_log(2, "CFrameBuffer::SetBufferData: error!");
        return 0;
    }
    if (header == length)
        return 0;
    std::uint32_t time_stamp = read32(packet + 4);
    if (isVideo != 1)
        return AudioPacket(packet + header, length - header, time_stamp, frame);
    return VideoPacket(packet + header, length - header, (packet[1] & 0x80) != 0, read16(packet + 2), time_stamp,
                       frame);
}

int CFrameBuffer::VideoPacket(std::uint8_t *payload, int length, bool marker, std::uint16_t sequence,
                              std::uint32_t timeStamp, SDK_FrameInfo *frame)
{
    if (parser == nullptr)
        return 0;
    // Only a first guess from the time stamp and the marker bit; the H.264 and JPEG parsers
    // overrule it with what the payload says.
    int new_frame = timeStamp != video.lastTimeStamp ? 1 : 0;
    int end = marker ? 1 : 0;
    // Clamping keeps the payload pointer and length inside the packet whatever the parser returns.
    int drop = std::clamp(parser->ParsePayload(&new_frame, &end, payload, length, *this, 1), 0, length);
    if (new_frame == 1)
        video.lastTimeStamp = timeStamp;
    payload += drop;
    length -= drop;
    // Must follow ParsePayload, as it looks at the payload left after the first drop and needs the
    // final new_frame.
    drop = std::clamp(parser->CheckKeyFrame(new_frame, &end, &keyFrame, payload, length, video.data.get(),
                                            video.length, *this),
                      0, length);
    payload += drop;
    length -= drop;

    // The last packet of a frame arrived with nothing collected before it, so its beginning is
    // missing. ForceDecode turns this test off.
    bool lost_start = new_frame == 0 && end == 1 && video.length == 0 && force == 0;
    if ((waitingForKey == 1 && keyFrame == 0) || lost_start) {
        sdk_log(1,
                "CFrameBuffer: Error! (m_bWaitKeyFrame, m_bIFrame, bLast, m_Buffer[VIDEO].nLen, m_bForceDecode, "
                "Seq)=(%d, %d, %d, %d, %d, %d)",
                waitingForKey, keyFrame, end, video.length, force, sequence);
        if (end == 1)
            waitingForKey = 1;
        return 0;
    }
    // The cast makes the number wrap as RTP does: 65535 is followed by 0.
    std::uint16_t expected = static_cast<std::uint16_t>(video.lastSequence + 1);
    // The first packet of a key frame is accepted with any number, which is how reception starts
    // and recovers. Any other gap gives up the frame and waits for the next key frame, since later
    // pictures build on the lost data.
    if (!(keyFrame == 1 && new_frame == 1) && sequence != expected) {
        sdk_log(1, "CFrameBuffer: Seq Error ! (want = %d,  now= %d)", expected, sequence);
        waitingForKey = 1;
        return 0;
    }
    video.lastSequence = sequence;
    waitingForKey = 0;
    video.Reserve(video.prefix + video.length + length);
    std::memcpy(video.data.get() + video.prefix + video.length, payload, static_cast<std::size_t>(length));
    video.length += length;
    if (end == 0)
        return 0;
    // Packets of in-band parameter sets or SEI alone end with nothing collected: no frame
    // (callers would get a zero-length one each time the server repeats them).
    if (video.length == 0)
        return 0;

    const std::uint8_t *start = video.data.get() + video.prefix;
    int size = video.length;
    // Key frames are delivered with the prefix, so decoding can start at any of them: 30 prefix
    // bytes and 5000 collected ones give a length of 5030.
    if (keyFrame == 1) {
        start = video.data.get();
        size += video.prefix;
        // The MPEG-4 parser reads the config text, not the binary frame.
        if (videoCodec != SDK_CODEC_MPEG4)
            parser->ParseConfig(start, size);
    }
    *frame = SDK_FrameInfo{};
    // The frame borrows the buffer; its bytes hold only until later packets write there.
    frame->pBuf = start;
    frame->lLen = size;
    frame->isVideo = 1;
    frame->codec = videoCodec;
    frame->isKeyFrame = keyFrame;
    frame->timeStamp = timeStamp;
    frame->arrivalTime = vexa::tick_count_ms();
    frame->video = sdk_video_info(videoCodec, width, height);
    // Empties the collection but leaves the prefix for the next key frame.
    video.length = 0;
    videoSeen = 1;
    return 1;
}

// Each audio packet is a complete frame: nothing is joined, and the sequence number is not
// checked.
int CFrameBuffer::AudioPacket(const std::uint8_t *payload, int length, std::uint32_t timeStamp, SDK_FrameInfo *frame)
{
    // A payload shorter than its codec header is used up entirely and gives a frame of length 0.
    int skip = std::min(audio_header_bytes(audioCodec), length);
    payload += skip;
    length -= skip;
    audio.Reserve(length);
    std::memcpy(audio.data.get(), payload, static_cast<std::size_t>(length));
    *frame = SDK_FrameInfo{};
    frame->pBuf = audio.data.get();
    frame->lLen = length;
    frame->isVideo = 0;
    frame->codec = audioCodec;
    frame->isKeyFrame = 1;
    frame->timeStamp = timeStamp;
    frame->arrivalTime = vexa::tick_count_ms();
    frame->audio = sdk_audio_info(audioCodec);
    audio.length = 0;
    audioSeen = 1;
    return 1;
}
