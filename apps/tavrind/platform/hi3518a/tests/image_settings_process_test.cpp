// End to end: the real tavrind under a temporary camera root with a still scene and sensor
// grain; image settings sent on its video command socket while a Motion JPEG stream runs,
// measured in the decoded pictures (libavcodec) over regions of the test pattern.
#include "program_paths.h"
#include "unix_socket.h"

#include "media_packet_header.h"

#include "daemon_process.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr int kWidth = 640, kHeight = 360;

// A frame of a stream on a loaded machine may take a while.
constexpr int kReadWaitMs = 15000;


// A decoded picture in planar YUV 4:2:0 (or 4:2:2, chroma read at its own height).
struct Yuv {
    int width = 0, height = 0, chroma_height = 0;
    std::vector<uint8_t> y, u, v;
};

struct Region {
    int x0, y0, x1, y1; // pixels of the 640x360 picture
};

struct Stats {
    double luma = 0, spread = 0, cb = 0, cr = 0, edge = 0;
};

Stats measure(const Yuv &p, Region r)
{
    // Regions are given on the 640x360 picture; a larger picture is measured alike.
    r = Region{r.x0 * p.width / kWidth, r.y0 * p.height / kHeight, r.x1 * p.width / kWidth, r.y1 * p.height / kHeight};
    Stats s;
    double sum = 0, sum2 = 0, edge = 0;
    int n = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) {
            const double v = p.y[y * p.width + x];
            sum += v;
            sum2 += v * v;
            if (x + 1 < r.x1)
                edge += std::abs(int(p.y[y * p.width + x + 1]) - int(v));
            ++n;
        }
    s.luma = sum / n;
    s.spread = std::sqrt(std::max(0.0, sum2 / n - s.luma * s.luma));
    s.edge = edge / n;
    double cb = 0, cr = 0;
    int m = 0;
    const int cw = p.width / 2;
    for (int y = r.y0 * p.chroma_height / p.height; y < r.y1 * p.chroma_height / p.height; ++y)
        for (int x = r.x0 / 2; x < r.x1 / 2; ++x) {
            cb += p.u[y * cw + x];
            cr += p.v[y * cw + x];
            ++m;
        }
    s.cb = cb / m;
    s.cr = cr / m;
    return s;
}

// Regions of the still pattern (frame 0) at 640x360: the white marker, the black band,
// the bars (eight across the band below the top quarter), the whole picture.
constexpr Region kMarker{46, 26, 80, 62};
constexpr Region kBlackBand{120, 10, 600, 80};
constexpr Region kBars{0, 150, 640, 290};
constexpr Region kWhole{0, 0, 640, 360};
constexpr Region bar(int i) { return Region{i * 80 + 20, 160, i * 80 + 60, 280}; }

class ImageSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path()); // an IMX122: the exposure preset runs
        scene_ = root_.path() + "/scene";
        write_file(scene_, "still\n");
        setenv("MPP_SENSOR_SCENE", scene_.c_str(), 1);
        setenv("MPP_SENSOR_GRAIN", "16", 1);
        daemon_ = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", socket()},
                                                  root_.path(), root_.path() + "/tavrind.log");
        unsetenv("MPP_SENSOR_SCENE");
        unsetenv("MPP_SENSOR_GRAIN");
        ASSERT_TRUE(daemon_->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon_->output();
        codec_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
        ASSERT_EQ(avcodec_open2(codec_, avcodec_find_decoder(AV_CODEC_ID_MJPEG), nullptr), 0);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    void TearDown() override
    {
        if (stream_ > 0)
            close(stream_);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&codec_);
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait_exit(), 0) << daemon_->output();
    }
    std::string socket() const { return root_.path() + "/tmp/video.sck"; }

    // Opens a Motion JPEG stream (asked again while a previous encoder is taken down);
    // `extra` adds tags to the request.
    bool open_stream(int fps, const std::string &extra = "", const std::string &size = "640x360")
    {
        const std::string request = "<index>0</index><codec>MJPEG</codec><resolution>" + size + "</resolution><fps>" +
                                    std::to_string(fps) + "</fps>" + extra;
        return wait_until(
            [&] {
                int fd = unix_socket_connect(socket().c_str());
                uint8_t head[4];
                if (fd <= 0 || send(fd, request.data(), request.size(), 0) <= 0 || !read_exact(fd, head, 4, kReadWaitMs)) {
                    close(fd);
                    return false;
                }
                send(fd, "START", 5, 0);
                stream_ = fd;
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(200));
    }
    bool next_frame(MediaPacketHeader &header, std::vector<uint8_t> &payload)
    {
        uint8_t raw[kMediaPacketHeaderSize];
        if (!read_exact(stream_, raw, sizeof raw, kReadWaitMs) ||
            !media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &header))
            return false;
        payload.resize(header.payload_size + AV_INPUT_BUFFER_PADDING_SIZE);
        return read_exact(stream_, payload.data(), header.payload_size, kReadWaitMs);
    }
    bool next_picture(Yuv &out)
    {
        MediaPacketHeader header{};
        std::vector<uint8_t> payload;
        if (!next_frame(header, payload))
            return false;
        packet_->data = payload.data();
        packet_->size = static_cast<int>(header.payload_size);
        if (avcodec_send_packet(codec_, packet_) != 0 || avcodec_receive_frame(codec_, frame_) != 0)
            return false;
        out.width = frame_->width;
        out.height = frame_->height;
        out.chroma_height = frame_->format == AV_PIX_FMT_YUVJ422P ? out.height : out.height / 2;
        out.y.resize(out.width * out.height);
        out.u.resize(out.width / 2 * out.chroma_height);
        out.v.resize(out.u.size());
        for (int r = 0; r < out.height; ++r)
            std::memcpy(&out.y[r * out.width], frame_->data[0] + r * frame_->linesize[0], out.width);
        for (int r = 0; r < out.chroma_height; ++r) {
            std::memcpy(&out.u[r * out.width / 2], frame_->data[1] + r * frame_->linesize[1], out.width / 2);
            std::memcpy(&out.v[r * out.width / 2], frame_->data[2] + r * frame_->linesize[2], out.width / 2);
        }
        return true;
    }
    // Sends one setting as the web configuration does.
    void set(const std::string &tag, int value)
    {
        int fd = unix_socket_connect(socket().c_str());
        ASSERT_GT(fd, 0);
        const std::string text =
            "<index>0</index><" + tag + ">" + std::to_string(value) + "</" + tag + "><command>set</command>";
        ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        char reply[64];
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0)
            (void)!recv(fd, reply, sizeof reply, 0);
        close(fd);
    }
    // Reads pictures until `done` holds for the stats of `region` (at most 150 frames);
    // returns the last stats.
    Stats wait_for(Region region, const std::function<bool(const Stats &)> &done)
    {
        Stats s;
        Yuv picture;
        for (int i = 0; i < 150; ++i) {
            if (!next_picture(picture)) {
                ADD_FAILURE() << "stream ended\n" << daemon_->output();
                return s;
            }
            s = measure(picture, region);
            if (done(s))
                return s;
        }
        ADD_FAILURE() << "condition not reached; last luma " << s.luma << " spread " << s.spread << " cb " << s.cb
                      << " cr " << s.cr << " edge " << s.edge;
        return s;
    }
    // Settles: two pictures in a row that measure alike.
    Stats settled(Region region)
    {
        Stats last{-100, -100, -100, -100, -100};
        return wait_for(region, [&](const Stats &s) {
            const bool same = std::fabs(s.luma - last.luma) < 1.5 && std::fabs(s.cb - last.cb) < 1.5 &&
                              std::fabs(s.cr - last.cr) < 1.5;
            last = s;
            return same;
        });
    }

    TempDir root_;
    std::string scene_;
    std::unique_ptr<DaemonProcess> daemon_;
    int stream_ = -1;
    AVCodecContext *codec_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
};

