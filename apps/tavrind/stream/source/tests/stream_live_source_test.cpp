// The live stream source over a real Unix socket pair: the request text, the codec reply,
// and frame reading when headers, text and payloads arrive in awkward pieces.
#include "media_packet_header.h"
#include "stream_live_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Each call returns a new profile, so a test can change its copy without affecting the next case.
// The bit rate, gop and key frame period are all set, so a tag missing from a request means
// GetVideoCommand left it out.
std::unique_ptr<StreamProfile> h264_profile()
{
    auto profile = std::make_unique<StreamProfile>();
    StreamTrack &v = profile->video;
    v.source = 0;
    std::strcpy(v.codecName, "H264");
    v.codecId = CODEC_ID_H264;
    v.width = 1280;
    v.height = 720;
    v.fps = 25;
    v.bMode = RATE_CBR;
    v.osd = 1;
    v.bitrate = 4000000;
    v.gop = 50;
    v.IFramePeriod = 2;
    v.profile = 2;
    profile->bufIndex = 2;
    return profile;
}

TEST(LiveSourceCommand, Table)
{
    struct {
        const char *name;
        void (*change)(StreamTrack &);
        const char *expected;
    } cases[] = {
        {"cbr profile", [](StreamTrack &) {},
         "<index>0</index><bufIndex>2</bufIndex><codec>H264</codec><resolution>1280x720</resolution><fps>25</fps>"
         "<bMode>1</bMode><osd>1</osd><bitrate>4000000</bitrate><gop>50</gop><IFramePeriod>2.000000</IFramePeriod>"
         "<profile>2</profile>"},
        {"auto rate, no gop, no period",
         [](StreamTrack &v) {
             // The bit rate stays at 4000000, yet no bitrate tag is expected: the rate mode drops
             // it. A gop of 0 and a negative period drop their own tags.
             v.bMode = RATE_AUTO;
             v.gop = 0;
             v.IFramePeriod = -1;
         },
         "<index>0</index><bufIndex>2</bufIndex><codec>H264</codec><resolution>1280x720</resolution><fps>25</fps>"
         "<bMode>2</bMode><osd>1</osd><profile>2</profile>"},
        {"vbrm with one offset",
         [](StreamTrack &v) {
             // In this mode the quality limits and MaxBitRate replace the bitrate tag, although
             // v.bitrate is still set.
             v.bMode = RATE_VBRM;
             v.MinQuality = 3;
             v.MaxQuality = 8;
             v.MaxBitRate = 2000000;
             // One nonzero offset brings out both tags, with offsetx as 0. In the other cases both
             // offsets are 0 and neither tag appears.
             v.offsety = 16;
         },
         "<index>0</index><bufIndex>2</bufIndex><codec>H264</codec><resolution>1280x720</resolution><fps>25</fps>"
         "<bMode>3</bMode><osd>1</osd><offsetx>0</offsetx><offsety>16</offsety><MinQuality>3</MinQuality>"
         "<MaxQuality>8</MaxQuality><MaxBitRate>2000000</MaxBitRate><gop>50</gop><IFramePeriod>2.000000</IFramePeriod>"
         "<profile>2</profile>"},
    };
    for (const auto &c : cases) {
        auto profile = h264_profile();
        c.change(profile->video);
        char buf[kLiveCommandMax];
        int length = GetVideoCommand(buf, profile.get(), 0, profile->bufIndex);
        EXPECT_EQ(std::string(buf), c.expected) << c.name;
        EXPECT_EQ(length, static_cast<int>(std::strlen(c.expected))) << c.name;
    }
    auto profile = h264_profile();
    profile->audio.source = 1;
    char buf[kLiveCommandMax];
    // The count leaves out the NUL: 9 characters of opening tag, 1 digit and 10 of closing tag
    // make 20.
    EXPECT_EQ(GetVideoCommand(buf, profile.get(), 1, 0), 20);
    EXPECT_STREQ(buf, "<asource>1</asource>");
    EXPECT_EQ(GetVideoCommand(buf, profile.get(), 2, 0), 0);
}

