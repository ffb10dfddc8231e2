// The audio codec layer: G.711 and IMA ADPCM against known values and round trips, the
// AMR mode choice, and one second of tone through the AAC and AMR encoders decoded by
// ffmpeg.
#include "acodec.h"

#include "byte_order.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// The tone is 1000 Hz at 8000 samples a second, so one period is eight samples and 160 samples are
// 20 ms. With the default amplitude, sample 0 is 0 and sample 2, a quarter period on, is the peak
// of 8000.
std::vector<int16_t> tone(int count, double amplitude = 8000)
{
    std::vector<int16_t> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * 1000 * i / 8000.0));
    return samples;
}

// U-law has two codes for silence, 0xFF and 0x7F, while A-law has none: its smallest steps, 0xD5
// and 0x55, decode to 8 and -8.
TEST(G711, DecodesKnownCodes)
{
    struct Case {
        bool ulaw;
        uint8_t code;
        int16_t sample;
    } cases[] = {
        {true, 0xFF, 0},      {true, 0x00, -32124}, {true, 0x80, 32124}, {true, 0x7F, 0},
        {false, 0xD5, 8},     {false, 0x55, -8},    {false, 0xAA, 32256}, {false, 0x2A, -32256},
    };
    for (const Case &c : cases) {
        // Starting at 1 makes a decoder that writes nothing fail even in the cases that expect 0.
        int16_t out = 1;
        (c.ulaw ? g711_ulaw_decode : g711_alaw_decode)(1, &c.code, &out);
        EXPECT_EQ(out, c.sample) << (c.ulaw ? "u-law " : "A-law ") << int(c.code);
    }
}

TEST(G711, EncodeThenDecodeStaysWithinTheSegmentStep)
{
    // Steps of 97 give 676 inputs from -32768 to 32707, spread over both signs and all magnitudes.
    std::vector<int16_t> in;
    for (int v = -32768; v <= 32767; v += 97)
        in.push_back(static_cast<int16_t>(v));
    for (bool ulaw : {true, false}) {
        std::vector<int16_t> codes(in.size());
        (ulaw ? g711_ulaw_encode : g711_alaw_encode)(static_cast<int>(in.size()), in.data(), codes.data());
        std::vector<uint8_t> bytes;
        for (int16_t c : codes) {
            // The encoders store one code per int16_t but the decoders read packed bytes. The
            // check has to precede the cast, which would silently drop any high bits.
            ASSERT_EQ(c & ~0xFF, 0) << "a code sits in the low byte";
            bytes.push_back(static_cast<uint8_t>(c));
        }
        std::vector<int16_t> back(in.size());
        (ulaw ? g711_ulaw_decode : g711_alaw_decode)(static_cast<int>(bytes.size()), bytes.data(), back.data());
        for (std::size_t i = 0; i < in.size(); ++i) {
            int error = std::abs(in[i] - back[i]);
            // The quantisation step grows with the magnitude: 1/16 of it at most (plus the
            // small segments' fixed step).
            EXPECT_LE(error, std::abs(in[i]) / 16 + 64) << (ulaw ? "u-law " : "A-law ") << in[i] << " -> " << back[i];
        }
    }
}

// Both sides start from a zeroed state of their own. They must also end in the same state, because
// each later code is a difference from the running prediction; once the two part, the decoder
// drifts from the signal.
TEST(ImaAdpcm, RoundTripFollowsTheSignalAndAnOddCountLeavesHalfAByte)
{
    for (int count : {160, 161}) {
        std::vector<int16_t> in = tone(count);
        // Two samples share a byte, so 160 samples need 80 bytes and 161 need (161 + 1) / 2 = 81.
        // The 0xEE filling would show in the low nibble of the last byte if the encoder left it
        // untouched.
        std::vector<uint8_t> coded(static_cast<std::size_t>((count + 1) / 2), 0xEE);
        ImaAdpcmState enc{}, dec{};
        acodec_ima_adpcm_encode(in.data(), coded.data(), count, &enc);
        if (count % 2)
            EXPECT_EQ(coded.back() & 0x0F, 0) << "the last byte holds one code in its high nibble";
        std::vector<int16_t> out(static_cast<std::size_t>(count));
        acodec_ima_adpcm_decode(coded.data(), out.data(), count, &dec);
        double error = 0;
        for (int i = count / 2; i < count; ++i) // after the step size has adapted
            error = std::max(error, std::fabs(in[static_cast<std::size_t>(i)] - out[static_cast<std::size_t>(i)]));
        EXPECT_LT(error, 1200) << count;
        EXPECT_EQ(enc.predicted, dec.predicted);
        EXPECT_EQ(enc.index, dec.index);
    }
}

// Five bytes hold two samples and a leftover 0x77, which must leave the third output at its
// initial 0. The pair FF FE tells the orders apart with a sign: 0xFFFE is -2 read big-endian,
// 0xFEFF is -257 read little-endian.
TEST(Pcm16, ReadsBothByteOrders)
{
    const uint8_t bytes[] = {0x12, 0x34, 0xFF, 0xFE, 0x77};
    int16_t be[3] = {}, le[3] = {};
    pcm16_from_be(5, bytes, be);
    pcm16_from_le(5, bytes, le);
    EXPECT_EQ(be[0], 0x1234);
    EXPECT_EQ(be[1], -2);
    EXPECT_EQ(le[0], 0x3412);
    EXPECT_EQ(le[1], -257);
    EXPECT_EQ(be[2], 0) << "an odd byte is not a sample";
}

