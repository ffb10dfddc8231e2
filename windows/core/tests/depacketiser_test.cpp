/*
 * Feeds hand-made payloads and stream configurations to the H.264, MPEG-4 and JPEG parsers and
 * checks what comes back, down to single header bytes. A parser writes the picture size through
 * the two references it is built with, so the tests read width and height from their own
 * variables. For a payload, ParsePayload runs first and returns how many leading bytes to leave
 * out; CheckKeyFrame then looks at what remains, as the last test shows by chaining the two.
 * Output goes to a CFrameBuffer, or to a recording sink where the calls themselves are compared.
 * The bit writer and the payload builders at hand supply input that no encoder would readily
 * produce.
 */
#include "base64.h"
#include "depacketiser_h264.h"
#include "depacketiser_mjpeg.h"
#include "depacketiser_mpeg4.h"
#include "frame_buffer.h"
#include "h264_sps.h"
#include "rtp_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes bits most significant first, with Exp-Golomb codes, for hand-made parameter sets.
class BitWriter {
public:
    // A new zero byte is opened whenever the count is a multiple of 8, so only one bits need
    // writing and the unused end of the last byte stays zero. The tenth bit, for example, has
    // count_ 9 and goes into the second byte as 0x80 >> 1 = 0x40.
    void put(int bit)
    {
        if (count_ % 8 == 0)
            bytes_.push_back(0);
        if (bit)
            bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
        ++count_;
    }
    // The code for a value is value + 1 in binary, behind as many zeros as there are bits after
    // its leading one. For 8 that is 9 = 1001, so length is 3 and the bits are 0001001; for 0 it
    // is a single 1.
    void ue(std::uint32_t value)
    {
        // The sum is made in 64 bits because the largest 32-bit value plus one would wrap to 0.
        const std::uint64_t code = std::uint64_t{value} + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        for (int i = 0; i < length; ++i)
            put(0);
        // Counting down to 0 inclusive writes length + 1 bits, the leading one among them.
        for (int i = length; i >= 0; --i)
            put(static_cast<int>((code >> i) & 1));
    }
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
    // Counts bits, not bytes; count_ % 8 is the position of the next bit within the last byte.
    int count_ = 0;
};

// Decodes a parameter set and puts a four-byte start code in front. The buffer is cut to the
// decoded size first, since the 512 bytes are only room to decode into and the zeros left at its
// end would otherwise be read as part of the set.
Bytes with_start_code(const std::string &base64)
{
    Bytes out(512);
    std::size_t size = Base64Decode(base64, out);
    out.resize(size);
    out.insert(out.begin(), {0, 0, 0, 1});
    return out;
}

