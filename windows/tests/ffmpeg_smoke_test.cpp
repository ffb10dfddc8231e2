// The Windows build's own FFmpeg decodes an H.264 picture and converts it for drawing.
// usage: ffmpeg_smoke_test FILE.h264 WIDTH HEIGHT
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstdlib>
#include <vector>

// Reads the whole file into memory and hands it to the decoder as a single packet, so the file
// should hold one picture. The decoded frame's size is checked against the arguments, then the
// frame is converted to packed BGR24. Exit status is 2 for wrong usage, 1 for a failed step and 0
// once every row has been converted.
int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: ffmpeg_smoke_test FILE.h264 WIDTH HEIGHT\n");
        return 2;
    }
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    // The decoder may read a little past the end of its input, so zeroed padding must follow the
    // data. The packet size below leaves it out.
    bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);

    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (context == nullptr || avcodec_open2(context, codec, nullptr) < 0) {
        std::fprintf(stderr, "no H.264 decoder\n");
        return 1;
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    int sent = avcodec_send_packet(context, packet);
    avcodec_send_packet(context, nullptr); // drain: the one picture comes out now
    int received = avcodec_receive_frame(context, frame);
    if (sent < 0 || received < 0) {
        std::fprintf(stderr, "decoding failed (%d, %d)\n", sent, received);
        return 1;
    }
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    // Checked before converting, because the scaler and the output buffer are both sized from the
    // arguments. Text that is no number becomes 0 and fails here.
    if (frame->width != width || frame->height != height) {
        std::fprintf(stderr, "decoded %dx%d, expected %dx%d\n", frame->width, frame->height, width, height);
        return 1;
    }
    SwsContext *scale = sws_getContext(width, height, static_cast<AVPixelFormat>(frame->format), width, height,
                                       AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    // Three bytes per pixel and no gap between rows: 640x480 gives a stride of 1920 and 921600
    // bytes.
    std::vector<uint8_t> picture(static_cast<std::size_t>(width) * height * 3);
    uint8_t *planes[1] = {picture.data()};
    int strides[1] = {width * 3};
    // A missing scaler counts as 0 rows, so the check after the clean-up reports both failures.
    int rows = scale ? sws_scale(scale, frame->data, frame->linesize, 0, height, planes, strides) : 0;
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (rows != height) {
        std::fprintf(stderr, "conversion gave %d rows\n", rows);
        return 1;
    }
    std::printf("decoded and converted one %dx%d H.264 picture\n", width, height);
    return 0;
}
