/*
 * Checks the rules of the live view that need no window or connection: how a posted command
 * changes the queue of pending ones, how the retry wait grows, which rotation and placeholder
 * result from given inputs, and what a snapshot file contains. Most tests compare plain return
 * values, many from tables. The snapshot tests also write to disk, read the bytes back and,
 * outside Windows, let ffprobe judge the file.
 */
#include "connection_commands.h"
#include "scratch_path.h"
#include "snapshot_bmp.h"
#include "view_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One posting: `command` arrives while the connection is in `state` and `pending` is queued;
// `expected` is the whole queue afterwards, order included.
struct PostCase {
    const char *name;
    std::deque<int> pending;
    int state;
    int command;
    std::deque<int> expected;
};

const PostCase kPostCases[] = {
    {"two starts leave one", {kConnStart}, kConnIdle, kConnStart, {kConnStart}},
    {"a start moves behind a newer stop", {kConnStart, kConnStop}, kConnIdle, kConnStart, {kConnStop, kConnStart}},
    {"connect while idle is ignored", {}, kConnIdle, kConnConnect, {}},
    {"connect while stopping is ignored", {}, kConnStop, kConnConnect, {}},
    {"connect while exiting is ignored", {}, kConnExit, kConnConnect, {}},
    {"connect after a start is queued", {}, kConnStart, kConnConnect, {kConnConnect}},
    {"connect behind a pending reconnect is dropped", {kConnReconnect}, kConnReceive, kConnConnect, {kConnReconnect}},
    {"receive not queued while a stop is pending", {kConnStop}, kConnConnect, kConnReceive, {kConnStop}},
    {"receive replaces a pending receive", {kConnReceive}, kConnConnect, kConnReceive, {kConnReceive}},
    {"a pending connect is replaced", {kConnConnect}, kConnReceive, kConnConnect, {kConnConnect}},
    {"exit joins any queue", {kConnStart, kConnConnect}, kConnReceive, kConnExit, {kConnStart, kConnConnect, kConnExit}},
    {"idle replaces idle", {kConnIdle}, kConnStop, kConnIdle, {kConnIdle}},
};

TEST(ConnectionCommands, PostingRules)
{
    for (const PostCase &c : kPostCases) {
        // Posting edits the queue in place, so each case works on a copy of its constant row.
        std::deque<int> queue = c.pending;
        post_connection_command(queue, c.command, c.state);
        EXPECT_EQ(queue, c.expected) << c.name;
    }
}

TEST(ConnectionCommands, BackoffBounds)
{
    // The last thread id lies near the top of the unsigned range, where a sum that wraps or turns
    // negative would break the bounds below.
    for (std::uint32_t thread : {0u, 7u, 0xFFFFFFF0u}) {
        for (int random : {0, 3, 32767}) {
            int wait = first_backoff_ms(thread, random);
            EXPECT_GE(wait, 0);
            EXPECT_LE(wait, 9000);
            // Waits are whole seconds, so the first one is one of 0, 1000 and so on up to 9000 ms.
            EXPECT_EQ(wait % 1000, 0);
            for (int failures = 0; failures < 20; ++failures) {
                int grown = grown_backoff_ms(wait, thread, random + failures);
                // A wait never shrinks, even once it has reached the cap, and one failure adds 4
                // seconds at most.
                EXPECT_GE(grown, wait);
                EXPECT_LE(grown - wait, 4000);
                EXPECT_LE(grown, kBackoffCapMs);
                // Each result feeds the next call, so the bounds are checked along a run of 20
                // failures and not just for the first growth.
                wait = grown;
            }
        }
    }
}

