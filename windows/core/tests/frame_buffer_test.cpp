/*
 * Plays whole RTP packets into a CFrameBuffer, one at a time, and compares the bytes of the frames
 * that come out. A test takes a stream description, mostly from SDP text, hands it to the buffer
 * through Assembly and then calls feed once per packet. The buffer keeps its state between
 * packets: the expected sequence number, the frame being collected, the parameter sets and whether
 * a key frame is awaited. Packets in a test therefore depend on those before them, and inserting
 * or moving one means renumbering the rest.
 */
#include "base64.h"
#include "frame_buffer.h"
#include "rtp_packets.h"
#include "rtsp_dialogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The two parameter sets are Base64 text separated by a comma. They are the same sets as
// k1280x720Sps and kPps below, so this stream has its picture size before the first packet.
const char kSdp[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                    "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA==,aOvjyyA="
                    "\r\na=control:trackID=0\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 pcmu/8000/1\r\n"
                    "a=control:trackID=1\r\n";

// Runs SDP text through the real parser, so the buffer is tested with descriptions as the program
// makes them. The network structure only has to live as long as the center that points to it, and
// the description is returned by value.
StreamDescription describe(const std::string &text)
{
    SDK_NetworkInfo network{};
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    EXPECT_EQ(center.TakeDescription(text, receiver), 1);
    return receiver.description;
}

// Feeds packets to a frame buffer and keeps what each one gave.
struct Assembly {
    // The description has to be in place before the first packet, as it decides the codec and
    // supplies the sets that go in front of key frames.
    explicit Assembly(const StreamDescription &description) { frames.SetHandSharkingData(description); }

    // The frame the packet completed, or "-" when it completed none.
    std::string feed(Bytes packet, int is_video = 1)
    {
        // The count of buffered bytes goes in 10 larger than the packet. That tells a count
        // lowered by the packet's size from one simply cleared, for dropped packets as well as
        // used ones.
        int buffered = static_cast<int>(packet.size()) + 10;
        SDK_FrameInfo frame{};
        int result = frames.SetBufferData(packet.data(), &buffered, is_video, static_cast<int>(packet.size()), &frame);
        EXPECT_EQ(buffered, 10) << "the packet counts as consumed";
        // Kept even when no frame came out, so after a "-" it holds that call's structure and not
        // the previous frame's.
        last = frame;
        if (result != 1)
            return "-";
        // Built from pointer and length because frames contain zero bytes, and copied so that
        // later packets can't alter a result already returned.
        return std::string(reinterpret_cast<const char *>(frame.pBuf), static_cast<std::size_t>(frame.lLen));
    }

    CFrameBuffer frames;
    SDK_FrameInfo last{};
};

// What a key frame carries before its slice. Both sets in the description already begin with a
// start code, so only the slice's own is added: for kSdp that is 4 + 25, 4 + 5 and 4, or 42 bytes.
std::string prefix(const StreamDescription &d)
{
    return std::string(reinterpret_cast<const char *>(d.sps), static_cast<std::size_t>(d.spsLength)) +
           std::string(reinterpret_cast<const char *>(d.pps), static_cast<std::size_t>(d.ppsLength)) +
           std::string("\0\0\0\1", 4);
}

// The length is given because the text starts with a zero byte and would otherwise make an empty
// string.
const std::string kStart("\0\0\0\1", 4);

// The camera's description when its encoder had no parameter sets yet: both sets empty.
const char kSdpWithoutSets[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 profile-level-id=000000; packetization-mode=1; sprop-parameter-sets=,\r\n"
                               "a=control:trackID=0\r\n";

// Gives the bare unit without a start code, as it travels in an RTP packet.
Bytes decoded(const char *base64)
{
    Bytes bytes(512);
    bytes.resize(Base64Decode(base64, bytes));
    return bytes;
}

const Bytes k640x360Sps = decoded("Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=");
const Bytes k1280x720Sps = decoded("Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA==");
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x20};

std::string text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// A STAP-A of `sps` and the PPS, each behind its 16-bit size.
Bytes with_pps(const Bytes &sps)
{
    // The type in 0x78 is 24, a STAP-A, and sizes are written high byte first. With the 26-byte
    // 640x360 set this makes 1 + 2 + 26 + 2 + 5 = 36 bytes.
    return concat({{0x78, static_cast<std::uint8_t>(sps.size() >> 8), static_cast<std::uint8_t>(sps.size())},
                   sps,
                   {0, static_cast<std::uint8_t>(kPps.size())},
                   kPps});
}

TEST(FrameBuffer, H264StreamFromTheFirstKeyFrameOn)
{
    StreamDescription d = describe(kSdp);
    Assembly a(d);
    // The description's SPS could be parsed, so the buffer is ready and knows its size with no
    // packet received.
    EXPECT_TRUE(a.frames.mediaReady);
    EXPECT_EQ(a.frames.width, 1280);
    EXPECT_EQ(a.frames.height, 720);

    // A P-slice before any key frame is dropped, fragments and all.
    EXPECT_EQ(a.feed(rtp_packet(10, 100, false, {0x5C, 0x81, 1, 2})), "-");
    EXPECT_EQ(a.feed(rtp_packet(11, 100, true, {0x5C, 0x41, 3})), "-");
    // In-band parameter sets are skipped while waiting.
    EXPECT_EQ(a.feed(rtp_packet(12, 200, false, {0x78, 0, 4, 0x67, 0x4D, 0x40, 0x1F, 0, 2, 0x68, 0xEB})), "-");
    // The IDR: FU-A 0x7C/0x85 rebuilds the NAL header 0x65.
    EXPECT_EQ(a.feed(rtp_packet(13, 200, false, {0x7C, 0x85, 0xA1, 0xA2})), "-");
    EXPECT_EQ(a.feed(rtp_packet(14, 200, true, {0x7C, 0x05, 0xA3})), "-") << "a marker on a middle fragment";
    std::string key = a.feed(rtp_packet(15, 200, false, {0x7C, 0x45, 0xA4}));
    // The sets come first, then the rebuilt header byte and the data of all three fragments;
    // neither of the two FU-A bytes may appear.
    EXPECT_EQ(key, prefix(d) + "\x65\xA1\xA2\xA3\xA4");
    EXPECT_EQ(a.last.isKeyFrame, 1);
    EXPECT_EQ(a.last.isVideo, 1);
    EXPECT_EQ(a.last.codec, SDK_CODEC_H264);
    EXPECT_EQ(a.last.timeStamp, 200u);
    EXPECT_EQ(a.last.video.width, 1280);
    EXPECT_EQ(a.last.video.height, 720);
    EXPECT_EQ(a.last.video.bitCount, 24);
    EXPECT_EQ(a.last.video.rate, 303000);
    // The first letter is in the lowest byte: 0x48 is H, then 0x32, 0x36 and 0x34.
    EXPECT_EQ(a.last.video.fourcc, 0x34363248u); // "H264"
    // Describes the decoded picture, 24 bits or 3 bytes for each pixel, and not the length of the
    // compressed frame.
    EXPECT_EQ(a.last.video.imageSize, 1280 * 720 * 3);

    // A predicted slice gets a start code alone; the sets go only before key frames.
    EXPECT_EQ(a.feed(rtp_packet(16, 300, true, {0x41, 0x9A, 0x01})), kStart + "\x41\x9A\x01");
    EXPECT_EQ(a.last.isKeyFrame, 0);
    // In-band parameter sets and SEI, alone or in a STAP-A (as GStreamer sends before each
    // key frame), add nothing and complete no frame, not even an empty one; the IDR after
    // them begins afresh.
    const Bytes skipped[] = {{0x78, 0, 4, 0x67, 0x4D, 0x40, 0x1F, 0, 2, 0x68, 0xEB},
                             {0x67, 0x4D, 0x40, 0x1F},
                             {0x68, 0xEB},
                             {0x06, 0x05, 0x01}};
    // Carries on from packet 16. A gap here would count as a loss and change what the later
    // packets give.
    std::uint16_t sequence = 17;
    for (const Bytes &payload : skipped)
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 400, false, payload)), "-") << int(payload[0]);
    EXPECT_EQ(a.feed(rtp_packet(sequence++, 400, true, {0x65, 0xB0})), prefix(d) + "\x65\xB0");
    EXPECT_TRUE(a.frames.videoSeen);
    // Sets in band that would parse (another size) change nothing either: the description's
    // sets stay in front of the key frames, and its size with them.
    EXPECT_EQ(a.feed(rtp_packet(sequence++, 500, false, with_pps(k640x360Sps))), "-");
    EXPECT_EQ(a.feed(rtp_packet(sequence++, 500, false, k640x360Sps)), "-");
    EXPECT_EQ(a.feed(rtp_packet(sequence++, 500, false, kPps)), "-");
    EXPECT_EQ(a.feed(rtp_packet(sequence++, 500, true, {0x65, 0xB1})), prefix(d) + "\x65\xB1");
    EXPECT_EQ(a.last.video.width, 1280);
    EXPECT_EQ(a.last.video.height, 720);
}

