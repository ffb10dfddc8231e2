// The frame queue allocates nothing once its slots have grown: the camera's own frames
// (assembled from captures of tavrind's H.264 and MJPEG streams) are pushed round after
// round with audio between, a consumer pops them (keeping up, or lagging so that full
// groups drop their oldest runs), and every operator new of the process is counted.
//
// Its own test binary: it replaces the global operator new.
#include "allocation_counter.h"
#include "buffer_queue.h"
#include "frame_buffer.h"
#include "program_paths.h"
#include "queue_consumer.h"
#include "rtp_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Frame {
    std::vector<std::uint8_t> bytes;
    SDK_FrameInfo info{};
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The video frames of a capture ("$", channel, length, RTP packet records after a DESCRIBE
// reply), as the connection worker hands them to the queue.
std::vector<Frame> captured_frames(const std::string &name)
{
    std::string reply = read_file(std::string(VEXA_FIXTURE_DIR) + "/" + name + ".reply");
    std::string capture = read_file(std::string(VEXA_FIXTURE_DIR) + "/" + name + ".rtp");
    std::optional<StreamDescription> description = capture_description(reply);
    if (!description)
        return {};
    CFrameBuffer assembler;
    assembler.SetHandSharkingData(*description);
    std::vector<Frame> frames;
    for (std::vector<std::uint8_t> &packet : capture_video_packets(capture)) {
        int size = static_cast<int>(packet.size());
        int buffered = size;
        SDK_FrameInfo info{};
        if (assembler.SetBufferData(packet.data(), &buffered, 1, size, &info) == 1) {
            Frame frame;
            frame.bytes.assign(info.pBuf, info.pBuf + info.lLen);
            frame.info = info;
            frames.push_back(std::move(frame));
        }
    }
    for (Frame &frame : frames)
        frame.info.pBuf = frame.bytes.data();
    return frames;
}

struct Case {
    const char *capture;
    int videoCodec;
    bool audio;      // a 40 ms G.711 frame after every video frame
    int popsPerPush; // 0: the consumer pops one frame every fourth push, so groups fill and drop
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.capture << (c.audio ? " with audio" : "") << (c.popsPerPush > 0 ? ", consumer keeps up" : ", consumer lags");
}

class BufferQueueSteadyState : public testing::TestWithParam<Case> {};

struct RoundCounts {
    long popped = 0;
    long refused = 0; // a full key-frame group whose oldest run starts with delta frames
};

// One round of the capture: every frame pushed (with time stamps continuing from the last
// round), the consumer popping as the case says.
RoundCounts play_round(CBufferQueue &queue, const std::vector<Frame> &frames, const Case &c, int round,
                       SDK_FrameInfo &out, Frame &audio)
{
    RoundCounts counts;
    std::uint32_t round_span = frames.back().info.timeStamp - frames.front().info.timeStamp + 3600;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SDK_FrameInfo video = frames[i].info;
        video.timeStamp += static_cast<std::uint32_t>(round) * round_span;
        counts.refused += 1 - queue.SmartPush(&video);
        if (c.audio) {
            audio.info.timeStamp = video.timeStamp / 11;
            counts.refused += 1 - queue.SmartPush(&audio.info);
        }
        int pops = c.popsPerPush > 0 ? c.popsPerPush * (c.audio ? 2 : 1) : (i % 4 == 0 ? 1 : 0);
        for (int p = 0; p < pops; ++p)
            counts.popped += queue.CheckDestBuffer(&out);
    }
    return counts;
}

