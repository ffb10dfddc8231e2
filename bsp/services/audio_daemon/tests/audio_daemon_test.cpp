// The audio daemon stand-in: its request and control-word parsing, its codec choice from
// the configuration, and the running program as its clients see it (both request forms,
// control words, frames that libavcodec decodes into the tone, pacing, a stalled reader).
#include "audio_config.h"
#include "audio_request.h"
#include "cfg.h"
#include "daemon_process.h"
#include "media_packet_header.h"
#include "program_paths.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <numbers>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The result is the terminator's index: the item takes 9 + 1 + 10 = 20 characters, so the
// terminator sits at 20. Without one there is no end yet, and the caller has to wait for more
// bytes or a pause.
TEST(AudioRequestTest, RequestEndsAtNulOrBlank)
{
    // The length 26 covers 20 characters, the NUL and "START"; built without it, the view would
    // stop before the NUL.
    EXPECT_EQ(audio_request_end(std::string_view("<asource>1</asource>\0START", 26)), 20u);
    EXPECT_EQ(audio_request_end("<asource>1</asource> START"), 20u);
    EXPECT_FALSE(audio_request_end("<asource>1</asource>").has_value());
}

TEST(AudioRequestTest, ItemsOfTheRequest)
{
    struct Case {
        const char *name, *text;
        bool valid;
        int source;
        bool silent;
    } cases[] = {
        {"stream server form", "<asource>1</asource>", true, 1, false},
        {"recorder form", "<asource>0</asource><Silent>1</Silent>", true, 0, true},
        {"silent zero replies", "<asource>2</asource><Silent>0</Silent>", true, 2, false},
        {"no asource item", "<index>0</index>", false, 0, false},
        {"asource not a number", "<asource>x</asource>", false, 0, false},
        {"unclosed item", "<asource>1", false, 0, false},
    };
    for (const Case &c : cases) {
        auto request = audio_request_parse(c.text);
        // Fatal on a mismatch, because the checks below dereference the request.
        ASSERT_EQ(request.has_value(), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(request->source, c.source) << c.name;
            EXPECT_EQ(request->silent, c.silent) << c.name;
        }
    }
}