// Without sets in the description, those in band give the size and go in front of each key
// frame as a description's would: single NAL unit packets (the camera's) or a STAP-A.
TEST(FrameBuffer, H264SetsInBandWhenTheDescriptionHasNone)
{
    const struct {
        const char *name;
        std::vector<Bytes> sets; // payloads before the IDR, all of its time stamp
    } cases[] = {
        {"single NAL unit packets", {k640x360Sps, kPps, {0x06, 0x05, 0x01}}},
        {"STAP-A", {with_pps(k640x360Sps), {0x06, 0x05, 0x01}}},
    };
    // The expected prefix, laid out as for sets from a description: a start code before each set
    // and one for the slice.
    const std::string sets = kStart + text(k640x360Sps) + kStart + text(kPps) + kStart;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases start from a fresh description and buffer, so the second can't pass on sets
        // kept during the first.
        StreamDescription d = describe(kSdpWithoutSets);
        ASSERT_EQ(d.spsLength, 4) << "a start code and nothing more";
        Assembly a(d);
        EXPECT_FALSE(a.frames.mediaReady);
        std::uint16_t sequence = 1;
        for (const Bytes &payload : c.sets)
            EXPECT_EQ(a.feed(rtp_packet(sequence++, 100, false, payload)), "-") << "the sets alone make no frame";
        EXPECT_TRUE(a.frames.mediaReady) << "the size is known before the key frame";
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 100, false, {0x7C, 0x85, 0xA1})), "-");
        // The slice arrives in two fragments after the sets, so they must survive being followed
        // by an SEI and by a packet that completes nothing.
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 100, true, {0x7C, 0x45, 0xA2})), sets + "\x65\xA1\xA2");
        EXPECT_EQ(a.last.isKeyFrame, 1);
        EXPECT_EQ(a.last.video.width, 640);
        EXPECT_EQ(a.last.video.height, 360);
        // The size stays with the stream and is reported for predicted frames too, which carry no
        // sets.
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 200, true, {0x41, 0x9A})), kStart + "\x41\x9A");
        EXPECT_EQ(a.last.video.width, 640);
        EXPECT_EQ(a.last.video.height, 360);
        // The same sets again before the next key frame: the same prefix, not a longer one.
        for (const Bytes &payload : c.sets)
            EXPECT_EQ(a.feed(rtp_packet(sequence++, 300, false, payload)), "-");
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 300, true, {0x65, 0xB0})), sets + "\x65\xB0");
        // New sets (the camera's profile changed size) replace the old ones.
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 400, false, k1280x720Sps)), "-");
        // Only an SPS was sent this time. The PPS kept earlier must still follow it, which shows
        // that the two sets are replaced separately.
        EXPECT_EQ(a.feed(rtp_packet(sequence++, 400, true, {0x65, 0xB1})),
                  kStart + text(k1280x720Sps) + kStart + text(kPps) + kStart + "\x65\xB1");
        EXPECT_EQ(a.last.video.width, 1280);
        EXPECT_EQ(a.last.video.height, 720);
    }
}

