// Live audio end to end: the audio daemon stand-in and the real tavrind under a temporary
// root, one profile per audio codec, played by ffprobe, ffmpeg and GStreamer over UDP,
// interleaved TCP, a multicast group and the HTTP tunnel; the decoded audio must carry the
// stand-in's 1 kHz tone. The process runs in a network namespace of its own (as root), whose
// loopback device carries multicast; without one the multicast case is skipped.
#include "daemon_process.h"
#include "interop_camera.h"
#include "program_paths.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <sys/socket.h>

using namespace interop;
using testing_support::DaemonProcess;
using testing_support::read_file;

namespace {

std::string g_multicast_error; // why the multicast case cannot run; empty when it can

struct AudioCase {
    const char *name;
    const char *config; // the audio source's codec keys
    const char *ffprobeName;
    const char *gstDecode; // GStreamer's depayloader and decoder of about 3 s of the audio track
    const char *sdp;       // the description's audio section
};

void PrintTo(const AudioCase &c, std::ostream *out) { *out << c.name; }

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

// Decoded 8 kHz mono samples (s16le) carry the 1 kHz tone past the decoders' start-up.
void expect_tone(std::string samples, const std::string &what)
{
    ASSERT_GT(samples.size(), 2u * 8000) << what << ": at least a second of audio";
    samples.erase(0, 2 * 2048);
    auto [amplitude, rms] = tone_of(samples);
    EXPECT_GT(amplitude, 4000) << what;
    EXPECT_GT(amplitude / std::sqrt(2.0), 0.8 * rms) << what << ": the 1 kHz tone carries the signal";
}

// ffmpeg plays `url` over `transport` for 4 s: video frames decode and the audio has the tone.
void expect_both_tracks_with_tone(const Camera &camera, const std::string &url, const std::string &transport)
{
    std::string raw = camera.root() + "/audio-" + transport + ".raw";
    ClientRun play = camera.run("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                           transport, "-i", url, "-t", "4", "-map", "0:v", "-f", "framecrc", "-", "-map",
                                           "0:a", "-t", "4", "-ar", "8000", "-ac", "1", "-f", "s16le", "-y", raw});
    EXPECT_GT(framecrc_frames(play.output), 10) << transport << ": video frames\n" << play.output.substr(0, 2000)
                                                << camera.log_tail();
    expect_tone(read_file(raw), transport);
}

// The DESCRIBE reply's description, read to its Content-Length.
std::string describe(const Camera &camera, const std::string &name)
{
    UniqueFd rtsp(testing_support::connect_tcp(camera.rtsp_port()));
    const std::string url = camera.url(name);
    const std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    if (!rtsp.valid() || send(rtsp.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return "";
    std::string reply;
    if (!testing_support::receive_until(rtsp.get(), reply, "\r\n\r\n"))
        return "";
    const std::size_t head = reply.find("\r\n\r\n") + 4;
    const std::size_t length_at = reply.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head)
        return "";
    const std::size_t length = std::strtoul(reply.c_str() + length_at + 16, nullptr, 10);
    while (reply.size() < head + length) {
        std::string more;
        if (!testing_support::receive_until(rtsp.get(), more, "\n"))
            break;
        reply += more;
    }
    return reply.substr(head, length);
}

class LiveAudio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(LiveAudio, BothTracksPlayOverTcpAndUdpWithTheTone)
{
    const AudioCase &c = GetParam();
    Camera camera(audio_config(c));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);

    ClientRun probe = camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                             "-show_entries", "stream=codec_type,codec_name,sample_rate", "-of",
                                             "csv=p=0", camera.url("live1")});
    EXPECT_NE(probe.output.find("h264,video"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find(std::string(c.ffprobeName) + ",audio,8000"), std::string::npos) << probe.output;

    for (const char *transport : {"tcp", "udp"})
        expect_both_tracks_with_tone(camera, camera.url("live1"), transport);
}