TEST(AudioRequestTest, ControlWordsInAnyCaseOthersIgnored)
{
    using enum AudioControl;
    // The last two cases cover texts that arrive glued together in one read: words are found
    // without separators, and in the order they stand.
    struct Case {
        const char *text;
        std::vector<AudioControl> words;
    } cases[] = {
        {"START", {Start}},      {"stop", {Stop}},       {"Quit", {Quit}},
        {"NPT=0.000", {}},       {"Scale=1.000", {}},    {"IFRAME", {}},
        {"STARTNPT=0.000Scale=1.000", {Start}},         {"STOPSTART", {Stop, Start}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(audio_control_words(c.text), c.words) << c.text;
}

// Sources run from 0 to Audio.Count - 1, so with a count of 7 source 7 is refused although its
// codec is configured. Sources 5 and 6 lie within the count but name a G.711 mode and a codec type
// that give no choice.
TEST(AudioConfigTest, CodecOfSourceFromTheConfiguration)
{
    TempDir dir;
    std::string conf = dir.file("/device.conf");
    write_file(conf, "Audio.Count=7\nAudio.Prifix=A\n"
                     "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=ulaw\n"
                     "Audio.A1.Codec.Type=G711\nAudio.A1.Codec.G711.Mode=alaw\n"
                     "Audio.A2.Codec.Type=AAC\nAudio.A2.Codec.AAC.BitRate=24\n"
                     "Audio.A3.Codec.Type=AMR\nAudio.A3.Codec.AMR.BitRate=12.2\n"
                     "Audio.A4.Codec.Type=PCM\n"
                     "Audio.A5.Codec.Type=G711\nAudio.A5.Codec.G711.Mode=g726\n"
                     "Audio.A6.Codec.Type=G726\n"
                     "Audio.A7.Codec.Type=AAC\n");
    cfg_node *handle = cfg_init(conf.c_str());
    ASSERT_NE(handle, nullptr);
    cfg_node *root = cfg_find_param_node(handle, "root");
    struct Case {
        int source;
        // Bit rates are expected in bit/s while the file has kbit/s: 24 becomes 24000 and 12.2
        // becomes 12200. G.711 and L16 have no rate in the file; theirs follow from 8000 samples
        // of 8 or 16 bits.
        std::optional<AudioWireCodec> codec;
        int bitRate;
    } cases[] = {
        {0, AUDIO_WIRE_ULAW, 64000}, {1, AUDIO_WIRE_ALAW, 64000},  {2, AUDIO_WIRE_AAC, 24000},
        {3, AUDIO_WIRE_AMR_NB, 12200}, {4, AUDIO_WIRE_L16, 128000}, {5, std::nullopt, 0},
        {6, std::nullopt, 0},        {7, std::nullopt, 0}, // outside Audio.Count
        {-1, std::nullopt, 0},
    };
    for (const Case &c : cases) {
        auto choice = audio_codec_of_source(root, c.source);
        ASSERT_EQ(choice.has_value(), c.codec.has_value()) << "source " << c.source;
        if (choice) {
            EXPECT_EQ(choice->codec, *c.codec) << "source " << c.source;
            EXPECT_EQ(choice->bitRate, c.bitRate) << "source " << c.source;
        }
    }
    // Comes last, since root was looked up inside this handle.
    cfg_deinit(handle);
}

TEST(AudioConfigTest, AmrModeOfBitRate)
{
    EXPECT_EQ(amr_mode_from_bitrate(12200), 7);
    EXPECT_EQ(amr_mode_from_bitrate(4750), 0);
    EXPECT_EQ(amr_mode_from_bitrate(6000), 2);  // nearest: 5900
    // 5525 lies 375 from both 5150 (mode 1) and 5900 (mode 2).
    EXPECT_EQ(amr_mode_from_bitrate(5525), 1);  // a tie takes the lower mode
    // Rates above the highest mode end up at mode 7 instead of failing.
    EXPECT_EQ(amr_mode_from_bitrate(64000), 7);
}

// ---- the running program ----

struct Frame {
    MediaPacketHeader header{};
    std::vector<uint8_t> payload;
};

// A blocking client of the daemon's socket that owns its descriptor. A failed connect leaves fd_
// at -1; poll ignores negative descriptors, so later reads run into their time limit and return
// false, and the test fails at its first read.
class AudioClient {
public:
    explicit AudioClient(const std::string &path)
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~AudioClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    // MSG_NOSIGNAL turns writing to a connection the daemon has closed into an error; otherwise
    // SIGPIPE would end the whole test program.
    void send_text(std::string_view text) const { ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    // Exactly `count` bytes, or false when they do not come within the wait.
    bool read_exact(void *into, std::size_t count, int wait_ms = 10000) const
    {
        auto *bytes = static_cast<uint8_t *>(into);
        // A stream socket may deliver a frame in pieces, so this loops until all bytes are there.
        // The wait applies to each piece, not to the whole read; a slow but steady sender can take
        // longer in total.
        for (std::size_t got = 0; got < count;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, wait_ms) <= 0)
                return false;
            ssize_t n = recv(fd_, bytes + got, count - got, 0);
            // Zero means the daemon closed the connection, which counts as a failure even when
            // part of the bytes came.
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads the fixed-size header first, since only its payload_size tells how many bytes follow.
    // A failed read may leave the stream in the middle of a frame, so the client cannot be used
    // for further frames after it.
    std::optional<Frame> read_frame(int wait_ms = 10000) const
    {
        std::array<uint8_t, kMediaPacketHeaderSize> raw{};
        Frame frame;
        if (!read_exact(raw.data(), raw.size(), wait_ms) || !media_packet_header_decode(raw, &frame.header))
            return std::nullopt;
        frame.payload.resize(frame.header.payload_size);
        if (!read_exact(frame.payload.data(), frame.payload.size(), wait_ms))
            return std::nullopt;
        return frame;
    }
    // The NUL-terminated reply.
    std::string read_reply() const
    {
        std::string reply;
        char c;
        // One byte at a time, so that nothing after the NUL is swallowed: frames follow the reply
        // on the same stream. The limit of 256 ends the loop if no NUL ever comes.
        while (reply.size() < 256 && read_exact(&c, 1) && c != '\0')
            reply.push_back(c);
        return reply;
    }

private:
    int fd_ = -1;
};

// Runs a fresh daemon for each test under a temporary camera root, with one source for every
// codec. SetUp returns only after the daemon reports that it is listening, so tests may connect at
// once. TearDown also checks the clean stop: exit code 0 and no socket left behind.
class AudioDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The daemon binds its socket in this directory, so it must exist before the start.
        mkdir((root_.path() + "/tmp").c_str(), 0755);
        write_file(root_.file("/etc/device.conf"), "Audio.Count=5\nAudio.Prifix=A\n"
                                                   "Audio.A0.Codec.Type=G711\nAudio.A0.Codec.G711.Mode=ulaw\n"
                                                   "Audio.A1.Codec.Type=G711\nAudio.A1.Codec.G711.Mode=alaw\n"
                                                   "Audio.A2.Codec.Type=AAC\nAudio.A2.Codec.AAC.BitRate=16\n"
                                                   "Audio.A3.Codec.Type=AMR\nAudio.A3.Codec.AMR.BitRate=12.2\n"
                                                   "Audio.A4.Codec.Type=PCM\n");
        // No arguments: the daemon uses its default socket and configuration paths, which it
        // places under the root, and its default tone of 1000 Hz.
        daemon_ = std::make_unique<DaemonProcess>(AUDIO_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                  root_.path() + "/audio.out");
        ASSERT_TRUE(daemon_->wait_output("listening on")) << daemon_->output();
    }
    void TearDown() override
    {
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(), 0);
        EXPECT_NE(access(socket_path().c_str(), F_OK), 0) << "the socket is removed on stop";
    }
    std::string socket_path() const { return root_.path() + "/tmp/audio.sck"; }

    TempDir root_;
    // Declared after root_ and therefore destroyed before it, so the process object never outlives
    // the directory it works in.
    std::unique_ptr<DaemonProcess> daemon_;
};

