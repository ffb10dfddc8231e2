// End to end: the real tavrind under a temporary camera root brings up the media core,
// sensor, VI, ISP and VPSS on the media platform, and local clients of its video command
// socket get H.264, Motion JPEG and single snapshots that libavcodec decodes.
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

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr uint32_t kCodecH264 = 33;
constexpr uint32_t kCodecJpeg = 10;

struct Frame {
    MediaPacketHeader header;
    std::vector<uint8_t> payload;
    double time() const { return header.seconds + header.microseconds / 1e6; }
};

// A frame of a stream on a loaded machine may take a while.
constexpr int kReadWaitMs = 15000;


std::optional<Frame> read_frame(int fd, const uint8_t *already = nullptr, std::size_t already_size = 0)
{
    uint8_t raw[kMediaPacketHeaderSize];
    if (already_size > 0)
        std::memcpy(raw, already, already_size);
    if (!read_exact(fd, raw + already_size, sizeof raw - already_size, kReadWaitMs))
        return std::nullopt;
    Frame f{};
    if (!media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &f.header)) {
        ADD_FAILURE() << "no header magic: the reader is out of step";
        return std::nullopt;
    }
    f.payload.resize(f.header.payload_size);
    if (!read_exact(fd, f.payload.data(), f.payload.size(), kReadWaitMs))
        return std::nullopt;
    return f;
}

void send_text(int fd, const std::string &text) { ASSERT_EQ(send(fd, text.data(), text.size(), 0), ssize_t(text.size())); }

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// NAL unit types of an Annex B stream.
std::vector<int> nal_types(const std::vector<uint8_t> &s)
{
    std::vector<int> out;
    for (std::size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            out.push_back(s[i + 3] & 0x1F);
            i += 2;
        }
    return out;
}

struct Picture {
    int width, height;
};

