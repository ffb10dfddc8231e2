// The encoder framework and its threads with a test codec, over real socket pairs: the
// test holds the client end of each stream connection and reads it the way the stream
// server and the recording daemon do.
#include "media_packet_header.h"
#include "test_codec.h"
#include "test_images.h"
#include "socket_support.h"
#include "test_support.h"
#include "videocomm.h"
#include "videod.h"
#include "videod_clock.h"
#include "videod_encoder.h"
#include "videod_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using testing_support::closed_by_peer;
using testing_support::wait_for_filled_connection;
using testing_support::wait_until;

namespace {

struct Frame {
    MediaPacketHeader header;
    std::vector<uint8_t> payload;
};

// Reads exactly `size` bytes; false on end of stream, error or time-out.
bool read_exact(int fd, uint8_t *data, std::size_t size, int timeout_ms = 10000)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        ssize_t n = recv(fd, data + got, size - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Frame> read_frame(int fd, int timeout_ms = 10000)
{
    uint8_t raw[kMediaPacketHeaderSize];
    if (!read_exact(fd, raw, sizeof raw, timeout_ms))
        return std::nullopt;
    Frame frame{};
    if (!media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &frame.header)) {
        ADD_FAILURE() << "reader out of step: no header magic";
        return std::nullopt;
    }
    frame.payload.resize(frame.header.payload_size);
    if (!read_exact(fd, frame.payload.data(), frame.payload.size(), timeout_ms))
        return std::nullopt;
    return frame;
}

bool nothing_arrives(int fd, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 0;
}

void send_text(int fd, const char *text) { ASSERT_GT(send(fd, text, std::strlen(text), MSG_NOSIGNAL), 0); }

class EncoderFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_test_codec.reset();
        test_codec_register();
        test_images_set_up(2, 640, 480, 25);
    }

    void TearDown() override
    {
        for (int fd : clients_)
            close(fd);
        Videod_Encoder_End_All(test_video());
        EXPECT_EQ(Videod_Encoder_Running_Threads(), 0);
        test_images_tear_down();
        EXPECT_EQ(g_test_codec.instances.load(), 0) << "every codec instance is released";
    }

    // Sends a request the way the command server hands it on; the client's end, or -1.
    // `send_buffer`: the daemon's end of the connection gets that send buffer size.
    int request(const std::string &text, int silent = 0, int send_buffer = 0)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (send_buffer > 0)
            setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        InitOpt opt{};
        opt.config = &test_video();
        opt.fd = pair[0];
        char reply[kMaxMsgBuffer];
        int result = Videod_Handle_Command(test_video(), reply, sizeof reply, &opt.stream, text.c_str());
        if (result != 0 || Videod_Encoder_Add_Client(test_video().view_areas[opt.stream.index], &opt, silent) != 0) {
            close(pair[0]);
            close(pair[1]);
            return -1;
        }
        clients_.push_back(pair[1]);
        return pair[1];
    }

    // A started client that has read its first reply.
    int started(const std::string &text)
    {
        int fd = request(text);
        EXPECT_GE(fd, 0);
        uint8_t reply[sizeof kTestCodecConfig];
        EXPECT_TRUE(read_exact(fd, reply, sizeof reply));
        send_text(fd, "START");
        return fd;
    }

    int profiles(int area)
    {
        std::lock_guard lock(test_video().view_areas[area]->mutex);
        int n = 0;
        for (EncoderProfile *p = test_video().view_areas[area]->profiles; p; p = p->next)
            ++n;
        return n;
    }

    std::vector<int> clients_;
};

const char kTest[] = "<index>0</index><codec>TEST</codec>";