// Sets in band that cannot be kept are left out without harm: the key frame goes on with the
// description's empty sets, and sets that can be kept still are afterwards.
TEST(FrameBuffer, H264SetsInBandThatCannotBeKept)
{
    Bytes longest = k640x360Sps; // trailing bytes after the fields read
    // kMaxSetBytes counts the 4-byte start code as well, so a unit may have at most 4 bytes fewer.
    // The padding comes after the fields that give the size, so this one still reads as 640x360.
    longest.resize(H264KeySets::kMaxSetBytes - 4, 0x55);
    Bytes too_long = longest;
    // One byte over the limit and otherwise the same, so that length alone decides between this
    // case and the one above.
    too_long.push_back(0x55);
    Bytes too_long_pps = kPps;
    // A limit of kMaxSetBytes - 4 holds for the PPS too, and this is one byte more.
    too_long_pps.resize(H264KeySets::kMaxSetBytes - 3, 0x55);
    Bytes huge = k640x360Sps;
    huge.resize(1400, 0xFF);
    const struct {
        const char *name;
        Bytes payload;
        // Whether the set is kept, and so appears before the key frame and gives the picture size.
        bool taken;
    } cases[] = {
        {"SPS cut short", {0x67, 0x4D, 0x40, 0x1F}, false},
        {"SPS whose fields make no picture", {0x67, 0x64, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {"SPS one byte longer than a description's may be", too_long, false},
        {"SPS as long as a description's may be", longest, true},
        {"SPS filling a packet", huge, false},
        {"PPS one byte too long", too_long_pps, false},
        {"STAP-A unit past the packet", {0x78, 0x00, 0x30, 0x67, 0x64, 0x00}, false},
        {"STAP-A unit of size 0", {0x78, 0x00, 0x00, 0x67}, false},
        {"STAP-A size cut short", {0x78, 0x00}, false},
        {"FU-A start of an SPS", concat({{0x7C, 0x87}, Bytes(k640x360Sps.begin() + 1, k640x360Sps.end())}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own buffer, as a set kept in one would be found in the next.
        Assembly a(describe(kSdpWithoutSets));
        EXPECT_EQ(a.feed(rtp_packet(1, 100, false, c.payload)), "-");
        // The SPS place holds a start code and, if taken, the unit; the PPS place holds a start
        // code alone; the last one belongs to the slice. A refused set thus leaves three start
        // codes in a row before 0x65.
        EXPECT_EQ(a.feed(rtp_packet(2, 100, true, {0x65, 0xA1})),
                  kStart + (c.taken ? text(c.payload) : "") + kStart + kStart + "\x65\xA1");
        EXPECT_EQ(a.last.video.width, c.taken ? 640 : 0);
        EXPECT_EQ(a.frames.mediaReady, c.taken ? 1 : 0);
        EXPECT_EQ(a.feed(rtp_packet(3, 200, false, with_pps(k640x360Sps))), "-");
        // Both places are filled now, also where an overlong set was refused or the longest
        // permitted one has to give way to a shorter.
        EXPECT_EQ(a.feed(rtp_packet(4, 200, true, {0x65, 0xA2})),
                  kStart + text(k640x360Sps) + kStart + text(kPps) + kStart + "\x65\xA2");
        EXPECT_EQ(a.last.video.width, 640);
    }
}

// A description whose SPS does not parse gives way to sets in band.
TEST(FrameBuffer, H264SetsInBandReplaceADescriptionsBrokenOnes)
{
    StreamDescription d = describe(kSdpWithoutSets);
    // A start code, the SPS header and two more bytes: too short to reach the fields that give the
    // size.
    const Bytes broken = {0, 0, 0, 1, 0x67, 0x4D, 0x40};
    std::copy(broken.begin(), broken.end(), d.sps);
    // The length has to be changed along with the bytes, because it is what tells the buffer how
    // much of the array belongs to the set.
    d.spsLength = static_cast<int>(broken.size());
    Assembly a(d);
    EXPECT_FALSE(a.frames.mediaReady);
    // A frame still comes out though the size is unknown, with the unparsed SPS and the empty PPS
    // place in front.
    EXPECT_EQ(a.feed(rtp_packet(1, 100, true, {0x65, 0xA0})), text(broken) + kStart + kStart + "\x65\xA0")
        << "as before: the description's bytes";
    EXPECT_EQ(a.feed(rtp_packet(2, 200, false, with_pps(k640x360Sps))), "-");
    EXPECT_EQ(a.feed(rtp_packet(3, 200, true, {0x65, 0xA1})),
              kStart + text(k640x360Sps) + kStart + text(kPps) + kStart + "\x65\xA1");
    EXPECT_EQ(a.last.video.width, 640);
}

// The sequence number is 16 bits wide, so going from 65535 to 0 is a normal step and must not be
// taken for a loss.
TEST(FrameBuffer, LostPacketDropsFramesUntilTheNextKeyFrame)
{
    StreamDescription d = describe(kSdp);
    Assembly a(d);
    EXPECT_EQ(a.feed(rtp_packet(65534, 100, true, {0x65, 0x01})), prefix(d) + "\x65\x01");
    EXPECT_EQ(a.feed(rtp_packet(65535, 200, true, {0x41, 0x02})), kStart + "\x41\x02");
    EXPECT_EQ(a.feed(rtp_packet(0, 300, true, {0x41, 0x03})), kStart + "\x41\x03") << "65535 -> 0";
    EXPECT_EQ(a.feed(rtp_packet(1, 400, false, {0x7C, 0x81, 0x04})), "-");
    // Sequence 2 is lost.
    EXPECT_EQ(a.feed(rtp_packet(3, 400, true, {0x7C, 0x41, 0x05})), "-");
    // Complete in itself and directly after its predecessor, yet dropped, because a predicted
    // picture refers to frames that were lost.
    EXPECT_EQ(a.feed(rtp_packet(4, 500, true, {0x41, 0x06})), "-");
    EXPECT_EQ(a.feed(rtp_packet(5, 600, false, {0x7C, 0x85, 0x07})), "-");
    EXPECT_EQ(a.feed(rtp_packet(6, 600, true, {0x7C, 0x45, 0x08})), prefix(d) + "\x65\x07\x08");
    // Predicted frames are given out again once a whole key frame has arrived.
    EXPECT_EQ(a.feed(rtp_packet(7, 700, true, {0x41, 0x09})), kStart + "\x41\x09");
}

TEST(FrameBuffer, RtpHeadersWithCsrcsAndExtensionsAndBrokenPackets)
{
    StreamDescription d = describe(kSdp);
    Assembly a(d);
    // Two CSRCs and an extension of one word: 12 + 8 + 4 + 4 = 28 bytes of header.
    Bytes extended = rtp_packet(1, 100, true, {}, 0x92);
    // In order: two CSRCs of 4 bytes, the extension's identifier 0xBEDE and its length of 1 word,
    // that word, and only then the NAL unit 0x65 0x77.
    extended.insert(extended.end(), {1, 1, 1, 1, 2, 2, 2, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0x65, 0x77});
    EXPECT_EQ(a.feed(extended), prefix(d) + "\x65\x77");

    // Too short, and headers that reach past the packet, are consumed and dropped.
    Bytes five = {0x80, 0x60, 0, 2, 0};
    EXPECT_EQ(a.feed(five), "-");
    // The low four bits claim 15 CSRCs, 60 bytes, in a packet with 2 bytes after the fixed header.
    Bytes csrcs_past = rtp_packet(2, 200, true, {0x41, 0x01}, 0x8F);
    EXPECT_EQ(a.feed(csrcs_past), "-");
    // The extension claims 0x4000 words, or 65536 bytes, with one byte left.
    Bytes extension_past = rtp_packet(2, 200, true, {0xBE, 0xDE, 0x40, 0x00, 0x41}, 0x90);
    EXPECT_EQ(a.feed(extension_past), "-");
    Bytes header_only = rtp_packet(2, 200, true, {});
    EXPECT_EQ(a.feed(header_only), "-");
    // The broken packets all used sequence number 2 as well. That this predicted slice comes out
    // shows that none of them made the buffer wait for a key frame.
    EXPECT_EQ(a.feed(rtp_packet(2, 200, true, {0x41, 0x01})), kStart + "\x41\x01") << "the stream goes on";
}

// The difference between the two sizes is the header in front of the audio data: 4 bytes for AAC
// and MPEG audio, 1 for AMR-NB and none for G.711.
TEST(FrameBuffer, AudioPayloadsLoseTheirCodecHeaders)
{
    const struct {
        const char *name;
        int codec;
        std::size_t in, out;
        int formatTag;
    } cases[] = {
        {"AAC", SDK_CODEC_AAC, 104, 100, 255},
        {"AMR-NB", SDK_CODEC_AMR_NB, 33, 32, 254},
        {"G.711", SDK_CODEC_G711U, 160, 160, 7},
        {"MPEG audio", SDK_CODEC_MPEG_AUDIO, 8, 4, 80},
    };
    for (const auto &c : cases) {
        StreamDescription d = describe(kSdp);
        d.audioCodec = c.codec;
        Assembly a(d);
        Bytes payload(c.in);
        // Each byte holds its own index, so the first byte of the result tells how many were
        // removed: 104 - 100 = 4 for AAC.
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i);
        // An audio packet is a frame by itself, so one comes out although the marker is not set.
        // The four bytes of the time stamp all differ, which would expose a wrong byte order.
        std::string frame = a.feed(rtp_packet(9, 0x01020304, false, payload), 0);
        // Ends the test on a wrong size, since the next line reads the first byte and an empty
        // result has none.
        ASSERT_EQ(frame.size(), c.out) << c.name;
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), c.in - c.out) << c.name;
        EXPECT_EQ(a.last.isVideo, 0);
        EXPECT_EQ(a.last.isKeyFrame, 1);
        EXPECT_EQ(a.last.codec, c.codec);
        EXPECT_EQ(a.last.timeStamp, 0x01020304u);
        EXPECT_EQ(a.last.audio.formatTag, c.formatTag) << c.name;
        EXPECT_TRUE(a.frames.audioSeen);
    }
}

// One fragment of a 640x360 picture of type 1 at Q 50. The offset is where its data belongs in the
// scan, and 0 marks the first fragment.
Bytes jpeg(std::uint32_t offset, std::initializer_list<std::uint8_t> data)
{
    Bytes payload = {0, static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
                     static_cast<std::uint8_t>(offset), 1, 50, 80, 45};
    payload.insert(payload.end(), data);
    return payload;
}

TEST(FrameBuffer, JpegFramesEndAtTheMarker)
{
    // No SDP is needed here, as each JPEG frame brings its own size. That is also why the buffer
    // is not ready until the first fragment has been read.
    StreamDescription d{};
    d.videoCodec = SDK_CODEC_JPEG;
    d.audioCodec = SDK_CODEC_NO_AUDIO;
    Assembly a(d);
    EXPECT_FALSE(a.frames.mediaReady);
    EXPECT_EQ(a.feed(rtp_packet(1, 100, false, jpeg(0, {0xA1, 0xA2}))), "-");
    EXPECT_TRUE(a.frames.mediaReady);
    // Offset 2 follows the two bytes already sent. The marker on this packet, not an end bit in
    // the payload, completes the frame.
    std::string frame = a.feed(rtp_packet(2, 100, true, jpeg(2, {0xA3})));
    ASSERT_EQ(frame.size(), 623u + 3);
    EXPECT_EQ(frame.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(frame.substr(623), "\xA1\xA2\xA3");
    EXPECT_EQ(a.last.isKeyFrame, 1);
    EXPECT_EQ(a.last.video.width, 640);
    EXPECT_EQ(a.last.video.height, 360);
    EXPECT_EQ(a.last.video.fourcc, 0x47504A4Du); // "MJPG"
    // The last fragment of a frame whose first one was lost is dropped.
    EXPECT_EQ(a.feed(rtp_packet(4, 200, true, jpeg(2, {0xB3}))), "-");
    // The next picture is given out at once, since a JPEG frame depends on no other.
    EXPECT_EQ(a.feed(rtp_packet(5, 300, true, jpeg(0, {0xC1}))).substr(623), "\xC1");
}

TEST(FrameBuffer, Mpeg4KeyFramesCarryTheConfiguration)
{
    StreamDescription d =
        describe("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 profile-level-id=1; "
                 "config=000001B001000001B58913000001000000012000C48D8800550B04241443000001B24C61766335392E33372E3130"
                 "30\r\na=control:trackID=0\r\n");
    Assembly a(d);
    EXPECT_TRUE(a.frames.mediaReady);
    EXPECT_EQ(a.frames.width, 352);
    EXPECT_EQ(a.frames.height, 288);
    // The configuration already lies at the start of the video buffer, before any packet has come,
    // and prefix is its length in bytes.
    std::string config(reinterpret_cast<const char *>(a.frames.video.data.get()),
                       static_cast<std::size_t>(a.frames.video.prefix));
    // The description holds it as hex text, so two characters make one byte.
    ASSERT_EQ(config.size(), static_cast<std::size_t>(d.configTextLength / 2));
    EXPECT_EQ(a.feed(rtp_packet(1, 100, false, {0, 0, 1, 0xB6, 0x10, 0x01})), "-");
    // The second packet has no start code of its own; its byte is joined to the first packet's
    // data. The length of 7 is given because the text begins with zeros.
    EXPECT_EQ(a.feed(rtp_packet(2, 100, true, {0x02})), config + std::string("\0\0\1\xB6\x10\x01\x02", 7));
    EXPECT_EQ(a.last.isKeyFrame, 1);
    EXPECT_EQ(a.last.video.rate, 400000);
    // 0x50 marks a predicted picture, so the configuration is left out and the frame is just the
    // packet's five bytes.
    EXPECT_EQ(a.feed(rtp_packet(3, 200, true, {0, 0, 1, 0xB6, 0x50})), std::string("\0\0\1\xB6\x50", 5));
    EXPECT_EQ(a.last.isKeyFrame, 0);
}

} // namespace
