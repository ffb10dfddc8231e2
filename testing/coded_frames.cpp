/*
 * Draws numbered test pictures and runs them through the software encoders, giving H.264 as one
 * byte buffer per picture and JPEG as a single buffer.
 */
#include "coded_frames.h"

#include "codec_test_util.h"
#include "video_codec.h"

namespace rtp_test {

std::vector<std::vector<uint8_t>> encode_h264(int width, int height, int count, int gop, int kbps)
{
    mpp::codec::H264Settings settings;
    settings.width = width;
    settings.height = height;
    settings.gop = gop;
    settings.bitrate_kbps = kbps;
    auto encoder = mpp::codec::make_h264_encoder(settings);
    std::vector<std::vector<uint8_t>> out;
    // Without an encoder the loop does not run and the result is empty.
    for (int i = 0; encoder && i < count; ++i) {
        auto picture = codec_test::make_picture(width, height, i);
        std::vector<mpp::codec::NalUnit> nals;
        encoder->encode(picture.view(), false, nals);
        std::vector<uint8_t> frame;
        for (const auto &nal : nals)
            mpp::codec::append_annex_b(nal, frame);
        // One encoder takes the pictures in order, and each adds one entry even if it gave no NAL
        // units, so out[i] belongs to picture i.
        out.push_back(std::move(frame));
    }
    return out;
}

std::vector<uint8_t> encode_jpeg_picture(int width, int height, int frame, int quality)
{
    auto picture = codec_test::make_picture(width, height, frame);
    return mpp::codec::encode_jpeg(picture.view(), quality);
}

} // namespace rtp_test