TEST_F(ImageSettings, EverySettingShowsInThePicture)
{
    ASSERT_TRUE(open_stream(10)) << daemon_->output();
    const Stats base = settled(kWhole);

    // Brightness: 20, 50, 80 give rising luma.
    set("Brightness", 20);
    const Stats dark = wait_for(kWhole, [&](const Stats &s) { return s.luma < base.luma - 20; });
    set("Brightness", 80);
    const Stats bright = wait_for(kWhole, [&](const Stats &s) { return s.luma > base.luma + 20; });
    set("Brightness", 50);
    const Stats middle = wait_for(kWhole, [&](const Stats &s) { return std::fabs(s.luma - base.luma) < 3; });
    EXPECT_LT(dark.luma, middle.luma);
    EXPECT_LT(middle.luma, bright.luma);

    // Bad values leave the picture and the daemon goes on.
    set("Brightness", -20);
    set("Hue", 150);
    set("Contrast", 200);
    set("ShutterSpeedMax", 0);
    set("Gain", 0);
    EXPECT_TRUE(daemon_->wait_output("Set Brightness attr fail."));
    EXPECT_TRUE(daemon_->wait_output("Set Hue attr fail."));
    EXPECT_TRUE(daemon_->wait_output("Set Contrast attr fail."));
    EXPECT_TRUE(daemon_->wait_output("Gain 0 refused"));
    EXPECT_NEAR(settled(kWhole).luma, base.luma, 3);

    // Contrast: 75 spreads the bars wider than 25.
    const Stats bars = settled(kBars);
    set("Contrast", 25);
    const Stats low = wait_for(kBars, [&](const Stats &s) { return s.spread < bars.spread * 0.75; });
    set("Contrast", 75);
    wait_for(kBars, [&](const Stats &s) { return s.spread > bars.spread * 1.25 && s.spread > low.spread * 2; });
    set("Contrast", 50);

    // Hue: 25 and 75 turn a bar's colour by about 180 degrees.
    auto angle = [](const Stats &s) { return std::atan2(s.cr - 128, s.cb - 128) * 180 / M_PI; };
    const Stats hue50 = settled(bar(1));
    set("Hue", 25);
    const Stats hue25 = wait_for(bar(1), [&](const Stats &s) {
        return std::fabs(std::remainder(angle(s) - angle(hue50), 360.0)) > 60;
    });
    set("Hue", 75);
    const Stats hue75 = wait_for(bar(1), [&](const Stats &s) {
        const double turn = std::fabs(std::remainder(angle(s) - angle(hue25), 360.0));
        return turn > 150;
    });
    EXPECT_NEAR(std::fabs(std::remainder(angle(hue75) - angle(hue25), 360.0)), 180, 30);
    set("Hue", 50);

    // Saturation 0 and black and white are grey; colour brings the remembered value back.
    auto grey = [](const Stats &s) { return std::fabs(s.cb - 128) < 4 && std::fabs(s.cr - 128) < 4; };
    set("Saturation", 0);
    wait_for(bar(2), grey);
    set("Saturation", 50);
    wait_for(bar(2), [&](const Stats &s) { return !grey(s); });
    set("ImageColor", 1);
    wait_for(bar(2), grey);
    set("Saturation", 60);
    set("ImageColor", 0);
    wait_for(bar(2), [&](const Stats &s) { return !grey(s); });
    set("Saturation", 50);

    // White balance on the white marker: 1 warm, 2 and 4 cool, 0, 3, 7 neutral.
    auto warm = [](const Stats &s) { return s.cr > s.cb + 10; };
    auto cool = [](const Stats &s) { return s.cb > s.cr + 10; };
    auto neutral = [](const Stats &s) { return std::fabs(s.cb - 128) < 4 && std::fabs(s.cr - 128) < 4; };
    const std::pair<int, std::function<bool(const Stats &)>> balances[] = {
        {1, warm}, {0, neutral}, {2, cool}, {3, neutral}, {4, cool}, {7, neutral}};
    for (const auto &[value, check] : balances) {
        SCOPED_TRACE("WhiteBalance " + std::to_string(value));
        set("WhiteBalance", value);
        wait_for(kMarker, check);
    }

    // Exposure compensation: 64, 128, 192 give rising luma.
    set("EV", 64);
    const Stats ev64 = wait_for(kWhole, [&](const Stats &s) { return s.luma < base.luma - 15; });
    set("EV", 192);
    const Stats ev192 = wait_for(kWhole, [&](const Stats &s) { return s.luma > base.luma + 15; });
    set("EV", 999); // acts as 255: brighter still
    wait_for(kWhole, [&](const Stats &s) { return s.luma > ev192.luma + 5; });
    set("EV", 128);
    const Stats ev128 = wait_for(kWhole, [&](const Stats &s) { return std::fabs(s.luma - base.luma) < 3; });
    EXPECT_LT(ev64.luma, ev128.luma);

    // Backlight compensation 2 weights the bright centre: darker than the uniform 3.
    set("BacklightCompensation", 3);
    const Stats uniform = settled(kWhole);
    set("BacklightCompensation", 2);
    wait_for(kWhole, [&](const Stats &s) { return s.luma < uniform.luma - 5; });
    set("BacklightCompensation", 3);
    wait_for(kWhole, [&](const Stats &s) { return std::fabs(s.luma - uniform.luma) < 3; });

    // Sharpness 255 gives the bar edges more contrast than 0.
    set("Sharpness", 0);
    const Stats soft = settled(kBars);
    set("Sharpness", 255);
    wait_for(kBars, [&](const Stats &s) { return s.edge > soft.edge * 1.3; });
    set("Sharpness", 0);

    // Wide dynamic range lifts the dark bars (blue, red); black stays black.
    const Stats blue = settled(bar(6));
    set("WDRMode", 1);
    set("WDR", 255);
    wait_for(bar(6), [&](const Stats &s) { return s.luma > blue.luma + 15; });
    set("WDRMode", 2);

    // Mirror and flip move the white marker to the other side.
    set("Mirror", 1);
    wait_for(Region{640 - 80, 26, 640 - 46, 62}, [](const Stats &s) { return s.luma > 180; });
    set("Filp", 1);
    wait_for(Region{640 - 80, 360 - 62, 640 - 46, 360 - 26}, [](const Stats &s) { return s.luma > 180; });
    set("Mirror", 0);
    set("Filp", 0);
    wait_for(kMarker, [](const Stats &s) { return s.luma > 180; });

    // Shutter limit of a Sony sensor in the status dump.
    set("ShutterSpeedMax", 30);
    set("ISPStatus", 0);
    EXPECT_TRUE(daemon_->wait_output("u16ExpTimeMax=1124\n")) << daemon_->output();
    EXPECT_TRUE(daemon_->wait_output("enAEMode=1\n"));
}

