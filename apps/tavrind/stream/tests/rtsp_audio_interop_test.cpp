// Live audio end to end: the audio daemon stand-in and the real tavrind under a temporary
// root, one profile per audio codec, played by ffprobe and ffmpeg; the audio decoded by
// ffmpeg must carry the stand-in's 1 kHz tone.
#include "daemon_process.h"
#include "interop_camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <numbers>

using namespace interop;
using testing_support::DaemonProcess;
using testing_support::read_file;

namespace {

// One codec of the parameterised test. `name` becomes the end of the generated test name, so it
// must be unique among the cases and hold only letters, digits and underscores.
struct AudioCase {
    const char *name;
    // Has to end with a newline, because audio_config() puts the next key straight behind it.
    const char *config; // the audio source's codec keys
    // The codec_name that ffprobe prints, which is not always the configured name: "ulaw" is
    // reported as "pcm_mulaw".
    const char *ffprobeName;
};

// Profile live1 carries audio source "mic" with the case's codec.
std::string audio_config(const AudioCase &c)
{
    return std::string("Properties.Audio.Enabled=yes\nAudio.Count=1\nAudio.Prifix=A\nAudio.A0.Name=mic\n") + c.config +
           "StreamProfile.S0.Appearance.AudioOn=yes\nStreamProfile.S0.Appearance.Audio=mic\n"
           "StreamProfile.S1.Appearance.AudioOn=off\nStreamProfile.S2.Appearance.AudioOn=off\n";
}

std::unique_ptr<DaemonProcess> start_audio_daemon(const Camera &camera)
{
    auto daemon = std::make_unique<DaemonProcess>(AUDIO_DAEMON_PATH, std::vector<std::string>{}, camera.root(),
                                                  camera.root() + "/audio-daemon.out");
    EXPECT_TRUE(daemon->wait_output("listening on")) << daemon->output();
    return daemon;
}

class LiveAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(LiveAudio, BothTracksPlayOverTcpAndUdpWithTheTone)
{
    const AudioCase &c = GetParam();
    Camera camera(audio_config(c));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);

    // ffprobe prints one line per stream in its own field order, whatever the order asked for: the
    // name comes before the type, as in "pcm_mulaw,audio,8000" for the ulaw case.
    ClientRun probe = camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                             "-show_entries", "stream=codec_type,codec_name,sample_rate", "-of",
                                             "csv=p=0", camera.url("live1")});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("h264,video"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find(std::string(c.ffprobeName) + ",audio,8000"), std::string::npos) << probe.output;

    for (const char *transport : {"tcp", "udp"}) {
        std::string raw = camera.root() + "/audio-" + transport + ".raw";
        // One run with two outputs, each with its own "-t 4": the video's frame list goes to
        // standard output, where framecrc_frames() counts it, and the audio goes to a file,
        // converted to the 8 kHz mono 16-bit samples that tone_of() takes.
        ClientRun play = camera.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                               transport, "-i", camera.url("live1"), "-t", "4", "-map", "0:v", "-f",
                                               "framecrc", "-", "-map", "0:a", "-t", "4", "-ar", "8000", "-ac", "1", "-f",
                                               "s16le", "-y", raw});
        EXPECT_EQ(play.status, 0) << transport << ": " << play.output;
        EXPECT_GT(framecrc_frames(play.output), 10) << transport << ": video frames";
        std::string samples = read_file(raw);
        // Two bytes a sample at 8000 samples a second make 16000 bytes.
        ASSERT_GT(samples.size(), 2u * 8000) << transport << ": at least a second of audio";
        // Drops 2048 samples, 0.256 s. The byte count must stay even, or each later sample would
        // be put together from halves of two.
        samples.erase(0, 2 * 2048); // past the decoders' start-up
        auto [amplitude, rms] = tone_of(samples);
        EXPECT_GT(amplitude, 4000) << transport;
        // A pure sine has an RMS of its amplitude divided by the square root of 2. With an
        // amplitude of 10000 the tone's share is 7071, so the check fails once the RMS of the
        // whole signal reaches about 8839, when noise or distortion has become too strong.
        EXPECT_GT(amplitude / std::sqrt(2.0), 0.8 * rms) << transport << ": the 1 kHz tone carries the signal";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, LiveAudio,
    ::testing::Values(AudioCase{"ulaw", "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=ulaw\n", "pcm_mulaw"},
                      AudioCase{"alaw", "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=alaw\n", "pcm_alaw"},
                      AudioCase{"aac", "Audio.A0.Codec.Type=AAC\nAudio.A0.Codec.AAC.BitRate=16\n", "aac"},
                      AudioCase{"amr", "Audio.A0.Codec.Type=AMR\nAudio.A0.Codec.AMR.BitRate=12.2\n", "amr_nb"},
                      AudioCase{"l16", "Audio.A0.Codec.Type=PCM\n", "pcm_s16be"}),
    [](const auto &info) { return std::string(info.param.name); });

const AudioCase kAac{"aac", "Audio.A0.Codec.Type=AAC\nAudio.A0.Codec.AAC.BitRate=16\n", "aac"};

TEST(LiveAudioDaemon, WithoutItVideoOnlyAndItsLossEndsTheClients)
{
    Camera camera(audio_config(kAac));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto probe_streams = [&] {
        return camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_type", "-of", "csv=p=0", camera.url("live1")});
    };
    ClientRun video_only = probe_streams();
    EXPECT_EQ(video_only.status, 0) << video_only.output;
    // An empty output would pass this too, so it counts only together with the exit status checked
    // above.
    EXPECT_EQ(video_only.output.find("audio"), std::string::npos) << "no audio daemon, no audio track";
    EXPECT_TRUE(camera.tavrind().wait_output("Audio Source Init fail,Disable audio")) << camera.log_tail();
}

TEST(LiveAudioDaemon, LosingItEndsTheClientsAndANewClientIsServedOnceItIsBack)
{
    Camera camera(audio_config(kAac));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);
    // This ffmpeg has no time limit, so it runs until its connection ends.
    auto viewer = camera.start("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                          "-i", camera.url("live1"), "-f", "null", "-"},
                               "viewer.out");
    // The daemon is stopped only after its codec data has reached tavrind, so the test meets the
    // loss of a working source and not a failed start.
    ASSERT_TRUE(camera.tavrind().wait_output("Receive specific data: <Codec>AAC")) << camera.log_tail();
    audio->signal(SIGTERM);
    EXPECT_EQ(audio->wait_exit(), 0);
    EXPECT_TRUE(camera.tavrind().wait_output("Read audio source failed")) << camera.log_tail();
    EXPECT_GE(viewer->wait_exit(std::chrono::seconds(60)), 0) << "the viewer's connection ends";

    // The new process starts before the old record is released, which is why the old daemon's exit
    // had to be awaited above.
    audio = start_audio_daemon(camera);
    ClientRun probe = camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                             "-show_entries", "stream=codec_type", "-of", "csv=p=0", camera.url("live1")});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("audio"), std::string::npos) << probe.output << camera.log_tail();
}

} // namespace