// 5525 lies exactly between 5150 and 5900, and the lower rate wins. A rate above the table takes
// the top mode, and the message is printed just when the rate used differs from the one asked for.
TEST(AmrMode, ExactNearestAndTies)
{
    struct Case {
        int bitrate;
        int mode;
        const char *printed;
    } cases[] = {{12200, 7, ""}, {6000, 2, "Using bitrate 5900\n"}, {5525, 1, "Using bitrate 5150\n"},
                 {4750, 0, ""},  {99999, 7, "Using bitrate 12200\n"}};
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(acodec_amr_mode_from_bitrate(c.bitrate), c.mode) << c.bitrate;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.bitrate;
    }
}

// Writes the encoder's output as a file ffmpeg reads: AAC in ADTS frames, AMR with its
// storage header. Returns ffmpeg's decode of it as 16-bit samples.
std::string decode_with_ffmpeg(const std::string &dir, const char *codec)
{
    AcodecObject *object = acodec_init(codec, std::string(codec) == "AAC" ? 16000 : 12200, 1, 8000);
    int block = acodec_get_blocksize(object);
    // The loop below encodes whole blocks and leaves out the remainder, so the two extra blocks
    // guarantee that more than a full second goes in.
    std::vector<int16_t> samples = tone(8000 + 2 * block);
    std::string file = dir + (std::string(codec) == "AAC" ? "/tone.aac" : "/tone.amr");
    std::string bytes = std::string(codec) == "AAC" ? "" : "#!AMR\n";
    for (std::size_t at = 0; at + static_cast<std::size_t>(block) <= samples.size(); at += static_cast<std::size_t>(block)) {
        uint8_t out[4096];
        // A call may yield no output for its block; skipping it avoids a header with no frame
        // behind it.
        int n = acodec_encode(object, samples.data() + at, out);
        if (n <= 0)
            continue;
        if (std::string(codec) == "AAC") {
            // The ADTS length counts its own 7 bytes and is split over three header bytes. For n =
            // 200 it is 207: 207 >> 11 adds 0 to h[3], 207 >> 3 gives 25 in h[4], and the low
            // three bits, 7, go to the top of h[5].
            int length = n + 7; // ADTS header: AAC LC, 8000 Hz (index 11), mono
            uint8_t h[7] = {0xFF, 0xF1, static_cast<uint8_t>((1 << 6) | (11 << 2)), static_cast<uint8_t>((1 << 6) | (length >> 11)),
                            static_cast<uint8_t>((length >> 3) & 0xFF), static_cast<uint8_t>(((length & 7) << 5) | 0x1F), 0xFC};
            bytes.append(reinterpret_cast<char *>(h), 7);
        }
        bytes.append(reinterpret_cast<char *>(out), static_cast<std::size_t>(n));
    }
    acodec_destory(object);
    write_file(file, bytes);
    std::string raw = dir + "/decoded.raw";
    // With -xerror a decoding error becomes a failing exit status, which the next line can check.
    std::string command = "ffmpeg -v error -xerror -y -i " + file + " -f s16le -ac 1 -ar 8000 " + raw + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(raw);
}

TEST(AcodecObject, AacAndAmrEncodeASecondOfToneThatFfmpegDecodes)
{
    TempDir dir;
    for (const char *codec : {"AAC", "amr"}) {
        std::string raw = decode_with_ffmpeg(dir.path(), codec);
        // A sample is two bytes, so this asks for 7000 of the 8000 samples and leaves room for
        // codec delay at the ends.
        EXPECT_GE(raw.size(), 2u * 7000) << codec << ": about a second of samples";
        double energy = 0;
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            auto s = static_cast<int16_t>(load_le16(reinterpret_cast<const uint8_t *>(raw.data() + i)));
            energy += double(s) * s;
        }
        // A sine of amplitude 8000 has an RMS of about 5657; the limit of 1000 allows for coding
        // loss but rejects silence.
        EXPECT_GT(std::sqrt(energy / (raw.size() / 2.0)), 1000) << codec << ": the tone is heard";
    }
}

TEST(AcodecObject, AdpcmDecodesABlockAndReportsItsBytes)
{
    AcodecObject *object = acodec_init("ADPCM", 0, 1, 8000);
    EXPECT_EQ(acodec_kind(object), kAcodecAdpcm);
    EXPECT_EQ(acodec_get_blocksize(object), 160);
    // After this call a block is 80 bytes. Each byte holds two codes, so decoding gives 160
    // samples, and the result of 320 counts bytes, not samples.
    acodec_set_blocksize(object, 80);
    std::vector<uint8_t> in(80, 0x77);
    std::vector<int16_t> out(160);
    EXPECT_EQ(acodec_decode(object, in.data(), out.data()), 320);
    acodec_destory(object);
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run, and
// it looks for the word in what the child wrote to stderr.
TEST(AcodecObjectDeathTest, MisuseEndsTheProcess)
{
    EXPECT_DEATH(acodec_init("MP3", 0, 1, 8000), "Assertion");
    EXPECT_DEATH(acodec_get_blocksize(nullptr), "Assertion");
}

} // namespace
