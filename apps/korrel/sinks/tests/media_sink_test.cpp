// The clip and snapshot sinks on real files: clips of every container and audio codec
// that ffprobe reads and ffmpeg decodes without an error, the time-stamp rules, the commit
// size limit, failed opens that leave nothing, and the snapshot files.
#include "acodec.h"
#include "coded_frames.h"
#include "media_sink.h"

#include "test_support.h"
#include "tool_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// At 25 frames a second a frame lasts exactly 40 ms, so the millisecond times computed below carry
// no rounding.
constexpr int kFps = 25;

// The output is one line of bare values per stream, joined by "|". Sample rate and channels exist
// for audio only, so a video stream reads "h264|50" and an audio stream starts like "aac|8000|1|".
// -count_frames makes ffprobe decode the streams, so the count is of frames really read, not one
// taken from a header.
std::string probe(const std::string &file)
{
    return run("ffprobe -v error -show_entries format=format_name:stream=codec_name,sample_rate,channels,nb_read_frames "
               "-count_frames -of compact=p=0:nk=1 " + file).output;
}

// The H.264 test frames and the Annex-B extradata (SPS and PPS of the first picture).
struct Clip {
    std::vector<std::vector<uint8_t>> frames = rtp_test::encode_h264(320, 240, 50, 10, 400);
    std::vector<uint8_t> extradata;
    Clip()
    {
        const std::vector<uint8_t> &first = frames.front();
        // Walks the NAL units of the first picture from one four-byte start code to the next and
        // keeps the leading parameter sets. Another NAL type ahead of them would end the walk with
        // empty extradata, which the container test asserts against.
        for (std::size_t i = 0; i + 4 < first.size(); ++i) {
            if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 0 && first[i + 3] == 1) {
                // The low five bits of the byte after the start code are the NAL type: 0x67 gives
                // 7 (SPS), 0x68 gives 8 (PPS), and 0x65 gives 5, a key picture slice, which ends
                // the walk.
                int type = first[i + 4] & 0x1F;
                if (type != 7 && type != 8)
                    break;
                std::size_t end = i + 4;
                while (end + 3 < first.size() && !(first[end] == 0 && first[end + 1] == 0 && first[end + 2] == 0 &&
                                                   first[end + 3] == 1))
                    ++end;
                // The start code is copied along with the unit, which keeps the extradata in
                // Annex-B form.
                extradata.insert(extradata.end(), first.begin() + static_cast<long>(i), first.begin() + static_cast<long>(end));
                // The loop's own increment then lands on the next start code; setting i to end
                // would skip its first byte and miss the unit.
                i = end - 1;
            }
        }
    }
};

// The fields match what the clip's encoder was given. An audio_codec of -1 means no audio and
// clears the audio flag.
StreamProfileInfo profile_with(const Clip &clip, int audio_codec)
{
    StreamProfileInfo p{};
    p.video_codec = kSourceCodecH264;
    p.width = 320;
    p.height = 240;
    p.fps = kFps;
    p.bitrate = 400000;
    std::memcpy(p.extradata, clip.extradata.data(), clip.extradata.size());
    p.extradata_len = static_cast<int>(clip.extradata.size());
    p.audio = audio_codec > 0;
    p.audio_codec = audio_codec;
    return p;
}

// Audio frames of a 1 kHz tone as the audio daemon sends them, with their durations.
struct AudioFrames {
    std::vector<std::vector<uint8_t>> frames;
    int samples_per_frame = 160;
};

