// The SDK's AVI recorder: frames per second through CRecorder::WriteFrame for 1080p H.264
// (25 pictures a second, a key frame each second) with G.711 A-law audio, with and without
// the flush after every frame.
#include "coded_frames.h"
#include "recorder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

double frames_per_second(const std::vector<std::vector<uint8_t>> &pictures, bool flush, int frames,
                         const std::string &path)
{
    std::vector<uint8_t> audio(320, 0xD5); // 40 ms of A-law silence
    CRecorder recorder;
    recorder.SetFlushEachFrame(flush);
    recorder.SetOutputFormat(av_guess_format(nullptr, path.c_str(), nullptr));
    if (!recorder.StartRecord(SDK_CODEC_H264, SDK_CODEC_G711A, path.c_str(), 1920, 1080, 1))
        return 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto &picture = pictures[static_cast<std::size_t>(i) % pictures.size()];
        SDK_FrameInfo video{};
        video.isVideo = 1;
        video.codec = SDK_CODEC_H264;
        video.pBuf = picture.data();
        video.lLen = static_cast<int32_t>(picture.size());
        video.isKeyFrame = i % 25 == 0;
        video.timeStamp = 1000u + static_cast<uint32_t>(i) * 3600u;
        SDK_FrameInfo sound{};
        sound.codec = SDK_CODEC_G711A;
        sound.isKeyFrame = 1;
        sound.pBuf = audio.data();
        sound.lLen = static_cast<int32_t>(audio.size());
        if (!recorder.WriteFrame(video) || !recorder.WriteFrame(sound))
            return 0;
    }
    recorder.StopRecord();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return frames / seconds;
}

} // namespace

int main()
{
    // One group of pictures of the platform's software encoder, written again and again.
    auto pictures = rtp_test::encode_h264(1920, 1080, 25, 25, 4000);
    std::size_t bytes = 0;
    for (const auto &p : pictures)
        bytes += p.size();
    std::string path = (std::filesystem::temp_directory_path() / "record_bench.avi").string();
    const int frames = 3000;
    std::printf("record: 1080p H.264, %zu bytes a picture on average, G.711 A-law audio, %d frames\n",
                bytes / pictures.size(), frames);
    for (bool flush : {true, false})
        std::printf("  %-28s %8.0f frames/s\n", flush ? "flush after every frame:" : "no flush:",
                    frames_per_second(pictures, flush, frames, path));
    std::filesystem::remove(path);
    return 0;
}