TEST_F(EncoderFramework, FirstReplyIsCodecConfigurationThenFramesOnlyAfterStart)
{
    int fd = request(kTest);
    ASSERT_GE(fd, 0);
    uint8_t reply[sizeof kTestCodecConfig];
    ASSERT_TRUE(read_exact(fd, reply, sizeof reply));
    EXPECT_EQ(std::memcmp(reply, kTestCodecConfig, sizeof reply), 0);
    EXPECT_TRUE(nothing_arrives(fd, 400)) << "no frames before START";

    send_text(fd, "START");
    uint32_t last_sequence = 0;
    for (int i = 0; i < 5; ++i) {
        auto frame = read_frame(fd);
        ASSERT_TRUE(frame);
        const MediaPacketHeader &h = frame->header;
        EXPECT_EQ(h.codec_id, 200u);
        EXPECT_EQ(h.width, 640);
        EXPECT_EQ(h.height, 480);
        EXPECT_EQ(h.fps, 25);
        EXPECT_EQ(h.payload_size, 1000u);
        uint32_t n = frame->payload[0] | (frame->payload[1] << 8) | (frame->payload[2] << 16);
        EXPECT_EQ(h.key_frame, frame->payload[4]) << "key flag of the header matches the codec's";
        EXPECT_EQ(frame->payload[999], test_codec_payload_byte(n, 999));
        if (i > 0) {
            EXPECT_EQ(h.sequence, last_sequence + 1);
        }
        last_sequence = h.sequence;
    }
}

TEST_F(EncoderFramework, SilentClientGetsNoFirstReplyAndNoneWhenCodecHasNoConfiguration)
{
    int fd = request(kTest, 1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(nothing_arrives(fd, 300));
}

// Which requests share an encoder: the second request joins the first one's profile or
// gets its own.
struct MatchCase {
    const char *name;
    const char *first;
    const char *second;
    int profiles;
};

const MatchCase kMatchCases[] = {
    {"SameCodecOtherFrameRateShares", "<index>0</index><codec>TEST</codec><fps>25</fps>",
     "<index>0</index><codec>TEST</codec><fps>10</fps>", 1},
    {"LowerCaseNameFindsCodecButNeverMatches", "<index>0</index><codec>test</codec>",
     "<index>0</index><codec>test</codec>", 2},
    {"OtherCodec", kTest, "<index>0</index><codec>TESTB</codec>", 2},
    {"OtherResolution", kTest, "<index>0</index><codec>TEST</codec><resolution>320x240</resolution>", 2},
    {"SameResolutionWritten", kTest, "<index>0</index><codec>TEST</codec><resolution>640x480</resolution>", 1},
    {"OtherBitRate", "<index>0</index><codec>TEST</codec><bMode>1</bMode><bitrate>2M</bitrate>",
     "<index>0</index><codec>TEST</codec><bMode>1</bMode><bitrate>1M</bitrate>", 2},
    {"JpegQualityFiftyDoesNotJoinSeventy", "<index>0</index><codec>MJPEG</codec>",
     "<index>0</index><codec>JPEG</codec>", 2},
    {"SnapshotJoinsFirstProfileWhateverCodec", kTest,
     "<index>0</index><codec>JPEG</codec><squality>75</squality><single>1</single>", 1},
    {"OtherViewArea", kTest, "<index>1</index><codec>TEST</codec>", 1},
};

TEST_F(EncoderFramework, ProfileMatching)
{
    test_video().stream_settings[0].jpeg_quality = 70; // what "MJPEG" keeps
    for (const MatchCase &c : kMatchCases) {
        SCOPED_TRACE(c.name);
        int a = request(c.first);
        int b = request(c.second);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(profiles(0), c.profiles);
        Videod_Encoder_End_Profiles(test_video().view_areas[0]);
        Videod_Encoder_End_Profiles(test_video().view_areas[1]);
        ASSERT_TRUE(wait_until([] { return Videod_Encoder_Running_Threads() == 0; }));
    }
}

TEST_F(EncoderFramework, EndingProfileTakesNoNewClient)
{
    ASSERT_GE(request(kTest), 0);
    {
        std::lock_guard lock(test_video().view_areas[0]->mutex); // hold the pass off
        test_video().view_areas[0]->profiles->quit = 1;
    }
    ASSERT_GE(request(kTest), 0);
    EXPECT_GE(profiles(0), 1);
    ASSERT_TRUE(wait_until([&] { return profiles(0) == 1 && Videod_Encoder_Clients(test_video().view_areas[0]) == 1; }));
}

TEST_F(EncoderFramework, ARequestRightAfterTheProfilesAreEndedWaitsForTheirEncoder)
{
    // One encoder per image: the ending profile holds it until its thread is done, and a
    // request that comes meanwhile (after a reload or a new capture rate) gets it then.
    g_test_codec.max_instances = 1;
    int first = started(kTest);
    ASSERT_TRUE(read_frame(first));
    Videod_Encoder_End_Profiles(test_video().view_areas[0]);
    int second = started(kTest);
    EXPECT_TRUE(read_frame(second)) << "the request after the end was refused";
    EXPECT_TRUE(closed_by_peer(first)) << "the ended profile's client is closed";
}

TEST_F(EncoderFramework, AnEncoderWaitingForItsFrameHoldsNoRequestOfItsImage)
{
    // The encoder thread waits for its next frame outside the view area's lock: a request
    // for the same image (another profile beside a recording) is served meanwhile.
    int first = started(kTest);
    ASSERT_TRUE(read_frame(first));
    g_test_codec.hold_frames = 1;
    ASSERT_TRUE(wait_until([] { return g_test_codec.held_waits.load() > 0; }));
    std::atomic<int> second{-2};
    std::thread requester([&] { second = request("<index>0</index><codec>TESTB</codec>"); });
    bool served = wait_until([&] { return second.load() != -2; });
    g_test_codec.hold_frames = 0;
    requester.join();
    EXPECT_TRUE(served) << "the request waited for the other profile's frame";
    EXPECT_GE(second.load(), 0);
}

TEST_F(EncoderFramework, RequestsWithoutValidIndexOrCodecAreRefused)
{
    EXPECT_EQ(request("<codec>TEST</codec>"), -1);
    EXPECT_EQ(request("<index>2</index><codec>TEST</codec>"), -1);
    EXPECT_EQ(request("<index>0</index><codec>NOPE</codec>"), -1);
    g_test_codec.fail_init = 1;
    EXPECT_EQ(request(kTest), -1);
    EXPECT_EQ(profiles(0), 0);
    EXPECT_EQ(Videod_Encoder_Total_Clients(test_video()), 0);
}

TEST_F(EncoderFramework, ControlWords)
{
    int fd = started(kTest);
    ASSERT_TRUE(read_frame(fd));

    // START again is ignored: still one started client.
    send_text(fd, "START");
    ASSERT_TRUE(read_frame(fd));
    {
        std::lock_guard lock(test_video().view_areas[0]->mutex);
        EXPECT_EQ(test_video().view_areas[0]->profiles->started_count, 1);
    }

    // IFRAME: the next frame this client sees is a key frame.
    send_text(fd, "IFRAME");
    for (;;) { // frames already queued before the word was read may come first
        auto frame = read_frame(fd);
        ASSERT_TRUE(frame);
        if (frame->header.key_frame)
            break;
    }

    // STOP: frames end; the connection stays.
    send_text(fd, "STOP");
    ASSERT_TRUE(wait_until([&] {
        char drain[65536];
        while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        return nothing_arrives(fd, 300);
    }));

    // CODEC: the codec information, sent with its NUL.
    send_text(fd, "CODEC");
    char reply[256] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)),
              std::string("<Codec>TEST</Codec><Resolution>640x480</Resolution><FPS>25</FPS><RateControl>0</RateControl>"
                          "<BitRate>0</BitRate>") +
                  '\0');

    // QUIT: the connection is closed and the client removed.
    send_text(fd, "QUIT");
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_TRUE(wait_until([] { return Videod_Encoder_Total_Clients(test_video()) == 0; }));
    EXPECT_TRUE(wait_until([] { return Videod_Encoder_Running_Threads() == 0; })) << "last client gone: thread ends";
}