// Decodes a byte stream the way a player does: a parser cuts it into pictures.
std::vector<Picture> decode(AVCodecID id, const std::vector<uint8_t> &data)
{
    std::vector<Picture> out;
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    AVCodecParserContext *parser = av_parser_init(id);
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (ctx && parser && avcodec_open2(ctx, codec, nullptr) == 0) {
        std::vector<uint8_t> padded(data);
        padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        const uint8_t *at = padded.data();
        int left = static_cast<int>(data.size());
        auto drain = [&] {
            while (avcodec_receive_frame(ctx, frame) == 0)
                out.push_back({frame->width, frame->height});
        };
        for (bool flushing = false;;) {
            uint8_t *chunk = nullptr;
            int chunk_size = 0;
            int used = av_parser_parse2(parser, ctx, &chunk, &chunk_size, flushing ? nullptr : at, flushing ? 0 : left,
                                        AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0)
                break;
            at += used;
            left -= used;
            if (chunk_size > 0) {
                pkt->data = chunk;
                pkt->size = chunk_size;
                if (avcodec_send_packet(ctx, pkt) == 0)
                    drain();
            }
            if (flushing)
                break;
            flushing = left == 0;
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    if (parser)
        av_parser_close(parser);
    avcodec_free_context(&ctx);
    return out;
}

// Median frame interval of the headers' time stamps, in seconds.
double median_interval(const std::vector<Frame> &frames)
{
    std::vector<double> d;
    for (std::size_t i = 1; i < frames.size(); ++i)
        d.push_back(frames[i].time() - frames[i - 1].time());
    std::sort(d.begin(), d.end());
    return d.empty() ? 0 : d[d.size() / 2];
}

// Smallest frame interval of the headers' time stamps, in seconds.
double min_interval(const std::vector<Frame> &frames)
{
    double smallest = 1e9;
    for (std::size_t i = 1; i < frames.size(); ++i)
        smallest = std::min(smallest, frames[i].time() - frames[i - 1].time());
    return smallest;
}

// The stream keeps to the asked rate: never faster (the encoder caps it, whatever the
// load), and frames keep coming (a loaded machine makes the software sensor miss frames,
// so only a loose bound holds from below).
void expect_frame_rate(const std::vector<Frame> &frames, int fps)
{
    EXPECT_GE(min_interval(frames), 0.7 / fps) << "no faster than " << fps << " fps";
    EXPECT_LE(median_interval(frames), 10.0 / fps) << "frames keep coming at " << fps << " fps";
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { make_camera_root(root_.path()); } // the demo root has an IMX122

    std::unique_ptr<DaemonProcess> start(const std::string &socket_name = "video.sck")
    {
        const std::string socket = root_.path() + "/tmp/" + socket_name;
        auto daemon = std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", socket}, root_.path(),
                                                      root_.path() + "/" + socket_name + ".log");
        return daemon;
    }
    int connect_and_ask(const std::string &request, const std::string &socket_name = "video.sck")
    {
        int fd = unix_socket_connect((root_.path() + "/tmp/" + socket_name).c_str());
        EXPECT_GT(fd, 0);
        if (fd > 0)
            send_text(fd, request);
        return fd;
    }
    std::string users_file() const { return read_file(root_.path() + "/var/run/state.chk"); }

    // Asks for a stream and returns its connection after the first reply, started. One
    // encoder index serves one video stream at a time: while the previous stream's encoder
    // is still being taken down the request is refused (closed without a reply), so it is
    // asked again until it is served.
    int open_stream(const std::string &request, std::vector<uint8_t> &first_reply)
    {
        int served = -1;
        wait_until(
            [&] {
                int fd = connect_and_ask(request);
                uint8_t head[4];
                if (fd <= 0 || !read_exact(fd, head, 4, kReadWaitMs)) {
                    close(fd);
                    return false;
                }
                first_reply.assign(head, head + 4);
                served = fd;
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(200));
        return served;
    }

    // Asks for an H.264 stream; reads the codec-configuration reply and starts it. The sets
    // stay empty when the reply was "none": the encoder's probe got no frame in time (a
    // loaded machine) and the sets come in band only, with every key frame.
    int start_h264(const std::string &request, std::vector<uint8_t> &sps, std::vector<uint8_t> &pps)
    {
        std::vector<uint8_t> head;
        int fd = open_stream(request, head);
        EXPECT_GT(fd, 0) << "served: " << request;
        if (fd <= 0)
            return -1;
        sps.clear();
        pps.clear();
        if (std::memcmp(head.data(), "none", 4) == 0) {
            send_text(fd, "START");
            return fd;
        }
        sps.resize(le32(head.data()));
        EXPECT_TRUE(read_exact(fd, sps.data(), sps.size(), kReadWaitMs));
        uint8_t length[4];
        EXPECT_TRUE(read_exact(fd, length, 4, kReadWaitMs));
        pps.resize(le32(length));
        EXPECT_TRUE(read_exact(fd, pps.data(), pps.size(), kReadWaitMs));
        send_text(fd, "START");
        return fd;
    }

    // Reads `count` frames of an H.264 stream, checks their headers and NAL units and
    // decodes them; returns the frames.
    std::vector<Frame> check_h264(int fd, int width, int height, int fps, int count)
    {
        std::vector<Frame> frames;
        std::vector<uint8_t> stream;
        for (int i = 0; i < count; ++i) {
            auto f = read_frame(fd);
            if (!f) {
                ADD_FAILURE() << "frame " << i << " missing";
                return frames;
            }
            EXPECT_EQ(f->header.codec_id, kCodecH264);
            EXPECT_EQ(f->header.width, width);
            EXPECT_EQ(f->header.height, height);
            EXPECT_EQ(f->header.fps, fps);
            if (i == 0)
                EXPECT_EQ(f->header.key_frame, 1) << "a stream begins with a key frame";
            else
                EXPECT_EQ(f->header.sequence, frames.back().header.sequence + 1);
            const std::vector<int> types = nal_types(f->payload);
            if (f->header.key_frame) {
                EXPECT_GE(types.size(), 3u);
                EXPECT_EQ(types.size() > 0 ? types[0] : -1, 7) << "key frame carries its SPS";
                EXPECT_EQ(types.size() > 1 ? types[1] : -1, 8) << "key frame carries its PPS";
                EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "and an IDR slice";
            }
            stream.insert(stream.end(), f->payload.begin(), f->payload.end());
            frames.push_back(std::move(*f));
        }
        const std::vector<Picture> pictures = decode(AV_CODEC_ID_H264, stream);
        EXPECT_EQ(pictures.size(), frames.size()) << "every frame decodes";
        if (!pictures.empty()) {
            EXPECT_EQ(pictures[0].width, width);
            EXPECT_EQ(pictures[0].height, height);
        }
        expect_frame_rate(frames, fps);
        return frames;
    }

    TempDir root_;
};

TEST_F(Pipeline, H264AtTwoSizesMjpegAndSnapshotDecodeWithLiveChanges)
{
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    EXPECT_EQ(users_file(), "tavrind," + std::to_string(daemon->pid()) + "\n");
    EXPECT_NE(daemon->output().find("sensor_type=2"), std::string::npos);

    struct Size {
        int width, height, fps;
    } const sizes[] = {{1280, 720, 15}, {640, 360, 10}};
    for (const Size &size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        SCOPED_TRACE(name);
        std::vector<uint8_t> sps, pps;
        const std::size_t logged_before = daemon->output().size();
        int fd = start_h264("<index>0</index><codec>H264</codec><resolution>" + name + "</resolution><fps>" +
                                std::to_string(size.fps) + "</fps>",
                            sps, pps);
        ASSERT_GT(fd, 0) << daemon->output();
        if (sps.empty()) {
            EXPECT_NE(daemon->output().find("H264_GetBuffer: get venc stream time out", logged_before), std::string::npos)
                << "a reply without parameter sets only when this encoder's probe got no frame in time";
        } else {
            ASSERT_GE(sps.size(), 4u);
            EXPECT_EQ(sps[0] & 0x1F, 7) << "SPS in the configuration block";
            ASSERT_GE(pps.size(), 1u);
            EXPECT_EQ(pps[0] & 0x1F, 8) << "PPS in the configuration block";
        }
        check_h264(fd, size.width, size.height, size.fps, 3 * size.fps);

        if (&size == &sizes[0]) {
            // The frame rate changes live: the headers say so and the frames come further apart.
            // Frames encoded before the change may still follow at the old pace (a loaded
            // machine holds a few in the channel): the new rate counts from its first gap.
            send_text(fd, "<fps>5</fps>");
            std::vector<Frame> slow;
            std::optional<Frame> previous;
            for (int i = 0; i < 200 && slow.size() < 8; ++i) {
                auto f = read_frame(fd);
                ASSERT_TRUE(f);
                if (f->header.fps != 5)
                    continue;
                if (slow.empty() && previous && f->time() - previous->time() >= 0.7 / 5)
                    slow.push_back(std::move(*previous));
                if (slow.empty())
                    previous = std::move(*f);
                else
                    slow.push_back(std::move(*f));
            }
            ASSERT_EQ(slow.size(), 8u) << "the new rate took effect";
            expect_frame_rate(slow, 5);

            // IFRAME: the next frame is a key frame (one already on its way may come first).
            send_text(fd, "IFRAME");
            bool key = false;
            for (int i = 0; i < 3 && !key; ++i) {
                auto f = read_frame(fd);
                ASSERT_TRUE(f);
                key = f->header.key_frame == 1 && !nal_types(f->payload).empty() && nal_types(f->payload)[0] == 7;
            }
            EXPECT_TRUE(key) << "a key frame with SPS and PPS follows IFRAME";
        }
        send_text(fd, "QUIT");
        close(fd);
    }

    // Motion JPEG: no configuration, every frame a whole JPEG picture.
    std::vector<uint8_t> head;
    int mjpeg = open_stream("<index>0</index><codec>MJPEG</codec><resolution>640x360</resolution><fps>5</fps>", head);
    ASSERT_GT(mjpeg, 0) << daemon->output();
    EXPECT_EQ(std::string(head.begin(), head.end()), "none");
    send_text(mjpeg, "START");
    std::vector<Frame> jpegs;
    for (int i = 0; i < 6; ++i) {
        auto f = read_frame(mjpeg);
        ASSERT_TRUE(f) << daemon->output();
        EXPECT_EQ(f->header.codec_id, kCodecJpeg);
        EXPECT_EQ(f->header.key_frame, 1);
        auto pictures = decode(AV_CODEC_ID_MJPEG, f->payload);
        ASSERT_EQ(pictures.size(), 1u) << "frame " << i;
        EXPECT_EQ(pictures[0].width, 640);
        EXPECT_EQ(pictures[0].height, 360);
        jpegs.push_back(std::move(*f));
    }
    expect_frame_rate(jpegs, 5);

    // A single snapshot while the Motion JPEG stream runs: one picture stamped with the
    // time of day, then the connection closes.
    int snap = connect_and_ask("<index>0</index><codec>JPEG</codec><resolution>640x360</resolution>"
                               "<squality>75</squality><single>1</single>");
    uint8_t first[4];
    ASSERT_TRUE(read_exact(snap, first, 4, kReadWaitMs)) << daemon->output();
    auto picture = std::memcmp(first, "none", 4) == 0 ? read_frame(snap) : read_frame(snap, first, 4);
    ASSERT_TRUE(picture) << daemon->output();
    EXPECT_EQ(picture->header.codec_id, kCodecJpeg);
    EXPECT_EQ(picture->header.sequence, 0u);
    EXPECT_NEAR(picture->time(), double(time(nullptr)), 30.0);
    auto snapshot = decode(AV_CODEC_ID_MJPEG, picture->payload);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].width, 640);
    EXPECT_EQ(snapshot[0].height, 360);
    uint8_t byte;
    EXPECT_FALSE(read_exact(snap, &byte, 1, kReadWaitMs)) << "closed after the snapshot";

    close(mjpeg);
    close(snap);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
    EXPECT_EQ(users_file(), "") << "deregistered at the stop";
}