// A dark scene with an IMX122: automatic exposure raises the gain, the exposure preset
// brightens the picture and takes the offset back when the scene is bright again; a low
// gain ceiling leaves the dark scene dark. No brightness or contrast was set before.
TEST_F(ImageSettings, DarkSceneExposurePresetAndGainCeiling)
{
    ASSERT_TRUE(open_stream(10)) << daemon_->output();
    const Stats base = settled(kWhole);
    write_file(scene_, "still\nexposure 34000\n");
    wait_for(kWhole, [&](const Stats &s) { return s.luma > base.luma + 20; });
    write_file(scene_, "still\nexposure 4500\n");
    wait_for(kWhole, [&](const Stats &s) { return std::fabs(s.luma - base.luma) < 3; });

    write_file(scene_, "still\nexposure 34000\n");
    set("Gain", 64000);
    const Stats high = wait_for(kWhole, [&](const Stats &s) { return s.luma > base.luma + 20; });
    set("Gain", 2000);
    const Stats low = wait_for(kWhole, [&](const Stats &s) { return s.luma < base.luma - 20; });
    EXPECT_LT(low.luma, high.luma) << "Gain 2000 darker than 64000";
}

// The sensor's grain on the black band: the ISP's noise reduction (manual, strongest
// threshold) and the VPSS group's each smooth it. Measured at the full size and the best
// JPEG quality, where the grain survives the encoder.
TEST_F(ImageSettings, NoiseReductionSmoothsTheGrain)
{
    ASSERT_TRUE(open_stream(10, "<bMode>0</bMode><quality>Excellent</quality>", "1920x1080")) << daemon_->output();
    double last = -100;
    const double grain = wait_for(kBlackBand, [&](const Stats &s) {
                             const bool same = std::fabs(s.spread - last) < 0.1;
                             last = s.spread;
                             return same;
                         }).spread;
    ASSERT_GT(grain, 2) << "the grain survives the encoder";
    set("DeNoiseMode", 1);
    set("DeNoise", 255);
    wait_for(kBlackBand, [&](const Stats &s) { return s.spread < grain * 0.7; });
    set("DeNoiseMode", 2);
    wait_for(kBlackBand, [&](const Stats &s) { return s.spread > grain * 0.9; });
    set("DeNoiseStrength", 10);
    wait_for(kBlackBand, [&](const Stats &s) { return s.spread < grain * 0.7; });
}

// 50 Hz mains: the streams end; a new 30 fps request gets 25 frames a second.
TEST_F(ImageSettings, MainsFrequencyFiftyGivesTwentyFiveFramesASecond)
{
    ASSERT_TRUE(open_stream(10)) << daemon_->output();
    set("DetectedType", 50);
    MediaPacketHeader header{};
    std::vector<uint8_t> payload;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i)
        ended = !next_frame(header, payload);
    EXPECT_TRUE(ended) << "the stream was told to end";
    close(stream_);
    stream_ = -1;
    ASSERT_TRUE(open_stream(30)) << daemon_->output();
    std::vector<double> times;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(next_frame(header, payload)) << daemon_->output();
        times.push_back(header.seconds + header.microseconds / 1e6);
    }
    // The sensor takes its new rate at a frame boundary: the first pictures of the new
    // stream may still have been captured at the old one.
    std::vector<double> gaps;
    for (std::size_t i = 6; i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    // A loaded machine makes the software sensor miss pictures, which only lengthens gaps:
    // its own pace shows in the shortest ones.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps.front(), 0.036) << "never faster than 25 frames a second";
    EXPECT_LT(gaps[gaps.size() / 10], 0.045) << "25 frames a second where the sensor keeps up";
}

} // namespace