TEST_F(EncoderFramework, CodecRepliesNeverWaitForAClientThatDoesNotRead)
{
    // A client that asks for the codec information over and over and never reads: its
    // socket fills up, and the other client of the profile keeps getting frames.
    int reader = started(kTest);
    int flooder = request(kTest, 0, 4096);
    ASSERT_GE(flooder, 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        while (!stop) {
            send_text(flooder, "CODEC");
            usleep(2000);
        }
    });
    ASSERT_TRUE(wait_for_filled_connection(flooder)) << "the codec replies never filled the flooder's connection";
    int frames = 0;
    for (int i = 0; i < 25; ++i)
        frames += read_frame(reader, 5000) ? 1 : 0;
    stop = true;
    flood.join();
    EXPECT_EQ(frames, 25) << "the reader stopped getting frames";
}

TEST_F(EncoderFramework, LiveFrameRateTagChangesTheProfileForEveryClient)
{
    int a = started(kTest);
    int b = started(kTest);
    ASSERT_TRUE(read_frame(a)); // START has been read: the tag comes in a chunk of its own
    send_text(a, "<fps>10</fps>");
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        auto frame = read_frame(b);
        ASSERT_TRUE(frame);
        changed = frame->header.fps == 10;
    }
    EXPECT_TRUE(changed);
    EXPECT_GE(g_test_codec.set_options_calls.load(), 1);
}