// Cuts a tone into blocks of the size the encoder asks for, or 160 samples (20 ms) where no
// encoder is needed; 3 s of the latter are 24000 / 160 = 150 frames. Every codec other than AAC
// and AMR gets u-law, even -1, so callers that want no sound must not send these frames.
AudioFrames audio_for(int codec, int seconds)
{
    AudioFrames out;
    std::vector<int16_t> pcm(static_cast<std::size_t>(8000 * seconds));
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i) / 8000));
    AcodecObject *encoder = nullptr;
    if (codec == kSourceCodecAac)
        encoder = acodec_init("AAC", 16000, 1, 8000);
    if (codec == kSourceCodecAmr)
        encoder = acodec_init("AMR", 12200, 1, 8000);
    out.samples_per_frame = encoder ? acodec_get_blocksize(encoder) : 160;
    for (std::size_t at = 0; at + static_cast<std::size_t>(out.samples_per_frame) <= pcm.size();
         at += static_cast<std::size_t>(out.samples_per_frame)) {
        // A block for which the encoder returns nothing still adds an empty frame, so frame k
        // keeps standing for block k and the times the caller derives from the index stay right.
        std::vector<uint8_t> frame;
        if (encoder) {
            uint8_t coded[4096];
            int n = acodec_encode(encoder, pcm.data() + at, coded);
            frame.assign(coded, coded + std::max(n, 0));
        } else {
            std::vector<int16_t> codes(160);
            // The encoder writes one code per int16_t, while the sink takes packed bytes, hence
            // the narrowing copy.
            g711_ulaw_encode(160, pcm.data() + at, codes.data());
            for (int16_t c : codes)
                frame.push_back(static_cast<uint8_t>(c));
        }
        out.frames.push_back(std::move(frame));
    }
    if (encoder)
        acodec_destory(encoder);
    return out;
}

// Video frames of an MP4-family file that GStreamer's own demuxer and decoder deliver.
int gstreamer_video_frames(const std::string &file)
{
    // With silent=false fakesink reports each buffer as a "chain" message, which -v prints, so
    // counting these messages counts decoded pictures. The exit status is not looked at: a
    // pipeline that breaks off shows up as a count that is too low.
    std::string out = run("gst-launch-1.0 -v filesrc location='" + file +
                          "' ! qtdemux ! h264parse ! avdec_h264 ! fakesink silent=false").output;
    int frames = 0;
    for (std::size_t at = 0; (at = out.find("last-message = chain", at)) != std::string::npos; ++at)
        ++frames;
    return frames;
}

// Test times are offsets from a fixed wall-clock base. The base is large enough that a negative
// offset still gives a valid timeval: -300 becomes 1699999999 s and 700000 us, with no negative
// remainder.
timeval at_ms(int64_t ms)
{
    constexpr int64_t kBase = 1'700'000'000'000;
    int64_t t = kBase + ms;
    return timeval{static_cast<time_t>(t / 1000), static_cast<suseconds_t>((t % 1000) * 1000)};
}