// GStreamer's rtspsrc over interleaved TCP decodes both tracks; the audio, resampled to
// 8 kHz mono, carries the tone. The description's audio section is exactly the codec's.
// The first branch to end ends both (one interleaved connection): about 3 s of each.
TEST_P(LiveAudio, GstreamerDecodesBothTracksAndTheAudioSectionIsExact)
{
    const AudioCase &c = GetParam();
    Camera camera(audio_config(c));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);

    // The reply's body is the description and one more CR LF.
    const std::string sdp = describe(camera, "live1");
    const std::size_t audio_at = sdp.find("m=audio ");
    ASSERT_NE(audio_at, std::string::npos) << sdp;
    EXPECT_EQ(sdp.substr(audio_at), std::string(c.sdp) + "\r\n") << sdp;

    if (!program_exists("gst-launch-1.0"))
        GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps)";
    const std::string raw = camera.root() + "/gst.raw";
    std::vector<std::string> args = {"-e", "rtspsrc", "location=" + camera.url("live1"), "protocols=tcp",
                                     "latency=200", "name=s", "s.", "!", "rtph264depay", "!", "avdec_h264", "!",
                                     "fakesink", "num-buffers=100", "s.", "!"};
    std::istringstream decode(c.gstDecode);
    for (std::string element; decode >> element;)
        args.push_back(element);
    for (const char *element : {"!", "audioconvert", "!", "audioresample", "!",
                                "audio/x-raw,format=S16LE,rate=8000,channels=1", "!"})
        args.emplace_back(element);
    args.push_back("filesink");
    args.push_back("location=" + raw);
    ClientRun run = camera.run("gst-launch-1.0", args);
    EXPECT_TRUE(played_to_the_end(run)) << run.output.substr(0, 3000) << camera.log_tail();
    expect_tone(read_file(raw), "GStreamer");
}

const AudioCase kAac{"aac", "Audio.A0.Codec.Type=AAC\nAudio.A0.Codec.AAC.BitRate=16\n", "aac", "rtpmp4gdepay ! identity eos-after=25 ! avdec_aac",
                     "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/8000/2\r\n"
                     "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1588;SizeLength=13;"
                     "IndexLength=3;IndexDeltaLength=3;CTSDeltaLength=0;DTSDeltaLength=0\r\na=control:trackID=1\r\n"};