TEST(ViewRules, Rotation)
{
    const struct {
        int degrees;
        // -1 marks an angle that is not a multiple of 90.
        int quarterTurns;
    } cases[] = {{0, 0}, {90, 1}, {180, 2}, {270, 3}, {360, 0}, {450, 1}, {-90, 3}, {-450, 3},
                 {-360, 0}, {-720, 0}, {45, -1}, {-45, -1}, {100, -1}, {-2147483647 - 1, -1}, {2147483640, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(rotation_quarter_turns(c.degrees), c.quarterTurns) << c.degrees << " degrees";
}

// The arguments after the link state are repaint, renderer ready and client mode. The cases show
// that a failed link wins over a ready renderer, and that client mode 1 blanks the window only
// when there is no link.
TEST(ViewRules, Placeholders)
{
    EXPECT_EQ(choose_placeholder(kLinkNone, false, false, 0), Placeholder::NoVideo);
    EXPECT_EQ(choose_placeholder(kLinkNone, true, true, 1), Placeholder::Blank);
    EXPECT_EQ(choose_placeholder(kLinkConnecting, false, true, 0), Placeholder::Connecting);
    EXPECT_EQ(choose_placeholder(kLinkFailed, false, true, 0), Placeholder::ConnectedFail);
    EXPECT_EQ(choose_placeholder(kLinkFailed, true, true, 1), Placeholder::ConnectedFail);
    EXPECT_EQ(choose_placeholder(kLinkStreaming, false, true, 0), Placeholder::Nothing);
    EXPECT_EQ(choose_placeholder(kLinkStreaming, true, true, 0), Placeholder::RendererRepaint);
    EXPECT_EQ(choose_placeholder(kLinkStreaming, true, false, 0), Placeholder::Connecting);
}

// Reads a little-endian value byte by byte, so neither alignment nor the host's byte order
// matters. The top byte is cast before the shift because a byte of 128 or more, promoted to int,
// would reach the sign bit.
std::uint32_t le32(const std::uint8_t *at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24; }

TEST(SnapshotBmp, Headers)
{
    const struct {
        int width, height;
    } cases[] = {{640, 360}, {1920, 1080}};
    for (const auto &c : cases) {
        auto h = bmp_headers(c.width, c.height);
        // Four bytes a pixel leave no row padding: 640 x 360 gives 921600 bytes, and 921654 with
        // the 54 header bytes.
        std::uint32_t image = static_cast<std::uint32_t>(c.width * c.height * 4);
        EXPECT_EQ(h[0], 'B');
        EXPECT_EQ(h[1], 'M');
        EXPECT_EQ(le32(&h[2]), image + 54);
        EXPECT_EQ(le32(&h[6]), 0u);
        EXPECT_EQ(le32(&h[10]), 54u);
        EXPECT_EQ(le32(&h[14]), 40u);
        EXPECT_EQ(le32(&h[18]), static_cast<std::uint32_t>(c.width));
        // A positive height means the rows are stored bottom-up, which the order of the written
        // rows has to match.
        EXPECT_EQ(le32(&h[22]), static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(h[26] | h[27] << 8, 1);
        EXPECT_EQ(h[28] | h[29] << 8, 32);
        EXPECT_EQ(le32(&h[30]), 0u);
        EXPECT_EQ(le32(&h[34]), image);
        EXPECT_EQ(le32(&h[38]), 3780u);
        EXPECT_EQ(le32(&h[42]), 3780u);
        EXPECT_EQ(le32(&h[46]), 0u);
        EXPECT_EQ(le32(&h[50]), 0u);
    }
    // 1088 is 1080 rounded up to a multiple of 16, as coded pictures are; other heights such as
    // 720 pass unchanged.
    EXPECT_EQ(shown_height(1088), 1080);
    EXPECT_EQ(shown_height(720), 720);
}

TEST(SnapshotBmp, PictureSizeIn64BitsAndLimit)
{
    EXPECT_EQ(picture_bytes(8192, 8192).value(), 8192ull * 8192 * 4);
    // The limit of 8192 holds for each side, not for the product: 8193 x 16 is a small picture and
    // is still refused.
    EXPECT_FALSE(picture_bytes(8193, 16));
    EXPECT_FALSE(picture_bytes(16, 65535));
    EXPECT_FALSE(picture_bytes(0, 16));
}

// A 1920 x 1088 picture of four horizontal bands written as 1920 x 1080, bottom-up; ffprobe
// must read it as a 1920 x 1080 bmp, and the pixel rows must be the first 1080 of the buffer.
TEST(SnapshotBmp, CodedHeightWrittenAs1080ReadByFfprobe)
{
    const int w = 1920, coded = 1088, h = shown_height(coded);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * coded * 4);
    for (int y = 0; y < coded; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t *p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
            // Each band has its own colour byte, so a single byte read back from the file tells
            // which part of the picture its row came from.
            p[0] = static_cast<std::uint8_t>(y < 540 ? 255 : 0); // blue on top
            p[1] = static_cast<std::uint8_t>(y >= 540 ? 255 : 0); // green below
            p[2] = static_cast<std::uint8_t>(y >= 1080 ? 255 : 0); // red in the 8 coded rows only
            p[3] = 0;
        }
    const std::string path = scratch_path("live_snapshot", ".bmp").string();
    ASSERT_TRUE(write_bmp_snapshot(path.c_str(), pixels.data(), w, h));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Closed before ffprobe reads the file and before it is removed, since Windows does not delete
    // a file that is open this way.
    in.close();
    ASSERT_EQ(file.size(), 54u + static_cast<std::size_t>(w) * h * 4);
    // Row 1079 must come first. Had the coded tail been written too, row 1087 would stand here
    // with its red byte at 255.
    EXPECT_EQ(file[54 + 1], 255) << "the file's first row is the picture's last shown row (green)";
    EXPECT_EQ(file[54 + 2], 0) << "no row of the coded tail is written";
    EXPECT_EQ(file[file.size() - 4], 255) << "the file's last row is the picture's top row (blue)";

#if !defined(_WIN32)
    std::string command = "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'";
    std::FILE *probe = popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[128] = {};
    // If ffprobe is not installed the shell still starts, but nothing arrives on the pipe and the
    // test fails here.
    ASSERT_NE(std::fgets(line, sizeof line, probe), nullptr);
    pclose(probe);
    EXPECT_EQ(std::string(line), "bmp,1920,1080\n");
#endif
    std::remove(path.c_str());
}

TEST(SnapshotBmp, UnwritablePathsWriteNothing)
{
    std::vector<std::uint8_t> pixel(4, 0);
    std::string longPath(4096, 'a');
    EXPECT_FALSE(write_bmp_snapshot(longPath.c_str(), pixel.data(), 1, 1));
    EXPECT_FALSE(write_bmp_snapshot((::testing::TempDir() + "no/such/dir/x.bmp").c_str(), pixel.data(), 1, 1));
    // The width is over the limit and the buffer holds a single pixel, so the size must be refused
    // before any pixels are read.
    EXPECT_FALSE(write_bmp_snapshot((::testing::TempDir() + "huge.bmp").c_str(), pixel.data(), 9000, 1));
}

} // namespace