TEST_F(EncoderFramework, ClientClosingMidStreamLeavesOthersStreaming)
{
    int a = started(kTest);
    int b = started(kTest);
    int c = started(kTest);
    ASSERT_TRUE(read_frame(b));
    close(b);
    clients_.erase(std::find(clients_.begin(), clients_.end(), b));
    EXPECT_TRUE(wait_until([] { return Videod_Encoder_Total_Clients(test_video()) == 2; }));
    for (int i = 0; i < 10; ++i) {
        auto fa = read_frame(a);
        auto fc = read_frame(c);
        ASSERT_TRUE(fa && fc);
    }
}

// A reader that stops reading gets no frames meanwhile and, once it reads again, a
// stream in step that resumes at a key frame; the other client keeps (nearly) the frame
// rate it had while both read: the encoder never waits for the stalled one. The rate is
// compared with the one just before the stall, so a busy machine slows both alike.
TEST_F(EncoderFramework, StalledReaderIsDroppedAndResumesAtKeyFrame)
{
    g_test_codec.frame_size = 150000;
    g_test_codec.key_interval = 8;
    int fast = started(kTest); // 25 frames a second
    int slow = started(kTest);

    std::mutex seen_mutex;
    std::vector<MediaPacketHeader> fast_seen;
    // Joined on every way out of the test, a failed assertion included.
    std::jthread reader([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            if (auto frame = read_frame(fast, 2000)) {
                std::lock_guard lock(seen_mutex);
                fast_seen.push_back(frame->header);
            }
        }
    });
    auto fast_count = [&] {
        std::lock_guard lock(seen_mutex);
        return fast_seen.size();
    };
    // The rate by the frames' own time stamps (taken when the encoder fetched them) over
    // the fast client's frames [from, to).
    auto fast_rate = [&](std::size_t from, std::size_t to) {
        std::lock_guard lock(seen_mutex);
        const MediaPacketHeader &first = fast_seen[from];
        const MediaPacketHeader &last = fast_seen[to - 1];
        double span = (last.seconds - first.seconds) + (static_cast<double>(last.microseconds) - first.microseconds) / 1e6;
        return static_cast<double>(to - from - 1) / span;
    };
    constexpr std::size_t kCounted = 40;

    // Both read: the rate the encoder keeps on this machine now.
    ASSERT_TRUE(wait_until([&] { return fast_count() >= 1; }));
    std::size_t both_start = fast_count();
    while (fast_count() < both_start + kCounted)
        ASSERT_TRUE(read_frame(slow)) << "the slow client lost its stream while reading";
    double both_rate = fast_rate(both_start, both_start + kCounted);

    // Stop reading until the connection is full; the other client is counted from then on,
    // in windows of half as many frames. A machine busy with other work slows single
    // windows, so the best one counts; an encoder that waited on the stalled client would
    // be slow in all of them. The stall must end well within the daemon's 10 s limit for a
    // client stalled inside a frame (it would be closed and could not show the resumed
    // stream), so windows are taken for 4 s of it, and at least one whatever it takes.
    ASSERT_TRUE(wait_for_filled_connection(slow));
    constexpr std::size_t kWindow = kCounted / 2;
    const auto stall_began = std::chrono::steady_clock::now();
    std::size_t window_start = fast_count();
    double stalled_rate = 0;
    do {
        ASSERT_TRUE(wait_until([&] { return fast_count() >= window_start + kWindow; }));
        stalled_rate = std::max(stalled_rate, fast_rate(window_start, window_start + kWindow));
        window_start += kWindow;
    } while (std::chrono::steady_clock::now() - stall_began < std::chrono::seconds(4));
    EXPECT_GE(stalled_rate, 0.8 * both_rate)
        << "the fast client got " << stalled_rate << " frames a second at best while the other stalled, "
        << both_rate << " while both read";

    std::vector<MediaPacketHeader> seen;
    for (int i = 0; i < 40; ++i) {
        auto frame = read_frame(slow);
        ASSERT_TRUE(frame) << "frame " << i;
        seen.push_back(frame->header);
    }
    reader.request_stop();

    bool gap = false;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (seen[i].sequence != seen[i - 1].sequence + 1) {
            gap = true;
            EXPECT_EQ(seen[i].key_frame, 1) << "after skipped frames the stream resumes at a key frame (sequence "
                                            << seen[i].sequence << ")";
        }
    }
    EXPECT_TRUE(gap) << "frames were skipped while the reader stalled";
}