INSTANTIATE_TEST_SUITE_P(
    Codecs, LiveAudio,
    ::testing::Values(AudioCase{"ulaw", "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=ulaw\n", "pcm_mulaw",
                                "rtppcmudepay ! identity eos-after=150 ! mulawdec",
                                "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000/1\r\na=control:trackID=1\r\n"},
                      AudioCase{"alaw", "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=alaw\n", "pcm_alaw",
                                "rtppcmadepay ! identity eos-after=150 ! alawdec",
                                "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 pcma/8000/1\r\na=control:trackID=1\r\n"},
                      kAac,
                      AudioCase{"amr", "Audio.A0.Codec.Type=AMR\nAudio.A0.Codec.AMR.BitRate=12.2\n", "amr_nb",
                                "rtpamrdepay ! identity eos-after=150 ! avdec_amrnb",
                                "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AMR/8000\r\n"
                                "a=fmtp:97 octet-align=1;crc=0;robust-sorting=0;decode_buf=40\r\na=control:trackID=1\r\n"},
                      AudioCase{"l16", "Audio.A0.Codec.Type=PCM\n", "pcm_s16be", "rtpL16depay ! identity eos-after=150",
                                "m=audio 0 RTP/AVP 11\r\na=rtpmap:11 L16/8000/1\r\na=control:trackID=1\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The HTTP tunnel carries both tracks (one codec stands for all: the tunnel only wraps the
// interleaved connection).
TEST(LiveAudioTransports, TunnelledInHttpBothTracksPlayWithTheTone)
{
    Camera camera(audio_config(kAac));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);
    expect_both_tracks_with_tone(camera, camera.tunnel_url("live1"), "http");
}

// Profile live1's multicast group carries the audio on its own port.
TEST(LiveAudioTransports, MulticastGroupCarriesBothTracksWithTheTone)
{
    if (!g_multicast_error.empty())
        GTEST_SKIP() << g_multicast_error;
    const int port = free_udp_port_pair();
    Camera camera(audio_config(kAac) + "Network.Streaming.Multicast.M0.Enabled=yes\n"
                  "Network.Streaming.Multicast.M0.IPAddress=239.0.0.12\n"
                  "Network.Streaming.Multicast.M0.Video.RTP=" + std::to_string(port) +
                  "\nNetwork.Streaming.Multicast.M0.Audio.RTP=" + std::to_string(port + 2) +
                  "\nNetwork.Streaming.Multicast.M0.TTL=1\n");
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);
    expect_both_tracks_with_tone(camera, camera.url("live1"), "udp_multicast");
}

// The demo camera of scripts/run-camera (its audio lines over the demo configuration):
// live1 plays AAC as ffplay takes it (UDP), live2 G.711 u-law over TCP, each beside the
// picture with the tone; the Motion JPEG profile has no audio.
TEST(LiveAudioDemo, DemoProfilesPlayTheToneBesideThePicture)
{
    Camera camera(read_file(testing_support::source_path("etc/demo-audio.conf")));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);
    struct Case {
        const char *profile, *transport, *streams;
    } cases[] = {{"live1", "udp", "h264,video\naac,audio\n"},
                 {"live2", "tcp", "h264,video\npcm_mulaw,audio\n"},
                 {"mjpeg", "tcp", "mjpeg,video\n"}};
    for (const Case &c : cases) {
        ClientRun probe = camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", c.transport,
                                                 "-show_entries", "stream=codec_name,codec_type", "-of", "csv=p=0",
                                                 camera.url(c.profile)});
        EXPECT_EQ(probe.output, c.streams) << c.profile;
        if (std::string(c.streams).find("audio") != std::string::npos)
            expect_both_tracks_with_tone(camera, camera.url(c.profile), c.transport);
    }
}

TEST(LiveAudioDaemon, WithoutItTheProfilePlaysVideoOnly)
{
    Camera camera(audio_config(kAac));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto probe_streams = [&] {
        return camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-show_entries",
                                      "stream=codec_type", "-of", "csv=p=0", camera.url("live1")});
    };
    ClientRun video_only = probe_streams();
    EXPECT_EQ(video_only.output, "video\n") << "no audio daemon, no audio track";
    EXPECT_TRUE(camera.tavrind().wait_output("Audio Source Init fail,Disable audio")) << camera.log_tail();
    const std::string sdp = describe(camera, "live1");
    EXPECT_NE(sdp.find("m=video "), std::string::npos) << sdp;
    EXPECT_EQ(sdp.find("m=audio"), std::string::npos) << "the description offers no audio track: " << sdp;
}

TEST(LiveAudioDaemon, LosingItEndsTheClientsAndANewClientIsServedOnceItIsBack)
{
    Camera camera(audio_config(kAac));
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    auto audio = start_audio_daemon(camera);
    auto viewer = camera.start("ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                          "-i", camera.url("live1"), "-f", "null", "-"},
                               "viewer.out");
    ASSERT_TRUE(camera.tavrind().wait_output("Receive specific data: <Codec>AAC")) << camera.log_tail();
    audio->signal(SIGTERM);
    EXPECT_EQ(audio->wait_exit(), 0);
    EXPECT_TRUE(camera.tavrind().wait_output("Read audio source failed")) << camera.log_tail();
    EXPECT_GE(viewer->wait_exit(std::chrono::seconds(60)), 0) << "the viewer's connection ends";

    audio = start_audio_daemon(camera);
    ClientRun probe = camera.run("ffprobe", {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp",
                                             "-show_entries", "stream=codec_type", "-of", "csv=p=0", camera.url("live1")});
    EXPECT_NE(probe.output.find("audio"), std::string::npos) << probe.output << camera.log_tail();
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    g_multicast_error = interop::enter_multicast_namespace();
    return RUN_ALL_TESTS();
}
