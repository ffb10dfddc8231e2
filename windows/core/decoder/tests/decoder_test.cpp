// The decoders: A-law at the 13-bit scale, L16 and AMR-NB through the stereo resampler,
// the audio size guards, and the video decoder re-opened on a codec or size change, with
// pictures made by FFmpeg's own encoders.
#include "alaw_decoder.h"
#include "decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The usual 16-bit A-law expansion is eight times larger: 0xAA gives 32256 there and 32256 / 8 =
// 4032 here.
TEST(AlawDecoder, ExpandsAtThe13BitScale)
{
    struct Case {
        std::uint8_t in;
        std::int16_t out;
    };
    const Case cases[] = {{0xD5, 1}, {0x55, -1}, {0xAA, 4032}, {0x2A, -4032}, {0xD4, 3}, {0xC5, 33}};
    for (const Case &c : cases)
        EXPECT_EQ(alaw_to_linear(c.in), c.out) << "byte " << int(c.in);
}

// An output frame whose info points at its own buffer. It must not be copied, since the copy's
// info would still point into the original.
struct AudioOut {
    std::uint8_t buffer[kMaxAudioSize + 16] = {};
    SDK_FrameInfo info{};
    AudioOut()
    {
        info.pBuf = buffer;
        info.lLen = kMaxAudioSize;
    }
    // Counts 16-bit values, not stereo pairs: 0 is the first left value and 1 the first right one.
    // memcpy reads them without relying on the buffer's alignment.
    std::int16_t sample(int i) const
    {
        std::int16_t s;
        std::memcpy(&s, buffer + 2 * i, 2);
        return s;
    }
};

// The frame borrows the bytes, so the vector must outlive it.
SDK_FrameInfo audio_frame(int codec, const Bytes &bytes)
{
    SDK_FrameInfo f{};
    f.pBuf = bytes.data();
    f.lLen = static_cast<std::int32_t>(bytes.size());
    f.codec = codec;
    f.isKeyFrame = 1;
    f.audio.channels = 1;
    f.audio.samplesPerSec = 8000;
    return f;
}