TEST_P(BufferQueueSteadyState, NothingIsAllocatedOnceTheSlotsHaveGrown)
{
    const Case &c = GetParam();
    std::vector<Frame> frames = captured_frames(c.capture);
    ASSERT_GE(frames.size(), 8u) << c.capture;
    ASSERT_EQ(frames.front().info.codec, c.videoCodec);
    ASSERT_EQ(frames.front().info.isKeyFrame, 1) << "frames before the first key frame are not handed on";

    Frame audio;
    audio.bytes.assign(320, 0xD5);
    audio.info.pBuf = audio.bytes.data();
    audio.info.lLen = 320;
    audio.info.isVideo = 0;
    audio.info.codec = SDK_CODEC_G711A;
    audio.info.isKeyFrame = 1;

    CBufferQueue queue;
    queue.depth = 2; // the SDK handle's
    queue.rebuild = 1;
    SDK_FrameInfo out{};
    // The first round, with a consumer that keeps up, grows the slots to the largest frame
    // of each kind and the pop buffer to the largest frame taken out.
    long before = g_allocations;
    Case warm = c;
    warm.popsPerPush = 1;
    play_round(queue, frames, warm, 0, out, audio);
    long warm_up = g_allocations - before;
    EXPECT_GT(warm_up, 0) << "the counter sees the slot pool being built";

    long popped = 0, refused = 0;
    before = g_allocations;
    for (int round = 1; round <= 20; ++round) {
        RoundCounts counts = play_round(queue, frames, c, round, out, audio);
        popped += counts.popped;
        refused += counts.refused;
    }
    long steady = g_allocations - before;
    EXPECT_EQ(steady, 0) << "allocations in 20 rounds of " << frames.size() << " frames after the warm-up";
    EXPECT_GT(popped, 0);
    if (c.popsPerPush > 0) {
        EXPECT_EQ(refused, 0) << "a consumer that keeps up never meets a full group";
    } else {
        EXPECT_LT(popped, static_cast<long>(20 * frames.size())) << "the lagging consumer made the queue drop";
    }
    CBufferQueue::FreeDestBuffer(&out);
}

INSTANTIATE_TEST_SUITE_P(TavrindCaptures, BufferQueueSteadyState,
                         testing::Values(Case{"tavrind-h264-1280x720", SDK_CODEC_H264, true, 1},
                                         Case{"tavrind-h264-1280x720", SDK_CODEC_H264, true, 0},
                                         Case{"tavrind-h264-1280x720", SDK_CODEC_H264, false, 0},
                                         Case{"tavrind-mjpeg-640x360", SDK_CODEC_JPEG, true, 1},
                                         Case{"tavrind-mjpeg-640x360", SDK_CODEC_JPEG, true, 0}),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.videoCodec == SDK_CODEC_H264 ? "H264" : "Mjpeg";
                             name += info.param.audio ? "WithAudio" : "VideoOnly";
                             return name + (info.param.popsPerPush > 0 ? "ConsumerKeepsUp" : "ConsumerLags");
                         });

// The connection worker pushes and the live worker pops on their own threads: after the
// warm-up neither side allocates.
TEST(BufferQueueSteadyStateThreads, PushingAndPoppingThreadsAllocateNothing)
{
    std::vector<Frame> frames = captured_frames("tavrind-h264-1280x720");
    ASSERT_GE(frames.size(), 8u);
    CBufferQueue queue;
    queue.depth = 2;
    queue.rebuild = 1;
    SDK_FrameInfo out{};
    Frame audio;
    play_round(queue, frames, Case{"", SDK_CODEC_H264, false, 1}, 0, out, audio);

    std::atomic<bool> done{false};
    long before = g_allocations;
    std::thread pusher([&] {
        std::uint32_t round_span = frames.back().info.timeStamp - frames.front().info.timeStamp + 3600;
        for (int round = 1; round <= 20; ++round)
            for (const Frame &frame : frames) {
                SDK_FrameInfo video = frame.info;
                video.timeStamp += static_cast<std::uint32_t>(round) * round_span;
                queue.SmartPush(&video);
            }
        done = true;
    });
    long popped = pop_until_done(queue, done, out);
    pusher.join();
    long steady = g_allocations - before;
    EXPECT_GT(popped, 0);
    // std::thread allocates its state once; the frames themselves allocate nothing.
    EXPECT_LE(steady, 1) << "allocations while " << 20 * frames.size() << " frames went through";
    CBufferQueue::FreeDestBuffer(&out);
}

} // namespace
