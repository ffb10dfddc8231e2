// AVI files written by the recorder from frames made by ffmpeg; the fixture script reads
// them back with ffprobe and decodes them with ffmpeg afterwards (see expect.txt).
#include "avi_length.h"
#include "record_host.h"
#include "recorder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits `stream` before every occurrence of `marker`.
std::vector<Bytes> split(const Bytes &stream, const Bytes &marker)
{
    std::vector<std::size_t> starts;
    // A stream shorter than the marker gives no parts: adding the marker's size to i, not
    // subtracting it from the stream's, keeps the unsigned arithmetic from wrapping. Bytes ahead
    // of the first marker belong to no part.
    for (std::size_t i = 0; i + marker.size() <= stream.size(); ++i)
        if (std::equal(marker.begin(), marker.end(), stream.begin() + static_cast<std::ptrdiff_t>(i)))
            starts.push_back(i);
    std::vector<Bytes> parts;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        parts.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return parts;
}

// True when the unit holds an IDR slice. The scan covers the whole unit because a delimiter and
// parameter sets can come before the slice. The three-byte start code also matches the tail of the
// four-byte one, and the mask keeps the NAL type: 0x65 & 0x1F is 5, 0x41 & 0x1F is 1.
bool h264_key(const Bytes &unit)
{
    for (std::size_t i = 0; i + 3 < unit.size(); ++i)
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5)
            return true;
    return false;
}

struct Recording {
    const char *file;
    int videoCodec;
    const char *probeVideo;
    int audioCodec;
    int recordAudio;
    const char *probeAudio; // "-": no audio stream
};

class RecordFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here also keeps the test body from running, so the tests can count on dir_ being
        // set.
        const char *dir = std::getenv("VEXA_RECORD_DIR");
        if (dir == nullptr)
            GTEST_SKIP() << "VEXA_RECORD_DIR names the samples' folder (set by ctest)";
        dir_ = dir;
    }

    std::vector<Bytes> VideoFrames(int codec)
    {
        // NAL type 9 is the access unit delimiter, so each part is one whole picture with all its
        // NAL units; cutting at every start code would break pictures up. A JPEG begins with FF
        // D8, and the FF of its next marker makes a chance match rarer.
        if (codec == SDK_CODEC_H264)
            return split(read_file(dir_ + "/video.h264"), {0, 0, 0, 1, 9});
        return split(read_file(dir_ + "/video.mjpeg"), {0xFF, 0xD8, 0xFF});
    }

    std::string dir_;
};

TEST_F(RecordFiles, VideoAndAudioAsTheStreamBringsThem)
{
    const Recording cases[] = {
        {"h264.avi", SDK_CODEC_H264, "h264", SDK_CODEC_NO_AUDIO, 1, "-"},
        {"mjpeg_alaw.avi", SDK_CODEC_JPEG, "mjpeg", SDK_CODEC_G711A, 1, "pcm_alaw"},
        {"h264_l16.avi", SDK_CODEC_H264, "h264", SDK_CODEC_L16, 1, "pcm_s16le"},
        {"h264_audio_off.avi", SDK_CODEC_H264, "h264", SDK_CODEC_G711A, 0, "-"},
    };
    std::ofstream expect(dir_ + "/expect.txt");
    for (const Recording &c : cases) {
        std::vector<Bytes> frames = VideoFrames(c.videoCodec);
        ASSERT_EQ(frames.size(), 100u) << c.file;
        Bytes audio = read_file(dir_ + (c.audioCodec == SDK_CODEC_L16 ? "/audio.s16be" : "/audio.alaw"));
        // At 8000 samples a second 40 ms is 320 samples: 320 bytes of A-law, or 640 bytes of
        // 16-bit samples.
        const std::size_t audioPerFrame = c.audioCodec == SDK_CODEC_L16 ? 640 : 320; // 40 ms

        std::string path = dir_ + "/" + c.file;
        CRecorder recorder;
        recorder.SetOutputFormat(av_guess_format(nullptr, path.c_str(), nullptr));
        ASSERT_EQ(recorder.StartRecord(c.videoCodec, c.audioCodec, path.c_str(), 320, 240, c.recordAudio), 1)
            << c.file;

        SDK_FrameInfo sound{};
        sound.isVideo = 0;
        sound.codec = c.audioCodec;
        sound.isKeyFrame = 1;
        // Audio before the first picture is skipped (and still succeeds).
        sound.pBuf = audio.data();
        sound.lLen = static_cast<std::int32_t>(audioPerFrame);
        EXPECT_EQ(recorder.WriteFrame(sound), 1) << c.file;

        // 65536 ticks remain before the 32-bit wrap; at 3600 a frame it falls between frame 18
        // (64800 ticks in) and frame 19 (68400 ticks in, stamp 2864).
        std::uint32_t stamp = 0xFFFF0000u; // wraps inside the file
        for (std::size_t i = 0; i < frames.size(); ++i, stamp += 3600) {
            SDK_FrameInfo picture{};
            picture.isVideo = 1;
            picture.codec = c.videoCodec;
            picture.pBuf = frames[i].data();
            picture.lLen = static_cast<std::int32_t>(frames[i].size());
            picture.isKeyFrame = c.videoCodec == SDK_CODEC_JPEG || h264_key(frames[i]);
            picture.timeStamp = stamp;
            ASSERT_EQ(recorder.WriteFrame(picture), 1) << c.file << " frame " << i;
            // Sound is offered even when recording it is off, and the write must still succeed.
            // The bound stops at the last full 40 ms block, so a short sample file is not read
            // past its end.
            if (c.audioCodec != SDK_CODEC_NO_AUDIO && (i + 1) * audioPerFrame <= audio.size()) {
                sound.pBuf = audio.data() + i * audioPerFrame;
                ASSERT_EQ(recorder.WriteFrame(sound), 1) << c.file << " audio " << i;
            }
        }
        int ticks = recorder.VideoTicks();
        // 100 frames have 99 gaps of 40 ms: 3960 ms at 60 ticks a second is 237.6, cut to 237.
        EXPECT_NEAR(ticks, 99 * 40 * 60 / 1000, 1) << c.file;
        recorder.StopRecord();
        // The length is read only after StopRecord. With the last picture at tick 237 the stream
        // is 238 ticks long, and 238 / 60 gives 3 whole seconds.
        int length = avi_file_length_seconds(path);
        EXPECT_EQ(length, (ticks + 1) / 60) << c.file << ": the video stream's frame count at 60 a second";
#if defined(_WIN32)
        EXPECT_EQ(WindowsRecordHost().FileLengthSeconds(path), length) << c.file << ": the system's AVI services";
#endif
        expect << c.file << ' ' << c.probeVideo << " 320 240 " << c.probeAudio << ' ' << frames.size() << ' '
               << length << '\n';
    }
}

TEST_F(RecordFiles, UnopenableFileFailsTheStart)
{
    std::string path = dir_ + "/no-such-folder/x.avi";
    CRecorder recorder;
    recorder.SetOutputFormat(av_guess_format(nullptr, path.c_str(), nullptr));
    EXPECT_EQ(recorder.StartRecord(SDK_CODEC_H264, SDK_CODEC_NO_AUDIO, path.c_str(), 320, 240, 1), 0);
    EXPECT_FALSE(recorder.IsOpen());
    SDK_FrameInfo frame{};
    frame.isVideo = 1;
    EXPECT_EQ(recorder.WriteFrame(frame), 0) << "nothing to write into";
}

} // namespace