TEST(LiveSourceCodecReply, Table)
{
    // Lengths are little-endian, so {3, 0, 0, 0} announces three SPS bytes. In the last case the
    // PPS length 0xf9 is 249, and 4 + 1 + 4 + 249 = 258 bytes exceed the 256 of kCodecReplySize.
    // That is Invalid rather than Incomplete, because waiting for more bytes could not make it
    // fit.
    struct {
        const char *name;
        std::vector<uint8_t> reply;
        CodecReplyCheck check;
    } cases[] = {
        {"none", {'n', 'o', 'n', 'e'}, CodecReplyCheck::None},
        {"sps and pps", {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0, 0x68, 3}, CodecReplyCheck::Block},
        {"pps still on its way", {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0}, CodecReplyCheck::Incomplete},
        {"zero sps length", {0, 0, 0, 0, 2, 0, 0, 0, 0x68, 3}, CodecReplyCheck::Invalid},
        {"sps length past the reply's room", {0xff, 0xff, 0xff, 0x7f, 0x67}, CodecReplyCheck::Invalid},
        {"pps length past the reply's room", {1, 0, 0, 0, 0x67, 0xf9, 0, 0, 0}, CodecReplyCheck::Invalid},
    };
    for (const auto &c : cases) {
        CodecConfigBlock block;
        EXPECT_EQ(live_codec_reply_check(c.reply, &block), c.check) << c.name;
        // The views are examined only for a complete block. They point into c.reply, which
        // outlives them here.
        if (c.check == CodecReplyCheck::Block) {
            EXPECT_EQ(block.sps.size(), 3u);
            EXPECT_EQ(block.pps.size(), 2u);
            EXPECT_EQ(block.pps[0], 0x68);
        }
    }
}