// Started again on the same log, the daemon is waited for by its own "listening on": the
// earlier daemon's lines are gone when the start returns, so that the wait does not end at
// once and the next client does not find nobody listening.
TEST_F(AudioDaemonTest, StartedAgainOnItsLogItIsListeningOnceItSaysSo)
{
    daemon_->signal(SIGTERM);
    ASSERT_EQ(daemon_->wait_exit(), 0);
    // Makes sure the old log really holds the line; otherwise the wait below could not be fooled
    // by it and the test would prove nothing.
    ASSERT_NE(read_file(root_.path() + "/audio.out").find("listening on"), std::string::npos);
    daemon_ = std::make_unique<DaemonProcess>(AUDIO_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                              root_.path() + "/audio.out");
    ASSERT_TRUE(daemon_->wait_output("listening on")) << daemon_->output();
    const int client = connect_unix(socket_path());
    EXPECT_GE(client, 0) << "connecting at once: " << std::strerror(errno);
    if (client >= 0)
        close(client);
}

TEST_F(AudioDaemonTest, StreamServerFormIsAnsweredRecorderFormIsNot)
{
    AudioClient server(socket_path());
    // This form leans on the daemon's quiet time of 100 ms; START is sent only after the reply, so
    // it cannot run into the request.
    server.send_text("<asource>2</asource>"); // no NUL: the pause ends it
    EXPECT_EQ(server.read_reply(), "<Codec>AAC</Codec><SampleRate>8000</SampleRate><Channels>1</Channels>"
                                   "<BitRate>16000</BitRate>");
    server.send_text("START");
    auto first = server.read_frame();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->header.codec_id, AUDIO_WIRE_AAC);

    AudioClient recorder(socket_path());
    // 38 characters of request, the NUL and the 5 of "START" make 44. Sending them in one piece
    // also checks that bytes behind the terminator are taken as control words and not lost.
    recorder.send_text(std::string_view("<asource>0</asource><Silent>1</Silent>\0START", 44));
    auto frame = recorder.read_frame(); // the first bytes are a frame, not a reply
    ASSERT_TRUE(frame.has_value()) << "a silent client gets frames and no reply";
    EXPECT_EQ(frame->header.codec_id, AUDIO_WIRE_ULAW);
}