// H.264 codes whole macroblocks of 16 rows, so 1080 rows are stored as 68 * 16 = 1088 and the
// parser has to take the cropped 8 off again. On input it can't use, it must return 0 and leave
// both sizes at the 0 they started with.
TEST(H264Parser, ParseConfigReadsThePictureSize)
{
    const struct {
        const char *name;
        // The whole configuration handed over, start code included; one case holds a PPS instead.
        Bytes sps;
        int result, width, height;
    } cases[] = {
        {"main 1280x720", with_start_code("Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA=="), 1, 1280, 720},
        {"high 1920x1080, coded as 1088 rows", with_start_code("Z2QAKKzZQHgCJ+XARAAAAwAEAAADAFA8YMZY"), 1, 1920, 1080},
        {"high 640x360, coded as 368 rows", with_start_code("Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY="), 1, 640, 360},
        {"cut short", Bytes{0, 0, 0, 1, 0x67, 0x4d, 0x40, 0x1f, 0xec}, 0, 0, 0},
        {"no SPS", Bytes{0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb, 0x20}, 0, 0, 0},
        {"all zero bits after the level", Bytes{0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
        {"too short", Bytes{0, 0, 0, 1, 0x67}, 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::int32_t width = 0, height = 0;
        CParserH264 parser(width, height);
        EXPECT_EQ(parser.ParseConfig(c.sps.data(), static_cast<int>(c.sps.size())), c.result) << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
    // An SPS after a PPS is found by its start code.
    Bytes later = concat({Bytes{0, 0, 0, 1, 0x68, 0xeb}, with_start_code("Z01AH+ygKALdgIgAAAMACAAAAwCgeMGMsA==")});
    std::int32_t width = 0, height = 0;
    CParserH264 parser(width, height);
    EXPECT_EQ(parser.ParseConfig(later.data(), static_cast<int>(later.size())), 1);
    EXPECT_EQ(width, 1280);
}

// Sequence parameter sets written by ffmpeg's libx264 (testsrc, one picture), without their
// start code: the size is the picture's, as ffprobe reports it, whatever the chroma format,
// profile or field coding.
TEST(H264Sps, PictureSizeIsTheCroppedOne)
{
    const struct {
        const char *name;
        const char *sps;
        int width, height;
    } cases[] = {
        {"high 640x360", "Z2QAHqzZQKAv+XARAAADAAEAAAMAMg8WLZY=", 640, 360},
        {"high 1280x720, no cropping", "Z2QAH6zZQFAFuwEQAAADABAAAAMDIPGDGWA=", 1280, 720},
        {"high 1920x1080", "Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY", 1920, 1080},
        {"high 176x144", "Z2QAC6zZQsTsBEAAAAMAQAAADIPFCmWA", 176, 144},
        {"baseline 640x360", "Z0LAHtkAoC/5cBEAAAMAAQAAAwAyDxYuSA==", 640, 360},
        {"high 4:2:2 640x360", "Z3oAHrzZQKAv+JwEQAAAAwBAAAAMg8WLZYA=", 640, 360},
        {"high 4:4:4 1280x720", "Z/QAH5GbKAoAt2AiAAADAAIAAAMAZB4wYyw=", 1280, 720},
        {"interlaced 1920x1080", "Z2QAKKzZQHgET94CIAAAAwAgAAAGQ+LFssA=", 1920, 1080},
    };
    for (const auto &c : cases) {
        // The decoded size is worked out before resize runs, so the buffer still has its 512 bytes
        // while it is written. The result is the bare unit starting at its header byte 0x67, which
        // is the form h264_sps_picture_size takes, unlike ParseConfig above.
        Bytes sps(512);
        sps.resize(Base64Decode(c.sps, sps));
        const auto size = h264_sps_picture_size(sps);
        // An assertion that ends the test, because the next lines read through the optional.
        ASSERT_TRUE(size.has_value()) << c.name;
        EXPECT_EQ(size->width, c.width) << c.name;
        EXPECT_EQ(size->height, c.height) << c.name;
    }
}

TEST(H264Sps, CroppingThatLeavesNoPictureIsRefused)
{
    // A baseline set of one 16x16 macroblock whose cropping window takes all 16 rows.
    BitWriter bits;
    bits.ue(0);  // seq_parameter_set_id
    bits.ue(0);  // log2_max_frame_num_minus4
    // Type 2 brings no further fields of its own, so the number of reference frames can follow
    // directly.
    bits.ue(2);  // pic_order_cnt_type
    bits.ue(1);  // max_num_ref_frames
    bits.put(0); // gaps_in_frame_num_value_allowed_flag
    bits.ue(0);  // pic_width_in_mbs_minus1
    bits.ue(0);  // pic_height_in_map_units_minus1
    bits.put(1); // frame_mbs_only_flag
    bits.put(1); // direct_8x8_inference_flag
    bits.put(1); // frame_cropping_flag
    bits.ue(0);
    bits.ue(0);
    bits.ue(0);
    bits.ue(8);  // bottom: 8 chroma rows, 16 luma rows
    bits.put(0); // vui_parameters_present_flag
    bits.put(1); // stop bit
    // Header byte, profile 66, constraint flags and level. Baseline has no chroma format fields,
    // so the written bits start at seq_parameter_set_id and the format is 4:2:0, where one
    // cropping step is two luma rows.
    Bytes sps = {0x67, 66, 0, 30};
    const Bytes tail = bits.bytes();
    sps.insert(sps.end(), tail.begin(), tail.end());
    EXPECT_FALSE(h264_sps_picture_size(sps).has_value());
    // Leaves one byte of the written bits, 1 1 011 010, which ends exactly after
    // max_num_ref_frames: the fields for width and height are gone.
    sps.resize(5);
    EXPECT_FALSE(h264_sps_picture_size(sps).has_value()) << "cut short";
}

// The return value is the number of payload bytes to leave out. For a FU-A start only the first
// byte goes, and the second is rewritten in place as the NAL header: (0x7C & 0xE0) | (0x85 & 0x1F)
// = 0x65. Later fragments lose both bytes, and a STAP-A loses its header and the first 16-bit
// size.
TEST(H264Parser, PayloadKindsDecideFrameStartEndAndDrop)
{
    const struct {
        const char *name;
        Bytes payload;
        int marker;
        int drop, new_frame, end;
        std::uint8_t second_byte;
    } cases[] = {
        {"FU-A start of an IDR", {0x7C, 0x85, 0xAA}, 0, 1, 1, 0, 0x65},
        {"FU-A middle with marker", {0x7C, 0x05, 0xAA}, 1, 2, 0, 0, 0x05},
        {"FU-A end without marker", {0x7C, 0x45, 0xAA}, 0, 2, 0, 1, 0x45},
        {"STAP-A", {0x78, 0x00, 0x0A, 0x67}, 1, 3, 1, 0, 0x00},
        {"single NAL", {0x41, 0x9A}, 0, 0, 1, 1, 0x9A},
    };
    for (const auto &c : cases) {
        CFrameBuffer frames;
        std::int32_t width = 0, height = 0;
        CParserH264 parser(width, height);
        // A copy, because the parser writes into the payload and the table is const.
        Bytes payload = c.payload;
        // The end flag goes in as the packet's marker bit and comes out as the parser's own
        // decision. The middle fragment turns 1 into 0, and the single NAL unit turns 0 into 1.
        int new_frame = 0, end = c.marker;
        EXPECT_EQ(parser.ParsePayload(&new_frame, &end, payload.data(), static_cast<int>(payload.size()), frames, 1),
                  c.drop)
            << c.name;
        EXPECT_EQ(new_frame, c.new_frame) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(payload[1], c.second_byte) << c.name;
    }
}

// The result is the number of bytes in front of the slice. In the SEI case these are 3 bytes of
// SEI and 4 of start code, so 7; the lone SPS has no slice, so all 4 of its bytes are skipped and
// the end flag is raised.
TEST(H264Parser, CheckKeyFrameFindsTheSliceOrSkipsTheUnit)
{
    CFrameBuffer frames;
    std::int32_t width = 0, height = 0;
    CParserH264 parser(width, height);
    const struct {
        const char *name;
        Bytes data;
        int result, key, end, collected;
    } cases[] = {
        {"IDR", {0x65, 0x88}, 0, 1, 0, 0},
        {"non-IDR writes its start code", {0x41, 0x9A}, 0, 0, 0, 4},
        {"SEI then IDR", {0x06, 0x05, 0xFF, 0, 0, 0, 1, 0x65, 0x88}, 7, 1, 0, 0},
        {"SPS alone", {0x67, 0x4D, 0x40, 0x1F}, 4, 0, 1, 0},
    };
    for (const auto &c : cases) {
        // The buffer is shared by the cases, so the 4 bytes of start code from the non-IDR case
        // would otherwise show up in the next one's length.
        frames.ResetCollected();
        // Neither 0 nor 1, so a parser that left the flag unwritten would fail the comparison
        // below.
        std::int32_t key = 7;
        int end = 0;
        EXPECT_EQ(parser.CheckKeyFrame(1, &end, &key, c.data.data(), static_cast<int>(c.data.size()), nullptr, 0,
                                       frames),
                  c.result)
            << c.name;
        EXPECT_EQ(key, c.key) << c.name;
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(frames.CollectedLength(), c.collected) << c.name;
    }
}

// Builds an RTP JPEG payload: the 8-byte main header, then optional restart or table headers, then
// two bytes of scan data. Width and height are in units of 8 pixels, so 640x360 is 80 and 45, and
// the fragment offset takes 24 bits, high byte first.
Bytes jpeg_payload(int type, int q, int width8, int height8, std::uint32_t offset = 0, const Bytes &extra = {})
{
    Bytes payload = {0,
                     static_cast<std::uint8_t>(offset >> 16),
                     static_cast<std::uint8_t>(offset >> 8),
                     static_cast<std::uint8_t>(offset),
                     static_cast<std::uint8_t>(type),
                     static_cast<std::uint8_t>(q),
                     static_cast<std::uint8_t>(width8),
                     static_cast<std::uint8_t>(height8)};
    payload.insert(payload.end(), extra.begin(), extra.end());
    payload.insert(payload.end(), {0x12, 0x34});
    return payload;
}

TEST(JpegParser, SizesHeadersAndTables)
{
    // A quantisation table header whose last two bytes give the length, 128, followed by that many
    // non-zero table bytes.
    Bytes inband_tables = {0, 0, 0, 128};
    for (int i = 0; i < 128; ++i)
        inband_tables.push_back(static_cast<std::uint8_t>(i + 1));
    // A rebuilt header is 495 bytes plus 128 of tables, with 6 more for a restart interval
    // segment. 2592 / 8 = 324 does not fit the width byte and arrives as 324 - 256 = 68, yet 2592
    // must come back. Type 65 is type 1 with a restart header, which adds 4 to the 8 bytes
    // dropped. A table length of 0x4000 runs past the packet, so nothing is dropped or built.
    const struct {
        const char *name;
        Bytes payload;
        int drop, width, height, header;
    } cases[] = {
        {"640x360", jpeg_payload(1, 50, 80, 45), 8, 640, 360, 495 + 128},
        {"2592x1920", jpeg_payload(1, 50, 68, 240), 8, 2592, 1920, 623},
        {"0 stands for 2048", jpeg_payload(0, 50, 0, 0), 8, 2048, 2048, 623},
        {"restart header", jpeg_payload(65, 50, 80, 45, 0, {0, 16, 0xFF, 0xFF}), 12, 640, 360, 623 + 6},
        {"in-band tables", jpeg_payload(1, 255, 80, 45, 0, inband_tables), 8 + 4 + 128, 640, 360, 623},
        {"in-band table header with length 0", jpeg_payload(1, 255, 80, 45, 0, {0, 0, 0, 0}), 8, 640, 360, 623},
        {"in-band tables past the packet", jpeg_payload(1, 255, 80, 45, 0, {0, 0, 0x40, 0}), 0, 640, 360, 0},
        {"later fragment", jpeg_payload(1, 50, 80, 45, 1000), 8, 640, 360, 0},
        {"restart header cut short", Bytes{0, 0, 0, 0, 65, 50, 80, 45, 0, 16}, 0, 640, 360, 0},
    };
    for (const auto &c : cases) {
        CFrameBuffer frames;
        std::int32_t width = 0, height = 0;
        CParserMJPEG parser(width, height);
        Bytes payload = c.payload;
        // Goes in as 1, so the check below also shows that the parser clears it when it builds no
        // header, as for a later fragment.
        int new_frame = 1, end = 0;
        EXPECT_EQ(parser.ParsePayload(&new_frame, &end, payload.data(), static_cast<int>(payload.size()), frames, 1),
                  c.drop)
            << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
        EXPECT_EQ(new_frame, c.header > 0 ? 1 : 0) << c.name;
        EXPECT_EQ(frames.CollectedLength(), c.header) << c.name;
    }
}

TEST(JpegParser, HeaderSegments)
{
    // Two tables of 64 entries, luma first and chroma from index 64.
    std::uint8_t tables[128];
    // Q 50 gives a scale of 200 - 2 * 50 = 100 percent, so the base tables come out unchanged.
    JpegTablesFromQ(50, tables);
    EXPECT_EQ(tables[0], 16);
    EXPECT_EQ(tables[63], 99);
    EXPECT_EQ(tables[64], 17);
    JpegTablesFromQ(99, tables);
    // The division gives 82 / 100 = 0, which is raised to 1 because a quantiser step of 0 is not
    // allowed.
    EXPECT_EQ(tables[0], 1) << "scale 2: (16 * 2 + 50) / 100";
    EXPECT_EQ(tables[63], 2);
    JpegTablesFromQ(1, tables);
    // Q 1 scales by 5000 percent, and 16 would become 800, more than a table byte can hold.
    EXPECT_EQ(tables[0], 255) << "clamped";

    JpegTablesFromQ(50, tables);
    Bytes odd = JpegHeader(1, 640, 360, 0, tables);
    Bytes even = JpegHeader(0, 640, 360, 16, std::span<const std::uint8_t>(tables, 64));
    ASSERT_EQ(odd.size(), 623u);
    // Each table segment costs 5 bytes besides its entries, for marker, length and table number.
    // One segment fewer, 64 entries and the 6-byte restart segment make 560.
    ASSERT_EQ(even.size(), 495u - 5 + 64 + 6) << "one table segment and a DRI";
    // Gives the index of the first match, or the header's size when there is none, which the
    // assertions below rely on. It compares raw bytes and knows nothing of segment lengths.
    auto find = [](const Bytes &header, std::uint8_t marker) {
        for (std::size_t i = 0; i + 1 < header.size(); ++i)
            if (header[i] == 0xFF && header[i + 1] == marker)
                return i;
        return header.size();
    };
    // Offsets within the frame segment: height at 5, width at 7, and three components of three
    // bytes each from 10. That puts the first component's sampling at 11 and the second's table
    // number at 15, and makes the segment 19 bytes long.
    std::size_t sof = find(odd, 0xC0);
    ASSERT_LT(sof + 19, odd.size());
    EXPECT_EQ(odd[sof + 5], 360 >> 8);
    EXPECT_EQ(odd[sof + 6], 360 & 0xFF);
    EXPECT_EQ(odd[sof + 11], 0x22) << "type 1 samples 2x2";
    EXPECT_EQ(odd[sof + 15], 1) << "chroma uses the second table";
    std::size_t even_sof = find(even, 0xC0);
    EXPECT_EQ(even[even_sof + 11], 0x21) << "type 0 samples 2x1";
    EXPECT_EQ(even[even_sof + 15], 0) << "one table for all";
    std::size_t dri = find(even, 0xDD);
    ASSERT_LT(dri, even.size());
    EXPECT_EQ(even[dri + 5], 16);
    EXPECT_EQ(odd[0], 0xFF);
    EXPECT_EQ(odd[1], 0xD8);
    EXPECT_EQ(odd.back(), 0x00);
    // The start-of-scan segment for three components is 14 bytes and must come last, since the
    // scan data is appended directly behind the header.
    EXPECT_EQ(odd[odd.size() - 14], 0xFF);
    EXPECT_EQ(odd[odd.size() - 13], 0xDA);
}

// ffmpeg's MPEG-4 configuration of a 352x288 stream.
const std::string kMpeg4Config =
    "000001B001000001B58913000001000000012000C48D8800550B04241443000001B24C61766335392E33372E313030";

// ParseConfig takes the configuration as hex text, two characters for a byte, hence the casts from
// char. The 258-character case is the valid text padded with zeros, so its length alone can be the
// reason for refusal.
TEST(Mpeg4Parser, ParseConfigReadsTheVolHeader)
{
    const struct {
        const char *name;
        std::string text;
        int result, width, height;
    } cases[] = {
        {"352x288", kMpeg4Config, 1, 352, 288},
        {"258 characters", kMpeg4Config + std::string(258 - kMpeg4Config.size(), '0'), 0, 0, 0},
        {"no VOL", "000001B001000001B5", 0, 0, 0},
        {"VOL cut short", "0000012000C48D88", 0, 0, 0},
    };
    for (const auto &c : cases) {
        std::int32_t width = 0, height = 0;
        CParserMPEG4 parser(width, height);
        EXPECT_EQ(parser.ParseConfig(reinterpret_cast<const std::uint8_t *>(c.text.data()),
                                     static_cast<int>(c.text.size())),
                  c.result)
            << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
    // The same text in lower case must parse too, as an SDP may write hex digits either way.
    std::string lower = kMpeg4Config;
    for (char &ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::int32_t width = 0, height = 0;
    CParserMPEG4 parser(width, height);
    EXPECT_EQ(parser.ParseConfig(reinterpret_cast<const std::uint8_t *>(lower.data()), static_cast<int>(lower.size())),
              1);
    EXPECT_EQ(width, 352);
}

// The top two bits of the byte after 0xB6 give the picture's coding type: 0x10 starts with 00, an
// intra picture, and 0x50 with 01, a predicted one. The result is 0 throughout, so a configuration
// in front of the picture stays in the data.
TEST(Mpeg4Parser, KeyFramesAreIntraVops)
{
    CFrameBuffer frames;
    std::int32_t width = 0, height = 0;
    CParserMPEG4 parser(width, height);
    const struct {
        const char *name;
        Bytes data;
        int key;
    } cases[] = {
        {"I-VOP", {0, 0, 1, 0xB6, 0x10}, 1},
        {"P-VOP", {0, 0, 1, 0xB6, 0x50}, 0},
        {"config then I-VOP", {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x00}, 1},
        {"a third zero hides the code", {0, 0, 0, 1, 0xB6, 0x10}, 0},
    };
    for (const auto &c : cases) {
        std::int32_t key = 7;
        int end = 0;
        EXPECT_EQ(parser.CheckKeyFrame(1, &end, &key, c.data.data(), static_cast<int>(c.data.size()), nullptr, 0,
                                       frames),
                  0);
        EXPECT_EQ(key, c.key) << c.name;
    }
}

// What a depacketiser asks of its owner, as a list of calls.
class RecordingSink final : public FrameSink {
public:
    // Not recorded, since asking for the length changes nothing and the expected lists hold only
    // calls that act.
    int CollectedLength() const override { return collected; }
    void ResetCollected() override
    {
        calls += "reset ";
        collected = 0;
    }
    // Notes the size and not the bytes, and updates the length so that it can be handed on to
    // CheckKeyFrame.
    void SetCollected(const std::uint8_t *, std::size_t size) override
    {
        calls += "set" + std::to_string(size) + " ";
        collected = static_cast<int>(size);
    }
    void MarkMediaReady() override { calls += "ready "; }
    void ForceDecode() override { calls += "force "; }
    // The low five bits of the first byte are the NAL unit type, 7 for an SPS and 8 for a PPS. The
    // size counts the header byte, so 67 4D 40 1F is noted as "inband7:4 ".
    void ParameterSetInBand(const std::uint8_t *nal, std::size_t size) override
    {
        calls += "inband" + std::to_string(nal[0] & 0x1F) + ":" + std::to_string(size) + " ";
    }

    std::string calls;
    int collected = 0;
};

TEST(Depacketisers, ReachTheirOwnerThroughTheFrameSink)
{
    std::int32_t width = 0, height = 0;
    CParserH264 h264(width, height);
    CParserMPEG4 mpeg4(width, height);
    CParserMJPEG mjpeg(width, height);
    // In the STAP-A cases each unit follows its 16-bit size. The SEI between the two sets is
    // stepped over by its size, and a second unit that claims 9 bytes with 1 left ends the walk
    // without undoing the first.
    const struct {
        const char *name;
        CIParser &parser;
        Bytes payload;
        const char *calls;
    } cases[] = {
        {"H.264 non-IDR slice: a new frame with its start code", h264, {0x41, 0x9A}, "reset set4 "},
        {"H.264 FU-A middle: nothing", h264, {0x7C, 0x05, 0xAA}, ""},
        {"H.264 SPS alone: kept by the owner", h264, {0x67, 0x4D, 0x40, 0x1F}, "reset inband7:4 "},
        {"H.264 PPS alone: kept by the owner", h264, {0x68, 0xEB}, "reset inband8:2 "},
        {"H.264 STAP-A of SPS, SEI, PPS: the sets", h264, {0x78, 0, 2, 0x67, 0x4D, 0, 1, 0x06, 0, 2, 0x68, 0xEB},
         "reset inband7:2 inband8:2 "},
        {"H.264 STAP-A whose second unit runs past it: the first", h264, {0x78, 0, 1, 0x67, 0, 9, 0x68},
         "reset inband7:1 "},
        {"H.264 SEI alone: nothing kept", h264, {0x06, 0x05, 0x01}, "reset "},
        {"MPEG-4 new time stamp: a new frame, decoded even without its start", mpeg4, {0, 0, 1, 0xB6, 0x10},
         "reset force "},
        {"JPEG first fragment: the size known, the header rebuilt", mjpeg, jpeg_payload(1, 50, 40, 30), "ready set623 "},
    };
    for (const auto &c : cases) {
        RecordingSink sink;
        Bytes payload = c.payload;
        // Each payload is presented as the start of a new time stamp. The FU-A middle fragment
        // must clear that flag again, or CheckKeyFrame would call for a reset.
        int new_frame = 1, end = 0;
        std::int32_t key = 0;
        int drop = c.parser.ParsePayload(&new_frame, &end, payload.data(), static_cast<int>(payload.size()), sink, 1);
        // Must come after ParsePayload, which supplies the offset and the new-frame flag and may
        // have rewritten the header byte found at that offset.
        c.parser.CheckKeyFrame(new_frame, &end, &key, payload.data() + drop, static_cast<int>(payload.size()) - drop,
                               nullptr, sink.collected, sink);
        EXPECT_EQ(sink.calls, c.calls) << c.name;
    }
}

} // namespace