// A live source connected to the test's end of a socket pair.
class LiveSourcePair : public ::testing::Test {
protected:
    // The descriptor is put straight into the zeroed private data, without Source_Unix_Open, so
    // each test begins with `started` at 0 and no partial frame. A stream socket keeps no message
    // boundaries, which lets the tests cut frames anywhere.
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        source_.fd = fds[0];
        peer_ = fds[1];
    }
    void TearDown() override
    {
        // Some tests have already closed the source by now, so this also relies on a second close
        // being harmless.
        Source_Unix_Close(&source_);
        EXPECT_EQ(source_.fd, -1);
        // A test that closes the peer itself sets peer_ to -1, which prevents a second close of a
        // descriptor number that may have been reused.
        if (peer_ >= 0)
            close(peer_);
    }

    // The write must fit in the socket buffer when the calling thread is also the reader, since
    // nothing drains it meanwhile. A failed assertion returns from put only, not from the calling
    // test.
    void put(const std::string &bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    static std::string frame(uint32_t codec, uint8_t key, uint32_t seconds, const std::string &payload)
    {
        MediaPacketHeader h{};
        h.magic = kMediaPacketMagic;
        h.codec_id = codec;
        h.key_frame = key;
        h.seconds = seconds;
        h.microseconds = 5;
        h.payload_size = static_cast<uint32_t>(payload.size());
        uint8_t raw[kMediaPacketHeaderSize];
        media_packet_header_encode(h, raw);
        // The explicit length keeps the zero bytes of the binary header, at which a C string would
        // end.
        return std::string(reinterpret_cast<char *>(raw), sizeof raw) + payload;
    }
    // Never blocks: an empty string means nothing waiting, a closed connection or an error. Words
    // sent since the last call come back joined, so comparing with one word also shows that it was
    // sent once.
    std::string peer_text()
    {
        char buf[256];
        ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    // Reads until a frame is delivered or `calls` reads have given nothing.
    int read(int calls = 20)
    {
        // Only 0 is retried; a payload length or -1 ends the loop at once. Every call passes the
        // same buffer_, as a partly received payload requires.
        for (int i = 0; i < calls; ++i) {
            int n = Source_Unix_Read(&source_, &codec_, buffer_.data(), static_cast<int>(buffer_.size()), &stamp_, 1,
                                     &key_);
            if (n != 0)
                return n;
        }
        return 0;
    }
    std::string delivered(int n) const { return std::string(reinterpret_cast<const char *>(buffer_.data()), n); }

    LiveSourcePrivate source_{};
    int peer_ = -1;
    // The size is also the largest payload these tests can receive. Braces around 4096 would ask
    // for a single element instead of 4096.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(4096);
    int codec_ = -1, key_ = -1;
    StreamTimestamp stamp_{};
};

TEST_F(LiveSourcePair, StartsOnceAndReadsAFrameWhoseHeaderArrivesInPieces)
{
    EXPECT_EQ(read(1), 0);
    EXPECT_EQ(peer_text(), "START") << "the first read starts the flow";
    std::string f = frame(CODEC_ID_H264, 1, 100, "payload-1");
    // The frame is cut at offsets 7 and 27, with a read after each piece, so the reader must carry
    // its position from one call to the next.
    put(f.substr(0, 7));
    EXPECT_EQ(read(1), 0);
    put(f.substr(7, 20));
    EXPECT_EQ(read(1), 0);
    put(f.substr(27));
    int n = read();
    ASSERT_EQ(n, 9);
    EXPECT_EQ(delivered(n), "payload-1");
    EXPECT_EQ(codec_, CODEC_ID_H264);
    EXPECT_EQ(key_, 1);
    EXPECT_EQ(stamp_.seconds, 100u);
    EXPECT_EQ(peer_text(), "") << "START is sent once per connection";
}

TEST_F(LiveSourcePair, NeverDeliversTextOrRefusedPayloadsAndStaysInStep)
{
    std::string codec_reply = "<Codec>H264</Codec><Resolution>1280x720</Resolution><FPS>25</FPS>";
    codec_reply.push_back('\0');
    // At 4106 bytes against a buffer of 4096, this payload cannot be delivered and has to be
    // discarded as it arrives.
    std::string big(buffer_.size() + 10, 'x');
    put(frame(CODEC_ID_H264, 1, 1, "first") + codec_reply + frame(0, 0, 2, "codec zero payload") +
        frame(CODEC_ID_H264, 0, 3, big) + "AUDIO_CODEC_CHANGE" + frame(CODEC_ID_H264, 0, 4, "last"));
    // The loop ends when 20 reads in a row give nothing. Receiving "last" proves that the refused
    // payloads and both texts were skipped to the exact byte.
    std::vector<std::string> frames;
    for (int n; (n = read()) > 0;)
        frames.push_back(delivered(n));
    EXPECT_EQ(frames, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(stamp_.seconds, 4u);
}

TEST_F(LiveSourcePair, CompletesAPayloadSentInThreePieces)
{
    std::string f = frame(CODEC_ID_JPEG, 1, 7, std::string(3000, 'j'));
    std::thread writer([&] {
        for (std::size_t at = 0; at < f.size(); at += 1200) {
            // substr stops at the end of the string, so the last piece may be shorter than 1200
            // bytes.
            put(f.substr(at, 1200));
            usleep(5000);
        }
    });
    int n = read(200);
    writer.join();
    EXPECT_EQ(n, 3000);
    EXPECT_EQ(codec_, CODEC_ID_JPEG);
}

TEST_F(LiveSourcePair, APauseInTheMiddleOfAFrameOnlyDelaysIt)
{
    // The video side may stall mid-frame (a busy encoder, a loaded machine): the reader
    // keeps what it has and finishes the frame when the rest comes, whatever the gap.
    std::string first = frame(CODEC_ID_H264, 1, 7, std::string(3000, 'k'));
    std::string second = frame(CODEC_ID_H264, 0, 8, "next");
    // The first 1000 bytes hold the whole header and part of the payload. The loop below reads
    // until payloadFill shows that payload bytes are in buffer_, so the pause really falls inside
    // the payload.
    put(first.substr(0, 1000));
    int calls = 0;
    while (source_.payloadFill == 0 && calls++ < 100)
        ASSERT_EQ(read(1), 0) << "a frame is delivered only whole";
    ASSERT_GT(source_.payloadFill, 0u);
    for (int i = 0; i < 5; ++i) // about 165 ms of calls that find nothing new
        ASSERT_EQ(Source_Unix_Read(&source_, &codec_, buffer_.data(), static_cast<int>(buffer_.size()), &stamp_, 1,
                                   &key_),
                  0);
    // The rest of the first frame and the whole second one go out in one write, so the reader must
    // stop at the first frame's end and leave "next" for a later call.
    put(first.substr(1000) + second);
    int n = read();
    ASSERT_EQ(n, 3000);
    EXPECT_EQ(delivered(n), std::string(3000, 'k'));
    EXPECT_EQ(key_, 1);
    EXPECT_EQ(stamp_.seconds, 7u);
    n = read();
    ASSERT_EQ(n, 4);
    EXPECT_EQ(delivered(n), "next");
    EXPECT_EQ(key_, 0);
}

TEST_F(LiveSourcePair, PeerClosingFailsTheRead)
{
    close(peer_);
    peer_ = -1;
    // End of file must give -1; a 0 would look like a quiet connection and be retried.
    EXPECT_EQ(read(), -1);
}

TEST_F(LiveSourcePair, SetupStoresTheReplyAndRefusalClosesTheConnection)
{
    auto profile = h264_profile();
    ClientNode *client = new ClientNode{};
    const uint8_t block[] = {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0, 0x68, 3};
    std::thread server([&] {
        char request[kLiveCommandMax];
        // Waiting for the request first ties the reply to this set-up. The first 6 bytes carry the
        // SPS length and two of its three bytes, so the block is still incomplete when the pause
        // begins.
        ASSERT_GT(recv(peer_, request, sizeof request, 0), 0);
        // The reply arrives in two pieces: the set-up waits for the whole block.
        ASSERT_EQ(write(peer_, block, 6), 6);
        usleep(50 * 1000);
        ASSERT_EQ(write(peer_, block + 6, sizeof block - 6), ssize_t(sizeof block - 6));
    });
    EXPECT_EQ(Source_Unix_Setup(&source_, client, profile.get(), 0), 0);
    server.join();
    EXPECT_EQ(std::memcmp(profile->video.codecReply, block, sizeof block), 0);

    std::thread refuser([&] {
        char request[kLiveCommandMax];
        recv(peer_, request, sizeof request, 0);
        // shutdown ends the connection without a reply but keeps the descriptor open, leaving
        // TearDown to close peer_ once.
        shutdown(peer_, SHUT_RDWR);
    });
    EXPECT_EQ(Source_Unix_Setup(&source_, client, profile.get(), 0), -1);
    refuser.join();
    EXPECT_EQ(source_.fd, -1) << "a refused request closes the connection";
    delete client;
}

TEST_F(LiveSourcePair, SetupGivesUpOnASilentCommandServer)
{
    auto profile = h264_profile();
    auto client = std::make_unique<ClientNode>();
    // The bound is shared by the whole process, so it is put back below; the next test needs the
    // default for its late reply. Checking with EXPECT rather than ASSERT lets that restoring call
    // run even after a failure.
    live_codec_reply_deadline_set(300);
    EXPECT_EQ(Source_Unix_Setup(&source_, client.get(), profile.get(), 0), -1);
    live_codec_reply_deadline_set(0);
    EXPECT_EQ(source_.fd, -1);
}

// A loaded video side starts its encoder slowly: a reply seconds late still sets the
// profile up (a profile's first client was refused when the bound was 3 s).
TEST_F(LiveSourcePair, SetupWaitsForAReplyThatComesSecondsLate)
{
    auto profile = h264_profile();
    auto client = std::make_unique<ClientNode>();
    const uint8_t block[] = {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0, 0x68, 3};
    std::thread late([&] {
        char request[kLiveCommandMax];
        ASSERT_GT(recv(peer_, request, sizeof request, 0), 0);
        // 4000 ms lies beyond the 3000 ms audio bound and well within the 15000 ms video bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        ASSERT_EQ(write(peer_, block, sizeof block), ssize_t(sizeof block));
    });
    EXPECT_EQ(Source_Unix_Setup(&source_, client.get(), profile.get(), 0), 0);
    late.join();
    EXPECT_EQ(std::memcmp(profile->video.codecReply, block, sizeof block), 0);
    EXPECT_GT(source_.fd, 0);
}

TEST_F(LiveSourcePair, SetupRefusesAnInvalidConfigurationBlock)
{
    auto profile = h264_profile();
    auto client = std::make_unique<ClientNode>();
    const uint8_t bad[] = {0, 0, 0, 0, 2, 0, 0, 0, 0x68, 3};
    // The reply is queued in the socket before the request is sent, so no server thread is needed.
    ASSERT_EQ(write(peer_, bad, sizeof bad), ssize_t(sizeof bad));
    EXPECT_EQ(Source_Unix_Setup(&source_, client.get(), profile.get(), 0), -1);
    // The first four bytes of the bad block are 0 anyway. Index 4 is the first that could betray a
    // stored copy, as it would hold 2.
    EXPECT_EQ(profile->video.codecReply[4], 0) << "no half-checked block is left for the description";
}

TEST_F(LiveSourcePair, CommandAndCloseWriteTheirWords)
{
    Source_Unix_Command(&source_, "IFRAME", 6);
    EXPECT_EQ(peer_text(), "IFRAME");
    // QUIT is expected although START was never sent here, and it stays readable at the peer after
    // the source's end is closed.
    Source_Unix_Close(&source_);
    EXPECT_EQ(peer_text(), "QUIT");
    EXPECT_EQ(source_.fd, -1);
    Source_Unix_Close(&source_); // closing twice sends nothing
}

} // namespace