TEST_F(AudioDaemonTest, RequestWithoutUsableSourceIsClosed)
{
    // Source 5 is just past the configured 0 to 4; the other two texts have no asource item. None
    // has a terminator, so each is judged after the pause.
    for (const char *request : {"<asource>5</asource>", "<index>0</index>", "hello"}) {
        AudioClient client(socket_path());
        client.send_text(request);
        EXPECT_TRUE(closed_by_peer(client.fd(), 10000)) << request;
    }
    EXPECT_TRUE(daemon_->wait_output("has no usable codec")) << daemon_->output();
    EXPECT_TRUE(daemon_->wait_output("no asource item")) << daemon_->output();
}

TEST_F(AudioDaemonTest, FramesFlowOnlyBetweenStartAndStopQuitCloses)
{
    AudioClient client(socket_path());
    // The length 39 includes the NUL, which ends the request at once.
    client.send_text(std::string_view("<asource>0</asource><Silent>1</Silent>\0", 39));
    client.send_text("NPT=0.000"); // ignored, starts nothing
    pollfd p{client.fd(), POLLIN, 0};
    // A running stream would have sent about 15 frames of 20 ms in this time.
    EXPECT_EQ(poll(&p, 1, 300), 0) << "no frame before START";
    client.send_text("start");
    // Declared outside the loops so that it still holds the last frame received, whether that came
    // before STOP or while draining.
    std::optional<Frame> frame;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE((frame = client.read_frame()).has_value());
    client.send_text("STOP");
    // Drain what was under way; then nothing more comes.
    while (poll(&p, 1, 300) > 0)
        ASSERT_TRUE((frame = client.read_frame()).has_value());
    // Gaps of 20 ms between frames are far below the 300 ms of silence that ended the drain, so
    // this is the last number of the first run.
    uint32_t last = frame->header.sequence;
    client.send_text("Start");
    auto resumed = client.read_frame();
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(resumed->header.sequence, last + 1) << "the sequence runs on for the connection's life";
    client.send_text("QUIT");
    EXPECT_TRUE(closed_by_peer(client.fd(), 10000));
    EXPECT_TRUE(daemon_->wait_output("ended: QUIT")) << daemon_->output();
}

// ---- decoding ----

struct DecodeCase {
    const char *name;
    int source;
    AudioWireCodec codec;
    const char *decoder;
    // Has to equal the encoder's frame size: the test derives the number of frames and their
    // spacing in time from it.
    int samplesPerFrame;
};