// Each test gets a fresh fixture, with its own temporary root and clip. SetUp has to come before
// the first sink is made: it registers the two sink types that the tests ask for by name, and it
// sets CAMERA_ROOT, under which the sinks resolve their paths. A sink path such as "/clip.mp4" is
// therefore found at file("/clip.mp4"), not in the real root.
class Sinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        media_sink_ffmpeg_register();
        media_sink_jpeg_snap_register();
    }
    void TearDown() override { unsetenv("CAMERA_ROOT"); }

    // The structure is zeroed first, so use_temp is 0 and the sink writes straight to `rel` unless
    // the test fills in the temporary fields itself.
    SinkFileInfo info_for(const std::string &rel, const char *format, const StreamProfileInfo &profile)
    {
        SinkFileInfo info{};
        std::snprintf(info.format, sizeof info.format, "%s", format);
        std::snprintf(info.path, sizeof info.path, "%s", rel.c_str());
        info.profile = profile;
        return info;
    }

    // Writes 2 s of video (and audio) into `rel`; the close's result.
    int write_clip(const std::string &rel, const char *format, int audio_codec, SinkCreated *created = nullptr)
    {
        StreamProfileInfo profile = profile_with(clip_, audio_codec);
        SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
        EXPECT_NE(sink, nullptr);
        if (!sink)
            return -1;
        // Set before the open, because the open is where files and folders start to be created;
        // with null nothing is recorded.
        sink->created = created;
        SinkFileInfo info = info_for(rel, format, profile);
        EXPECT_EQ(media_sink_open(sink, &info), 0);
        AudioFrames audio = audio_for(audio_codec, 3);
        std::size_t next_audio = 0;
        int64_t audio_ms = -300; // audio from before the first video frame is dropped
        for (std::size_t i = 0; i < clip_.frames.size(); ++i) {
            // Frame i is due at i * 40 ms, so the 50 frames run from 0 to 1960 ms.
            int64_t video_ms = static_cast<int64_t>(i) * 1000 / kFps;
            timeval t = at_ms(video_ms);
            EXPECT_EQ(media_sink_write_video(sink, clip_.frames[i].data(), static_cast<uint32_t>(clip_.frames[i].size()), 0, &t,
                                             i % 10 == 0),
                      0);
            // Sends the audio that is due by this picture's time. With 20 ms frames, the first
            // picture is followed by 16 of them, from -300 to 0 ms. The early ones thus arrive
            // after a picture has been written, and the sink must drop them by their time stamp,
            // not by their order of arrival.
            while (audio_codec > 0 && next_audio < audio.frames.size() && audio_ms <= video_ms) {
                timeval a = at_ms(audio_ms);
                const auto &f = audio.frames[next_audio++];
                EXPECT_EQ(media_sink_write_audio(sink, f.data(), static_cast<uint32_t>(f.size()), 0, &a), 0);
                // Advances by the length of one frame: 160 samples at 8000 a second are 20 ms.
                audio_ms += audio.samples_per_frame * 1000 / 8000;
            }
        }
        // The close completes the file and tells whether it was kept; the release then gives up
        // the handle, so the result has to be taken first.
        int r = media_sink_close(sink);
        media_sink_release(sink);
        return r;
    }

    // Writes the clip's frames [first, last), each with one audio frame at its time.
    void write_frames(SinkHandle *sink, const AudioFrames &audio, std::size_t first, std::size_t last)
    {
        // Times come from the frame's index in the clip, so a run that begins at frame 7 begins at
        // 280 ms. Audio frames are reused in a circle when there are fewer of them than pictures.
        // A failed ASSERT only leaves this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        for (std::size_t i = first; i < last; ++i) {
            timeval t = at_ms(static_cast<int64_t>(i) * 1000 / kFps);
            ASSERT_EQ(media_sink_write_video(sink, clip_.frames[i].data(), static_cast<uint32_t>(clip_.frames[i].size()),
                                             0, &t, i % 10 == 0),
                      0);
            const auto &a = audio.frames[i % audio.frames.size()];
            ASSERT_EQ(media_sink_write_audio(sink, a.data(), static_cast<uint32_t>(a.size()), 0, &t), 0);
        }
    }

    std::string file(const std::string &rel) const { return root_.path() + rel; }

    TempDir root_;
    Clip clip_;
};