TEST_F(EncoderFramework, SingleSnapshotClientGetsOnePictureAndIsClosedWhileLiveGoesOn)
{
    int live = started(kTest);
    int snap = request("<index>0</index><codec>JPEG</codec><squality>75</squality><single>1</single>", 1);
    ASSERT_GE(snap, 0);
    auto frame = read_frame(snap);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header.codec_id, 10u);
    EXPECT_EQ(frame->header.key_frame, 1);
    EXPECT_EQ(frame->header.sequence, 0u);
    ASSERT_EQ(frame->payload.size(), 100u);
    EXPECT_EQ(frame->payload[0], 0xFF);
    EXPECT_EQ(frame->payload[1], 0xD8);
    EXPECT_EQ(frame->payload[50], 75) << "taken at the request's snapshot quality";
    EXPECT_TRUE(closed_by_peer(snap));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(read_frame(live));
}

TEST_F(EncoderFramework, FailedSnapshotIsNeverDelivered)
{
    g_test_codec.fail_snapshot = 1;
    int live = started(kTest);
    int snap = request("<index>0</index><codec>TEST</codec><single>1</single>", 1);
    ASSERT_GE(snap, 0);
    uint8_t byte;
    EXPECT_FALSE(read_exact(snap, &byte, 1)) << "closed without data";
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(read_frame(live));
}

TEST_F(EncoderFramework, NamedSocketClientGetsItsReplyAndIsClosed)
{
    int fd = request("<index>0</index><codec>TEST</codec><socket>out</socket>");
    ASSERT_GE(fd, 0);
    uint8_t reply[sizeof kTestCodecConfig];
    EXPECT_TRUE(read_exact(fd, reply, sizeof reply));
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_EQ(Videod_Encoder_Total_Clients(test_video()), 0);
    EXPECT_EQ(profiles(0), 0) << "no profile kept alive for it";
}

TEST_F(EncoderFramework, NoVideoForTenSecondsClosesClients)
{
    g_test_codec.no_frames = 1;
    int fd = started(kTest);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(test_video().view_areas[0]->mutex);
        return test_video().view_areas[0]->profiles && test_video().view_areas[0]->profiles->started_count == 1;
    }));
    EXPECT_TRUE(nothing_arrives(fd, 300));
    videod_clock_advance(11);
    EXPECT_TRUE(closed_by_peer(fd));
    EXPECT_TRUE(wait_until([] { return Videod_Encoder_Running_Threads() == 0; }));
}

TEST_F(EncoderFramework, CodecFailuresEndTheStream)
{
    for (auto *flag : {&g_test_codec.fail_encode, &g_test_codec.fail_get_buffer}) {
        g_test_codec.reset();
        int fd = started(kTest);
        ASSERT_TRUE(read_frame(fd));
        *flag = 1;
        EXPECT_TRUE(closed_by_peer(fd));
        EXPECT_TRUE(wait_until([] { return Videod_Encoder_Running_Threads() == 0; }));
        EXPECT_EQ(Videod_Encoder_Total_Clients(test_video()), 0);
    }
}

TEST_F(EncoderFramework, PowerFrequencyChangeEndsEveryStream)
{
    int a = started(kTest);
    int b = started("<index>1</index><codec>TEST</codec>");
    char reply[kMaxMsgBuffer];
    VideoStreamOpt settings{};
    EXPECT_EQ(Videod_Handle_Command(test_video(), reply, sizeof reply, &settings, "<DetectedType>1</DetectedType><command>set</command>"),
              -1);
    EXPECT_TRUE(closed_by_peer(a));
    EXPECT_TRUE(closed_by_peer(b));
    EXPECT_TRUE(wait_until([] { return Videod_Encoder_Running_Threads() == 0; }));
}

} // namespace