// Decodes the payloads in order with one decoder, so that its state carries over between frames,
// and returns all samples on the 16-bit scale. If the decoder is missing or does not open, the
// result is empty and the caller's size check fails.
std::vector<float> decode(const DecodeCase &c, const std::vector<Frame> &frames)
{
    std::vector<float> samples;
    const AVCodec *codec = avcodec_find_decoder_by_name(c.decoder);
    if (codec == nullptr)
        return samples;
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->sample_rate = kAudioSampleRate;
    av_channel_layout_default(&context->ch_layout, 1);
    if (c.codec == AUDIO_WIRE_AAC) {
        // What the stream description announces (config=1588): AAC-LC, 8000 Hz, mono.
        context->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        context->extradata[0] = 0x15;
        context->extradata[1] = 0x88;
        context->extradata_size = 2;
    }
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (avcodec_open2(context, codec, nullptr) == 0) {
        for (const Frame &f : frames) {
            av_new_packet(packet, static_cast<int>(f.payload.size()));
            std::copy(f.payload.begin(), f.payload.end(), packet->data);
            if (avcodec_send_packet(context, packet) == 0) {
                // A packet may give no frame at first or several, so the decoder is emptied after
                // each one.
                while (avcodec_receive_frame(context, frame) == 0) {
                    for (int i = 0; i < frame->nb_samples; ++i) {
                        // Float decoders give values around -1 to 1; multiplying by 32768 undoes
                        // the scaling and makes one expected amplitude fit all codecs.
                        if (frame->format == AV_SAMPLE_FMT_FLTP || frame->format == AV_SAMPLE_FMT_FLT)
                            samples.push_back(reinterpret_cast<float *>(frame->data[0])[i] * 32768.0f);
                        else
                            samples.push_back(reinterpret_cast<int16_t *>(frame->data[0])[i]);
                    }
                }
            }
            av_packet_unref(packet);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return samples;
}

// Amplitude of the `hz` component and the signal's RMS.
std::pair<double, double> tone_of(const std::vector<float> &samples, double hz)
{
    // Correlates with a sine and a cosine, so the unknown phase that codec delay adds does not
    // matter. A tone of amplitude 8000 gives sqrt(a * a + b * b) = 4000 * n over whole periods,
    // and the factor 2 / n brings back 8000. The samples must not be empty, as n is a divisor.
    double a = 0, b = 0, energy = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / kAudioSampleRate;
        a += samples[i] * std::sin(phase);
        b += samples[i] * std::cos(phase);
        energy += samples[i] * samples[i];
    }
    double n = static_cast<double>(samples.size());
    return {2 * std::sqrt(a * a + b * b) / n, std::sqrt(energy / n)};
}

class AudioDaemonCodecTest : public AudioDaemonTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(AudioDaemonCodecTest, FramesDecodeIntoTheTone)
{
    const DecodeCase &c = GetParam();
    AudioClient client(socket_path());
    // The NUL is added as a one-character string; inside a literal it would cut off everything
    // behind it.
    client.send_text("<asource>" + std::to_string(c.source) + "</asource><Silent>1</Silent>" + std::string(1, '\0') +
                     "START");
    auto before = std::chrono::system_clock::now();
    std::vector<Frame> frames;
    // Whole frames only: 8000 / 160 = 50, and 8000 / 1024 = 7 for AAC, which is slightly less than
    // a second.
    int count = kAudioSampleRate / c.samplesPerFrame; // one second
    for (int i = 0; i < count; ++i) {
        auto frame = client.read_frame();
        ASSERT_TRUE(frame.has_value()) << c.name << ": frame " << i;
        frames.push_back(std::move(*frame));
    }
    const MediaPacketHeader &first = frames.front().header;
    auto first_time = std::chrono::system_clock::time_point(std::chrono::seconds(first.seconds) +
                                                            std::chrono::microseconds(first.microseconds));
    // Taken after the request was sent, `before` may lie on either side of the first stamp, hence
    // the absolute difference.
    EXPECT_LT(std::chrono::abs(first_time - before), 5s) << c.name << ": time stamps follow the wall clock";
    // 160 samples last 20000 microseconds, 1024 samples 128000.
    int64_t duration_us = 1000000LL * c.samplesPerFrame / kAudioSampleRate;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const MediaPacketHeader &h = frames[i].header;
        EXPECT_EQ(h.magic, kMediaPacketMagic);
        EXPECT_EQ(h.codec_id, c.codec) << c.name;
        EXPECT_EQ(h.width, 0);
        EXPECT_EQ(h.height, 0);
        EXPECT_EQ(h.fps, 0);
        EXPECT_EQ(h.key_frame, 1);
        // Numbering starts at 0 with the first unit sent, also for AAC, whose encoder may take
        // input before it gives a unit.
        EXPECT_EQ(h.sequence, i) << c.name;
        // Works across a change of second: from 10 s 990000 to 11 s 10000 it is 1000000 - 980000 =
        // 20000. The 64-bit casts keep the negative part from wrapping.
        int64_t offset = (int64_t{h.seconds} - first.seconds) * 1000000 + (int64_t{h.microseconds} - first.microseconds);
        EXPECT_NEAR(offset, static_cast<int64_t>(i) * duration_us, 1) << c.name << ": frame " << i;
        if (c.codec == AUDIO_WIRE_ULAW || c.codec == AUDIO_WIRE_ALAW) {
            // One byte per sample; L16 below needs two.
            EXPECT_EQ(h.payload_size, 160u);
        } else if (c.codec == AUDIO_WIRE_L16) {
            EXPECT_EQ(h.payload_size, 320u);
        } else if (c.codec == AUDIO_WIRE_AMR_NB) {
            // Mode 7 shifted left by three bits is 0x38, and the quality bit 0x04 makes it 0x3c.
            EXPECT_EQ(frames[i].payload.front(), 0x3c) << "TOC byte of a 12.2 kbit/s speech frame";
        }
    }
    std::vector<float> samples = decode(c, frames);
    // Must be fatal and come before the erase, which would be undefined with fewer than 2048
    // samples. At least 1952 remain to measure.
    ASSERT_GE(samples.size(), 4000u) << c.name << ": decoded samples";
    samples.erase(samples.begin(), samples.begin() + 2048); // past the codec's start-up
    auto [amplitude, rms] = tone_of(samples, 1000);
    // The generator's amplitude is 8000; the wide margin leaves room for the lossy codecs.
    EXPECT_NEAR(amplitude, 8000, 2000) << c.name;
    // For a pure sine, amplitude / sqrt(2) equals the RMS. Requiring 0.9 of it means that at least
    // 81 percent of the energy lies at 1 kHz, so noise or a wrong pitch fails even if the level is
    // right.
    EXPECT_GT(amplitude / std::sqrt(2.0), 0.9 * rms) << c.name << ": the 1 kHz tone carries the signal";
}