// Each case is judged by several readers, since a file can have correct headers and still not
// decode: ffprobe for the streams and the frame count, ffmpeg for a decode without errors, and
// GStreamer as a second demuxer for the MP4 family.
TEST_F(Sinks, ClipsOfEveryContainerPlayWithTheirAudio)
{
    ASSERT_FALSE(clip_.extradata.empty());
    struct Case {
        const char *name;
        const char *format;
        int audio_codec;
        const char *container; // ffprobe's format name
        const char *audio;     // ffprobe's codec name; "" none
    } cases[] = {
        {"mp4 with G.711 u-law: a MOV of 16-bit PCM", "mp4", kSourceCodecUlaw, "mov,mp4,m4a,3gp,3g2,mj2", "pcm_s16le"},
        {"mp4 with AAC", "mp4", kSourceCodecAac, "mov,mp4,m4a,3gp,3g2,mj2", "aac"},
        {"mp4 with AMR: 3GP", "mp4", kSourceCodecAmr, "mov,mp4,m4a,3gp,3g2,mj2", "amr_nb"},
        {"avi with G.711", "avi", kSourceCodecUlaw, "avi", "pcm_s16le"},
        {"mp4 without audio", "mp4", -1, "mov,mp4,m4a,3gp,3g2,mj2", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // c refers into the array, so the difference of the addresses is the case's index and each
        // case gets a file name of its own.
        std::string rel = std::string("/mnt/sd0/clip_") + std::to_string(&c - cases) + "." + c.format;
        fs::create_directories(file("/mnt/sd0"));
        ASSERT_EQ(write_clip(rel, c.format, c.audio_codec), 0);
        std::string probed = probe(file(rel));
        EXPECT_NE(probed.find("h264|50"), std::string::npos) << probed << "every video frame is in the file";
        EXPECT_NE(probed.find(c.container), std::string::npos) << probed;
        if (*c.audio)
            EXPECT_NE(probed.find(std::string(c.audio) + "|8000|1|"), std::string::npos) << probed;
        else
            EXPECT_EQ(probed.find("8000"), std::string::npos) << probed;
        ToolRun decode = run("ffmpeg -v error -xerror -i " + file(rel) + " -f null -");
        EXPECT_EQ(decode.status, 0) << decode.output;
        // The pipeline is built around qtdemux, which does not read AVI.
        if (std::string(c.format) == "mp4")
            EXPECT_EQ(gstreamer_video_frames(file(rel)), 50) << "GStreamer plays every frame";
        if (c.audio_codec == kSourceCodecAac) {
            ToolRun extradata = run("ffprobe -v error -show_entries stream=extradata -show_data " + file(rel));
            // These two bytes are the AAC configuration: object type 2 (00010), rate index 11
            // (1011), one channel (0001) and three zero bits make 0001 0101 1000 1000, or 0x1588.
            EXPECT_NE(extradata.output.find("1588"), std::string::npos) << "AAC LC, 8000 Hz, mono: " << extradata.output;
        }
        if (c.audio_codec == kSourceCodecUlaw && std::string(c.format) == "mp4") {
            // Audio starts with the first video frame (earlier audio dropped) and keeps up with it.
            ToolRun starts = run("ffprobe -v error -show_entries stream=codec_type,start_time,duration -of compact=p=0:nk=1 " +
                             file(rel));
            EXPECT_NE(starts.output.find("audio|0.000000|"), std::string::npos) << starts.output;
        }
    }
}

// tavrind may answer the codec request before its encoder's first key frame, with empty
// parameter sets. The file then takes them from its first key frame (each carries its SPS
// and PPS) and starts there: the frames before it are dropped, the rest all play. A file
// that never gets a key frame is not kept.
TEST_F(Sinks, WithoutParameterSetsFromTheSourceAFileTakesThemFromItsFirstKeyFrame)
{
    // Key frames are at 0, 10, 20, 30 and 40. Starting at frame 7 loses 7, 8 and 9 and keeps 10 to
    // 49, which is 40 frames.
    struct Case {
        const char *name;
        const char *format;
        int audio_codec;
        std::size_t first_frame; // the clip's frames from here on (a key frame every 10)
        const char *expected;    // ffprobe's codec and frame count; "" nothing kept
    } cases[] = {
        {"mp4 with AAC, from a key frame", "mp4", kSourceCodecAac, 0, "h264|50"},
        {"mp4 with AAC, three frames before a key frame", "mp4", kSourceCodecAac, 7, "h264|40"},
        {"mov (G.711), three frames before a key frame", "mp4", kSourceCodecUlaw, 7, "h264|40"},
        {"avi, three frames before a key frame", "avi", kSourceCodecUlaw, 7, "h264|40"},
        {"mp4, no key frame at all", "mp4", kSourceCodecAac, 41, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamProfileInfo profile = profile_with(clip_, c.audio_codec);
        // A length of 0 marks the parameter sets as missing, whatever bytes the array still holds.
        profile.extradata_len = 0;
        SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
        ASSERT_NE(sink, nullptr);
        std::string rel = "/late_" + std::to_string(&c - cases) + "." + c.format;
        SinkFileInfo info = info_for(rel, c.format, profile);
        ASSERT_EQ(media_sink_open(sink, &info), 0);
        AudioFrames audio = audio_for(c.audio_codec, 3);
        // The case without a key frame writes frames 41 to 48, which lie between the last key
        // frame and the clip's end.
        std::size_t last = std::string(c.expected).empty() ? 49 : clip_.frames.size();
        ASSERT_NO_FATAL_FAILURE(write_frames(sink, audio, c.first_frame, last));
        if (std::string(c.expected).empty()) {
            // The failure shows only at the close: the open and every write before it succeed, and
            // the close also removes the file.
            EXPECT_NE(media_sink_close(sink), 0) << "a file without a key frame holds nothing to play";
            media_sink_release(sink);
            EXPECT_FALSE(fs::exists(file(rel)));
            continue;
        }
        ASSERT_EQ(media_sink_close(sink), 0);
        media_sink_release(sink);
        EXPECT_NE(probe(file(rel)).find(c.expected), std::string::npos) << probe(file(rel));
        ToolRun decode = run("ffmpeg -v error -xerror -i " + file(rel) + " -f null -");
        EXPECT_EQ(decode.status, 0) << decode.output;
        if (std::string(c.format) == "mp4")
            EXPECT_EQ(gstreamer_video_frames(file(rel)), c.first_frame == 0 ? 50 : 40) << "GStreamer plays every frame";
    }
}

// What a killed korrel leaves: the file as it is on disk while still open. Every group of
// pictures that a later key frame ended is there and plays, for each container of the
// MP4 family.
TEST_F(Sinks, AnOpenFileAsItIsOnDiskPlaysUpToItsLastKeyFrame)
{
    // The third case also ends in .mp4: the audio codec, not the name, makes it a 3GP file.
    struct Case {
        const char *name;
        int audio_codec;
    } cases[] = {{"mp4", kSourceCodecAac}, {"mov (G.711)", kSourceCodecUlaw}, {"3gp (AMR)", kSourceCodecAmr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamProfileInfo profile = profile_with(clip_, c.audio_codec);
        SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
        ASSERT_NE(sink, nullptr);
        std::string rel = "/open_" + std::to_string(&c - cases) + ".mp4";
        SinkFileInfo info = info_for(rel, "mp4", profile);
        ASSERT_EQ(media_sink_open(sink, &info), 0);
        AudioFrames audio = audio_for(c.audio_codec, 3);
        ASSERT_NO_FATAL_FAILURE(write_frames(sink, audio, 0, clip_.frames.size()));
        // The copy has to be taken while the sink is open, before the cancel ends the file. All 50
        // frames have been written, but the group that began at frame 40 has not been ended by a
        // later key frame, so the copy holds frames 0 to 39.
        fs::copy_file(file(rel), file(rel + ".left.mp4"));
        media_sink_cancel(sink);
        media_sink_release(sink);
        std::string left = file(rel + ".left.mp4");
        EXPECT_NE(probe(left).find("h264|40"), std::string::npos)
            << probe(left) << "the frames before the last key frame are on disk";
        ToolRun decode = run("ffmpeg -v error -xerror -i " + left + " -f null -");
        EXPECT_EQ(decode.status, 0) << decode.output;
        EXPECT_EQ(gstreamer_video_frames(left), 40);
    }
}

// Stamps grow by the difference between neighbouring capture times, or by one frame when the
// capture time does not advance. The repeated 40 thus becomes 80, and that shift stays: 80 becomes
// 120, 280 becomes 320 and 320 becomes 360.
TEST_F(Sinks, VideoTimeStampsFollowTheCaptureTimesAndNeverGoBack)
{
    StreamProfileInfo profile = profile_with(clip_, -1);
    SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
    ASSERT_NE(sink, nullptr);
    SinkFileInfo info = info_for("/clip.mp4", "mp4", profile);
    ASSERT_EQ(media_sink_open(sink, &info), 0);
    EXPECT_GT(sink->units_per_second, 0);
    // The sink's time unit is its own choice, so the test checks the ratio of the two fields and
    // not a fixed value.
    EXPECT_EQ(sink->units_per_frame, sink->units_per_second / kFps);
    // Frame 2 has frame 1's time (rollback: one frame on); a gap of 200 ms stays a gap.
    const int64_t times[] = {0, 40, 40, 80, 280, 320};
    for (std::size_t i = 0; i < std::size(times); ++i) {
        timeval t = at_ms(times[i]);
        ASSERT_EQ(media_sink_write_video(sink, clip_.frames[i].data(), static_cast<uint32_t>(clip_.frames[i].size()), 0, &t,
                                         i == 0),
                  0);
    }
    ASSERT_EQ(media_sink_close(sink), 0);
    media_sink_release(sink);
    ToolRun pts = run("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " + file("/clip.mp4"));
    EXPECT_EQ(pts.output, "0.000000\n0.040000\n0.080000\n0.120000\n0.320000\n0.360000\n");
}

// An unknown codec or container is reported by the open, not by the initialize, which still
// returns a handle that must be released. Only an unknown sink type makes the initialize itself
// return null.
TEST_F(Sinks, AFailedOpenLeavesNoFile)
{
    StreamProfileInfo profile = profile_with(clip_, -1);
    profile.video_codec = 7; // not a video codec of the sources
    SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
    ASSERT_NE(sink, nullptr);
    SinkFileInfo info = info_for("/bad.mp4", "mp4", profile);
    EXPECT_NE(media_sink_open(sink, &info), 0);
    info = info_for("/bad.xyz", "no-such-container", profile_with(clip_, -1));
    EXPECT_NE(media_sink_open(sink, &info), 0);
    media_sink_release(sink);
    EXPECT_FALSE(fs::exists(file("/bad.mp4")));
    EXPECT_FALSE(fs::exists(file("/bad.xyz")));
    EXPECT_EQ(media_sink_initialize("stream", &profile, 0), nullptr) << "no stream sink is registered";
}

// A file closed before its first frame holds nothing to play: the close fails and neither
// the written file nor a committed one is left.
TEST_F(Sinks, AFileClosedWithoutFramesIsNotKept)
{
    for (bool use_temp : {false, true}) {
        SCOPED_TRACE(use_temp ? "temporary folder" : "in place");
        StreamProfileInfo profile = profile_with(clip_, kSourceCodecUlaw);
        SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
        ASSERT_NE(sink, nullptr);
        SinkFileInfo info = info_for("/mnt/sd0/day/empty.mp4", "mp4", profile);
        info.use_temp = use_temp;
        // The temporary path is filled in for both rounds, so use_temp alone decides where the
        // file is written. Both places are checked afterwards in either round.
        std::snprintf(info.temp_path, sizeof info.temp_path, "/mnt/sd0/recording/R9/empty.mp4");
        ASSERT_EQ(media_sink_open(sink, &info), 0);
        timeval t = at_ms(0);
        uint8_t sound[160] = {};
        // The write reports success although nothing is stored, so a source whose sound starts
        // before its picture causes no error.
        EXPECT_EQ(media_sink_write_audio(sink, sound, sizeof sound, 0, &t), 0) << "audio alone is dropped";
        EXPECT_NE(media_sink_close(sink), 0);
        media_sink_release(sink);
        EXPECT_FALSE(fs::exists(file("/mnt/sd0/day/empty.mp4")));
        EXPECT_FALSE(fs::exists(file("/mnt/sd0/recording/R9/empty.mp4")));
    }
}

// The limit is strict: 1024 bytes are discarded and 1025 are kept. Either way the written file is
// gone afterwards, moved or deleted.
TEST_F(Sinks, ACommitKeepsOnlyFilesAbove1024Bytes)
{
    for (int size : {1024, 1025}) {
        SCOPED_TRACE(size);
        StreamProfileInfo profile = profile_with(clip_, -1);
        SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
        ASSERT_NE(sink, nullptr);
        std::string written = "/mnt/sd0/recording/R1/f" + std::to_string(size) + ".mp4";
        std::string final_path = "/mnt/sd0/2026/f" + std::to_string(size) + ".mp4";
        // No open runs here to create the folder, so the test does. The final folder is left to
        // the commit, which has to create it for the larger file to arrive.
        fs::create_directories(file("/mnt/sd0/recording/R1"));
        write_file(file(written), std::string(static_cast<std::size_t>(size), 'x'));
        // Called directly through the ops, so the size can be set to the byte. The content is just
        // filler, which shows that the commit goes by size and not by what the file holds.
        sink->ops->commit(sink, written.c_str(), final_path.c_str(), "/mnt/sd0/.temp");
        EXPECT_FALSE(fs::exists(file(written)));
        EXPECT_EQ(fs::exists(file(final_path)), size > 1024);
        media_sink_release(sink);
    }
}

TEST_F(Sinks, UseTempWritesInTheTemporaryFolderAndCommitsAtClose)
{
    StreamProfileInfo profile = profile_with(clip_, -1);
    SinkCreated created;
    SinkHandle *sink = media_sink_initialize("ffmpeg", &profile, 1);
    ASSERT_NE(sink, nullptr);
    // The sink is given a pointer to the test's own list, which must outlive the sink's work and
    // can still be read after the release.
    sink->created = &created;
    SinkFileInfo info = info_for("/mnt/sd0/day/clip.mp4", "mp4", profile);
    info.use_temp = 1;
    std::snprintf(info.temp_path, sizeof info.temp_path, "/mnt/sd0/recording/R3/clip.mp4");
    std::snprintf(info.temp_folder, sizeof info.temp_folder, "/mnt/sd0/.temp");
    ASSERT_EQ(media_sink_open(sink, &info), 0);
    for (std::size_t i = 0; i < 25; ++i) {
        timeval t = at_ms(static_cast<int64_t>(i) * 40);
        media_sink_write_video(sink, clip_.frames[i].data(), static_cast<uint32_t>(clip_.frames[i].size()), 0, &t, i % 10 == 0);
    }
    // Checked before the close: until then the file exists only under its temporary path, so
    // nobody finds a half-written clip at the final one.
    EXPECT_TRUE(fs::exists(file("/mnt/sd0/recording/R3/clip.mp4")));
    EXPECT_FALSE(fs::exists(file("/mnt/sd0/day/clip.mp4")));
    ASSERT_EQ(media_sink_close(sink), 0);
    media_sink_release(sink);
    EXPECT_FALSE(fs::exists(file("/mnt/sd0/recording/R3/clip.mp4")));
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + file("/mnt/sd0/day/clip.mp4") + " -f null -").status, 0);

    // What the task created is what a failed task removes: its file and its own folders,
    // never the mount.
    write_file(file("/mnt/sd0/other.mp4"), "someone else's");
    // Neither the day folder nor R3 existed before the open, so both are the job's own and go. The
    // mount folder stays, and with it the file written by someone else.
    media_sink_remove_created(created);
    EXPECT_FALSE(fs::exists(file("/mnt/sd0/day")));
    EXPECT_FALSE(fs::exists(file("/mnt/sd0/recording/R3")));
    EXPECT_TRUE(fs::exists(file("/mnt/sd0/other.mp4")));
}

// One handle serves all the pictures, with an open, one write and a close for each. Every picture
// has different content, so the bytes left in b.jpg tell which of the two writes won.
TEST_F(Sinks, SnapshotsWriteOneFilePerPictureTheLaterOfTwoNamesWins)
{
    StreamProfileInfo profile{};
    SinkCreated created;
    SinkHandle *sink = media_sink_initialize("jpeg_snap", &profile, 0);
    ASSERT_NE(sink, nullptr);
    sink->created = &created;
    auto picture = [](int n) { return rtp_test::encode_jpeg_picture(160, 120, n, 80); };
    const char *names[] = {"/snap/a.jpg", "/snap/b.jpg", "/snap/b.jpg"};
    std::vector<uint8_t> last;
    for (int i = 0; i < 3; ++i) {
        SinkFileInfo info{};
        std::snprintf(info.path, sizeof info.path, "%s", names[i]);
        ASSERT_EQ(media_sink_open(sink, &info), 0);
        // The refusal must not disturb the file that is already open: the write and the close that
        // follow still have to succeed.
        EXPECT_NE(media_sink_open(sink, &info), 0) << "a second open without close is refused";
        last = picture(i);
        timeval t = at_ms(i * 1000);
        ASSERT_EQ(media_sink_write_video(sink, last.data(), static_cast<uint32_t>(last.size()), 0, &t, 1), 0);
        ASSERT_EQ(media_sink_close(sink), 0);
    }
    // A comparison byte for byte: the sink stores the JPEG as it was given, without encoding it
    // again.
    EXPECT_EQ(read_file(file("/snap/b.jpg")), std::string(last.begin(), last.end()));
    EXPECT_EQ(run("ffmpeg -v error -xerror -i " + file("/snap/a.jpg") + " -f null -").status, 0);

    // Cancel removes the open file, not a neighbour whose name begins the same.
    write_file(file("/snap/c.jpg.keep"), "other");
    SinkFileInfo info{};
    std::snprintf(info.path, sizeof info.path, "/snap/c.jpg");
    ASSERT_EQ(media_sink_open(sink, &info), 0);
    timeval t = at_ms(5000);
    media_sink_write_video(sink, last.data(), static_cast<uint32_t>(last.size()), 0, &t, 1);
    EXPECT_EQ(media_sink_cancel(sink), 0);
    EXPECT_FALSE(fs::exists(file("/snap/c.jpg")));
    EXPECT_TRUE(fs::exists(file("/snap/c.jpg.keep")));
    // The cancel has already ended the file, so a close after it fails; the handle itself still
    // needs its release.
    EXPECT_NE(media_sink_close(sink), 0) << "nothing open";
    media_sink_release(sink);
}

} // namespace