// A-law makes one 16-bit sample of each byte, so 160 bytes become 320 of mono and 640 of stereo.
// L16 is already 16-bit, so 4096 bytes only double to 8192. One byte over 4096 is refused for both
// codecs. A length of -1 marks refused cases, where it is not compared.
TEST(TransDecoder, AudioBecomesStereoAt8kHz)
{
    struct Case {
        const char *name;
        int codec;
        Bytes in;
        int result;
        int length;
        std::int16_t first; // left and right of the first sample
    };
    Bytes alaw(160, 0xD5), amr = {0x7C}; // AMR-NB "no data" frame: 160 samples of comfort noise
    Bytes l16_4096(4096, 0), l16_4097(4097, 0);
    l16_4096[0] = 0x01; // network order: 0x0102
    l16_4096[1] = 0x02;
    const Case cases[] = {
        {"A-law 160 bytes", SDK_CODEC_G711A, alaw, 1, 640, 1},
        {"AMR-NB one frame", SDK_CODEC_AMR_NB, amr, 1, 640, 0},
        {"L16 4096 bytes", SDK_CODEC_L16, l16_4096, 1, 8192, 0x0102},
        {"L16 4097 bytes refused", SDK_CODEC_L16, l16_4097, 0, -1, 0},
        {"A-law 4097 bytes refused", SDK_CODEC_G711A, Bytes(4097, 0xD5), 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new decoder for each case keeps samples held in one case's resampler out of the next.
        CTransDecoder decoder;
        SDK_FrameInfo in = audio_frame(c.codec, c.in);
        AudioOut out;
        ASSERT_EQ(decoder.Decode(&in, &out.info), c.result);
        if (c.result != 1)
            continue;
        EXPECT_EQ(out.info.lLen, c.length);
        // Comfort noise has no fixed sample values, so AMR-NB is checked by its length alone.
        if (c.codec != SDK_CODEC_AMR_NB) {
            EXPECT_EQ(out.sample(0), c.first) << "left";
            EXPECT_EQ(out.sample(1), c.first) << "right";
        }
    }
}

// The mono result fits in 3000 bytes and only the stereo one does not, so this reaches the
// capacity check in Resample and not a decoder's own.
TEST(TransDecoder, DecodedAudioThatDoesNotFitTheOutputIsRefused)
{
    CTransDecoder decoder;
    Bytes alaw(1000, 0xD5); // 2000 bytes decoded, 4000 as stereo
    SDK_FrameInfo in = audio_frame(SDK_CODEC_G711A, alaw);
    AudioOut out;
    out.info.lLen = 3000;
    EXPECT_EQ(decoder.Decode(&in, &out.info), 0);
    // lLen is the capacity on entry and the length on return, so it has to be set again before the
    // second call.
    out.info.lLen = kMaxAudioSize;
    EXPECT_EQ(decoder.Decode(&in, &out.info), 1);
    EXPECT_EQ(out.info.lLen, 4000);
}

// The same picture made beforehand by the ffmpeg program, for a library built with
// decoders only (the Windows one): $VEXA_TEST_PICTURES/NAME-WxH.bin; empty when absent.
Bytes stored_picture(const char *name, int width, int height)
{
    const char *directory = std::getenv("VEXA_TEST_PICTURES");
    if (directory == nullptr)
        return {};
    std::string path = std::string(directory) + "/" + name + "-" + std::to_string(width) + "x" +
                       std::to_string(height) + ".bin";
    std::ifstream file(path, std::ios::binary);
    // A file that could not be opened yields no characters, so a missing picture comes back empty
    // and not as an error.
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One picture of `width` x `height` (luma the ramp x + y, grey chroma) encoded by FFmpeg's
// encoder `name`; empty when neither the encoder nor a stored picture is there.
Bytes encode_picture(const char *name, int width, int height)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr)
        return stored_picture(name, width, height);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->time_base = {1, 25};
    // MJPEG gets full-range 4:2:0 and the other encoder the ordinary limited-range one.
    context->pix_fmt = std::strcmp(name, "mjpeg") == 0 ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    // A group of one picture makes it a key frame, so the decoder needs nothing before it.
    context->gop_size = 1;
    Bytes out;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVFrame *frame = av_frame_alloc();
        frame->width = width;
        frame->height = height;
        frame->format = context->pix_fmt;
        av_frame_get_buffer(frame, 0);
        // The cast wraps the ramp at 256: x = 200, y = 100 gives 300, stored as 44. Rows are
        // addressed through linesize because FFmpeg may pad them beyond the width.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y);
        // Both chroma planes are half as wide and high in 4:2:0, and 128 is neutral grey.
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < height / 2; ++y)
                std::memset(frame->data[plane] + y * frame->linesize[plane], 128, static_cast<std::size_t>(width / 2));
        AVPacket *packet = av_packet_alloc();
        avcodec_send_frame(context, frame);
        // A null frame tells the encoder that the input has ended. Without it an encoder that
        // looks ahead could keep the only picture, and the loop below would find no packet.
        avcodec_send_frame(context, nullptr);
        while (avcodec_receive_packet(context, packet) == 0) {
            out.insert(out.end(), packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return out;
}

// As with audio_frame, the bytes are borrowed. The size fields hold 16 bits, so width and height
// must stay below 65536.
SDK_FrameInfo video_frame(int codec, const Bytes &bytes, int width, int height)
{
    SDK_FrameInfo f{};
    f.pBuf = bytes.data();
    f.lLen = static_cast<std::int32_t>(bytes.size());
    f.isVideo = 1;
    f.codec = codec;
    f.isKeyFrame = 1;
    f.video.width = static_cast<std::uint16_t>(width);
    f.video.height = static_cast<std::uint16_t>(height);
    return f;
}

// One decoder goes through the steps in order, so each relies on the state the previous one left.
// The last step describes the same codec and size as the third, so nothing re-opens; the 320 pixel
// picture then fails the width check, and Codec and Width keep their values.
TEST(TransDecoder, VideoReopensOnCodecAndSizeChange)
{
    Bytes h264 = encode_picture("libx264", 320, 240);
    Bytes small = encode_picture("mjpeg", 320, 240), large = encode_picture("mjpeg", 640, 480);
    if (h264.empty())
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    ASSERT_FALSE(small.empty());
    CTransDecoder decoder;
    // The video path writes nothing to the output frame, so an empty one is enough.
    SDK_FrameInfo out{};
    struct Step {
        const char *name;
        SDK_FrameInfo in;
        int result;
        int codec;
        int width;
    };
    const Step steps[] = {
        {"H.264 opens", video_frame(SDK_CODEC_H264, h264, 320, 240), 1, SDK_CODEC_H264, 320},
        {"MJPEG re-opens", video_frame(SDK_CODEC_JPEG, small, 320, 240), 1, SDK_CODEC_JPEG, 320},
        {"a larger picture re-opens", video_frame(SDK_CODEC_JPEG, large, 640, 480), 1, SDK_CODEC_JPEG, 640},
        {"a picture narrower than described: Width Fail", video_frame(SDK_CODEC_JPEG, small, 640, 480), 0,
         SDK_CODEC_JPEG, 640},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Decode takes a pointer to a non-const frame, while the steps are const.
        SDK_FrameInfo in = step.in;
        EXPECT_EQ(decoder.Decode(&in, &out), step.result);
        EXPECT_EQ(decoder.Codec(), step.codec);
        EXPECT_EQ(decoder.Width(), step.width);
    }
}

// The picture is decoded once and then converted four times, which shows that converting does not
// use it up.
TEST(TransDecoder, ConvertsToEachFormatAndTheAnalysisSize)
{
    Bytes picture = encode_picture("mjpeg", 640, 480);
    CTransDecoder decoder;
    SDK_FrameInfo in = video_frame(SDK_CODEC_JPEG, picture, 640, 480), out{};
    ASSERT_EQ(decoder.Decode(&in, &out), 1);
    struct Case {
        int format, mode, width, height;
    };
    // The first and last cases share the display mode, whose cached converter Convert replaces
    // when the format differs.
    const Case cases[] = {{kConvertBgra, kConvertDisplay, 640, 480}, {kConvertRgb565, kConvertSnapshot, 640, 480},
                          {kConvertGrey, kConvertAnalysis, 320, 240}, {0, kConvertDisplay, 640, 480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // The 64 extra bytes hold a known value, so a conversion that writes beyond PictureBytes
        // shows up in the loop below.
        std::vector<std::uint8_t> target(static_cast<std::size_t>(CTransDecoder::PictureBytes(c.width, c.height, c.format)) + 64, 0xEE);
        ASSERT_EQ(decoder.Convert(target.data(), c.format, c.mode), 1);
        for (std::size_t i = target.size() - 64; i < target.size(); ++i)
            ASSERT_EQ(target[i], 0xEE) << "written past the picture";
        // Pixel (100, 10) at 320x240 comes from about (200, 20) at 640x480, where the ramp is 220.
        // The margin of 6 leaves room for JPEG loss and scaling.
        if (c.format == kConvertGrey) // the ramp x + y, halved in both directions
            EXPECT_NEAR(target[10 * 320 + 100], (200 + 20) & 0xFF, 6);
    }
}

} // namespace