// The source numbers must match the configuration written in SetUp. The names become part of the
// test names, so they have to be unique and free of blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Codecs, AudioDaemonCodecTest,
                         ::testing::Values(DecodeCase{"ulaw", 0, AUDIO_WIRE_ULAW, "pcm_mulaw", 160},
                                           DecodeCase{"alaw", 1, AUDIO_WIRE_ALAW, "pcm_alaw", 160},
                                           DecodeCase{"aac", 2, AUDIO_WIRE_AAC, "aac", 1024},
                                           DecodeCase{"amr", 3, AUDIO_WIRE_AMR_NB, "amrnb", 160},
                                           DecodeCase{"l16", 4, AUDIO_WIRE_L16, "pcm_s16be", 160}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AudioDaemonTest, MediaTimeKeepsUpWithWallTime)
{
    AudioClient client(socket_path());
    client.send_text(std::string_view("<asource>0</asource><Silent>1</Silent>\0START", 44));
    // The clock starts after the first frame, which keeps the connection's set-up time out of the
    // measurement.
    ASSERT_TRUE(client.read_frame().has_value());
    auto start = std::chrono::steady_clock::now();
    const auto span = 5s;
    int frames = 0; // 20 ms each
    while (std::chrono::steady_clock::now() - start < span) {
        // Each read blocks until the daemon sends, so the loop counts at the daemon's pace: about
        // 250 frames in 5 seconds. The 5 percent margin allows roughly 12 frames either way.
        ASSERT_TRUE(client.read_frame().has_value());
        ++frames;
    }
    auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double media = frames * 0.020;
    EXPECT_NEAR(media / wall, 1.0, 0.05) << frames << " frames in " << wall << " s";
}

TEST_F(AudioDaemonTest, StalledReaderIsDroppedOthersGoOn)
{
    // This client never reads. L16 has the largest payload of the codecs here per second, so the
    // socket's buffer fills soonest and the daemon's stall limit of 2 seconds can begin.
    AudioClient stalled(socket_path());
    stalled.send_text(std::string_view("<asource>4</asource><Silent>1</Silent>\0START", 44));
    AudioClient reader(socket_path());
    reader.send_text(std::string_view("<asource>4</asource><Silent>1</Silent>\0START", 44));
    bool dropped = false;
    // The second client's frames pace the loop: 2000 of 20 ms bound the wait to about 40 seconds.
    // A daemon that blocked on the stalled client would fail the read inside.
    for (int i = 0; i < 2000 && !dropped; ++i) {
        ASSERT_TRUE(reader.read_frame().has_value()) << "the reading client is served throughout";
        dropped = daemon_->output().find("client stalled") != std::string::npos;
    }
    ASSERT_TRUE(dropped) << daemon_->output();
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(reader.read_frame().has_value()) << "after the drop";
    EXPECT_TRUE(closed_by_peer(stalled.fd(), 10000));
}

} // namespace