TEST_F(Pipeline, SecondDaemonOnTheSameRootSeesTheFirstInTheUsersFile)
{
    auto first = start();
    ASSERT_TRUE(first->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << first->output();
    const std::string first_line = "tavrind," + std::to_string(first->pid()) + "\n";
    ASSERT_EQ(users_file(), first_line);

    // The second registers beside the first and does not initialise the media core again
    // (which would take it away from the first); each process here has a media core of
    // its own, so the second one's video input cannot start and it leaves the file again.
    auto second = start("second.sck");
    EXPECT_EQ(second->wait_exit(std::chrono::seconds(60)), 1) << second->output();
    EXPECT_EQ(second->output().find("Init his core."), std::string::npos) << "the first user initialised it";
    EXPECT_EQ(users_file(), first_line) << "the first one's line stays, the second one's left";

    // The first still serves.
    std::vector<uint8_t> sps, pps;
    int fd = start_h264("<index>0</index><codec>H264</codec><resolution>640x360</resolution><fps>10</fps>", sps, pps);
    ASSERT_TRUE(read_frame(fd)) << first->output();
    close(fd);
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0);
    EXPECT_EQ(users_file(), "");
}

TEST_F(Pipeline, StaleLineOfAnEndedUserIsDroppedAndTheCoreInitialisedAfresh)
{
    write_file(root_.path() + "/var/run/state.chk", "tavrind,999999999\nplimond,1\n");
    remove((root_.path() + "/tmp/sensorType").c_str()); // no sensor word: 1280x720
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    EXPECT_EQ(users_file(), "tavrind," + std::to_string(daemon->pid()) + "\n");
    EXPECT_NE(daemon->output().find("Init his core."), std::string::npos);
    EXPECT_NE(daemon->output().find("sensor_type=0"), std::string::npos);
    std::vector<uint8_t> sps, pps;
    int fd = start_h264("<index>0</index><codec>H264</codec><resolution>1280x720</resolution><fps>10</fps>", sps, pps);
    auto f = read_frame(fd);
    ASSERT_TRUE(f) << daemon->output();
    EXPECT_EQ(f->header.width, 1280);
    EXPECT_EQ(decode(AV_CODEC_ID_H264, f->payload).size(), 1u);
    // Stopped while it encodes: the encoder threads end before the video input goes.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
    EXPECT_EQ(users_file(), "");
    close(fd);
}

// The README's way of looking at the picture: the dump script's file plays in ffprobe.
TEST_F(Pipeline, DumpScriptWritesRawH264ThatFfprobeReads)
{
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    const std::string out = root_.path() + "/dump.h264";
    const std::string dump = source_path("scripts/dump-stream") + " -r " + root_.path() +
                             " -s 640x360 -f 10 -n 20 " + out + " >/dev/null";
    ASSERT_EQ(std::system(dump.c_str()), 0) << daemon->output();
    const std::string probe = "ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                              "-of default=noprint_wrappers=1 " + out;
    FILE *pipe = popen(probe.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char line[256];
    while (fgets(line, sizeof line, pipe))
        text += line;
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(text, "codec_name=h264\nwidth=640\nheight=360\nnb_read_frames=20\n");
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0);
}

} // namespace
