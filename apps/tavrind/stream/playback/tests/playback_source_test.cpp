// The playback sources' parts: the buffered reader, the AVI demuxer on hand-made files,
// the parameter sets and configuration texts, the fast and slow play steps, the path
// checks, and both sources on recordings that ffmpeg makes.
#include "stream_abuf.h"
#include "stream_demux.h"
#include "stream_demux_avi.h"
#include "stream_playback_file.h"
#include "stream_source_avi.h"
#include "stream_source_mp4.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// The low byte comes first, so le32(40) gives the bytes 28 00 00 00. The braces build the string
// from a list of characters, which keeps zero bytes that a C string would end at.
std::string le32(uint32_t v)
{
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
std::string le16(uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// Builds one RIFF chunk: four tag letters, the data size, then the data. The size field leaves out
// both the 8-byte head and the pad byte: chunk("00dc", "a") says size 1 but takes 10 bytes.
std::string chunk(const std::string &tag, const std::string &data, bool pad = true)
{
    std::string out = tag + le32(static_cast<uint32_t>(data.size())) + data;
    if (pad && data.size() % 2)
        out += '\0';
    return out;
}
// The list type counts as data, so the stored size is 4 more than the length of the nested chunks.
std::string list(const std::string &type, const std::string &data) { return chunk("LIST", type + data); }

std::string avih(uint32_t period, uint32_t streams)
{
    // The reader finds fields by position: the frame period lies at offset 0 and the stream count
    // at offset 24. The zero runs hold the places between and after them.
    return chunk("avih", le32(period) + le32(0) + std::string(16, '\0') + le32(streams) + std::string(32, '\0'));
}
std::string strh(const std::string &type, const std::string &handler, uint32_t scale, uint32_t rate)
{
    // Scale lands at offset 20 and rate at offset 24 of the 56 bytes. Rate divided by scale is the
    // number of frames or audio blocks in a second, so 1 and 25 mean 25 fps.
    return chunk("strh", type + handler + std::string(12, '\0') + le32(scale) + le32(rate) + std::string(28, '\0'));
}
std::string video_strf(const std::string &fourcc, uint32_t w, uint32_t h)
{
    // The leading 40 is the length of this format block itself, and the fields add up to it: 4 + 4
    // + 4 + 2 + 2 + 4 + 20.
    return chunk("strf", le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + fourcc + std::string(20, '\0'));
}
std::string audio_strf(uint32_t tag, uint32_t bits)
{
    // Channels, sample rate, byte rate and block alignment stay fixed at 1, 8000, 16000 and 2,
    // whatever bit depth a test asks for. The time tests rely on the 16000 bytes a second.
    return chunk("strf", le16(tag) + le16(1) + le32(8000) + le32(16000) + le16(2) + le16(bits));
}

// The defaults describe a file whose header the demuxer accepts: 25 fps H.264 video and 16-bit
// audio. A test changes just the fields it is about, so a refusal can be put down to that change.
struct AviSpec {
    std::string form = "AVI ";
    std::string riff = "RIFF";
    uint32_t period = 0;
    uint32_t streams = 2;
    uint32_t videoScale = 1, videoRate = 25;
    std::string videoType = "vids";
    std::string fourcc = "H264";
    uint32_t width = 640, height = 480;
    uint32_t audioTag = 1, audioBits = 16;
    uint32_t audioScale = 1, audioRate = 8000;
    std::string movi; // the movi list's data
    bool openMovi = false; // the movi list's size is 0 (an open end)
};

std::string avi_file(const AviSpec &s)
{
    // The stream count goes into avih as given, but at most two stream lists are written. A count
    // of 3 therefore makes a header that promises more than the file describes.
    std::string headers = avih(s.period, s.streams) + list("strl", strh(s.videoType, s.fourcc, s.videoScale, s.videoRate) +
                                                                       video_strf(s.fourcc, s.width, s.height));
    if (s.streams > 1)
        headers += list("strl", strh("auds", std::string(4, '\0'), s.audioScale, s.audioRate) +
                                    audio_strf(s.audioTag, s.audioBits));
    // With openMovi the list head says 0 while the chunks still follow it, so the reader can't
    // take the end of the list from the size.
    std::string movi = s.openMovi ? "LIST" + le32(0) + "movi" + s.movi : list("movi", s.movi);
    // Seven bytes of JUNK force a pad byte in front of the movi list. A parser that ignores
    // padding would look for the list one byte too early.
    std::string body = list("hdrl", headers) + chunk("JUNK", std::string(7, 'j')) + movi;
    // The RIFF size counts the four letters of the form as well as the body, hence the 4.
    return s.riff + le32(static_cast<uint32_t>(body.size() + 4)) + s.form + body;
}

// A demuxer over one file.
struct OpenAvi {
    // The context keeps pointers to the reader and avi members of this same object, so an OpenAvi
    // has to stay where it was built; a copy would still point into the first one.
    explicit OpenAvi(const std::string &bytes)
    {
        write_file(dir.path() + "/a.avi", bytes);
        fd = open((dir.path() + "/a.avi").c_str(), O_RDONLY);
        abuf_fdopen(&reader, fd, 0);
        context.pb = &reader;
        context.priv = &avi;
    }
    // The demuxer is closed before the reader it reads through, and the descriptor goes last. The
    // destructor also runs after a refused header, so avi_read_close has to cope with a context
    // that never opened fully.
    ~OpenAvi()
    {
        avi_read_close(&context);
        abuf_close(&reader);
        close(fd);
    }
    int header() { return avi_read_header(&context); }
    int packet(DemuxPacket *p)
    {
        *p = DemuxPacket{};
        // Packets share this one buffer, so a packet's bytes last until the next call. Its 1024
        // bytes are also the limit that the test with a 2000-byte chunk goes past.
        p->data = buffer;
        p->capacity = sizeof buffer;
        return avi_read_packet(&context, p);
    }
    // Declared first and so destroyed last: the directory outlives the open descriptor on the file
    // in it.
    TempDir dir;
    int fd = -1;
    AbufContext reader{};
    AviContext avi{};
    DemuxContext context{};
    uint8_t buffer[1024] = {};
};

// An SPS, a PPS, an SEI and a slice, 32 bytes together. The SEI has a three-byte start code and
// the others four-byte ones, so a search has to know both. The explicit lengths are needed because
// the literals contain zero bytes.
const std::string kH264Frame = std::string("\0\0\0\1\x67\x42\xc0\x1e\xab\xcd", 10) + std::string("\0\0\0\1\x68\xce\x3c\x80", 8) +
                               std::string("\0\0\1\x06\x05\x01\x02", 7) + std::string("\0\0\0\1\x65\x88\x84", 7);

} // namespace

TEST(Abuf, RefillsAcrossTheBufferAndSeeksInsideAndOutside)
{
    TempDir dir;
    std::string bytes;
    // The period of 251 shares no factor with a power of two, so a read that lands a whole block
    // off shows up: 4096 bytes too far changes the value by 80.
    for (int i = 0; i < 10000; ++i)
        bytes += static_cast<char>(i % 251);
    write_file(dir.path() + "/f", bytes);
    int fd = open((dir.path() + "/f").c_str(), O_RDONLY);
    AbufContext c{};
    ASSERT_EQ(abuf_fdopen(&c, fd, 0), 0);
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(abuf_get_byte(&c), i % 251) << "byte " << i;
    EXPECT_EQ(abuf_tell(&c), 5000);
    EXPECT_EQ(abuf_seek(&c, 4200, SEEK_SET), 4200); // inside the buffered block
    EXPECT_EQ(abuf_get_byte(&c), 4200 % 251);
    EXPECT_EQ(abuf_seek(&c, 100, SEEK_SET), 100); // before it: read again from the file
    EXPECT_EQ(abuf_get_le16(&c), static_cast<uint32_t>(100 % 251 | (101 % 251) << 8));
    // Two bytes were read at 100, which leaves the position at 102; skipping 8898 from there lands
    // on 9000.
    EXPECT_EQ(abuf_skip(&c, 9000 - 102), 9000);
    uint8_t block[2000];
    EXPECT_EQ(abuf_get_buffer(&c, block, sizeof block), 1000); // short only at the end
    EXPECT_EQ(block[0], 9000 % 251);
    // At the end the reader hands out 0, which a real zero byte would give too. A caller has to
    // ask abuf_eof to tell them apart.
    EXPECT_EQ(abuf_get_byte(&c), 0);
    EXPECT_TRUE(abuf_eof(&c));
    // Positions relative to the end are refused with a negative result, so a caller must work out
    // an absolute offset itself.
    EXPECT_EQ(abuf_seek(&c, 0, SEEK_END), -22);
    // A successful seek clears the end mark, so reading can go on after the end was reached.
    EXPECT_EQ(abuf_seek(&c, 0, SEEK_SET), 0);
    EXPECT_FALSE(abuf_eof(&c));
    uint8_t big[9000];
    EXPECT_EQ(abuf_get_buffer(&c, big, sizeof big), 9000); // a large block straight from the file
    EXPECT_EQ(big[8999], 8999 % 251);
    abuf_close(&c);
    EXPECT_EQ(c.buffer, nullptr);
    // The descriptor came from the test, and the test closes it itself once the reader has let go
    // of its buffer.
    close(fd);
}

TEST(AviDemuxer, HeadersThatFail)
{
    // A lambda called on the spot builds each spec, which lets a row change one field and keep the
    // other defaults.
    struct Case {
        const char *name;
        AviSpec spec;
    } cases[] = {
        {"RIFX", [] { AviSpec s; s.riff = "RIFX"; return s; }()},
        {"WAVE form", [] { AviSpec s; s.form = "WAVE"; return s; }()},
        {"three streams", [] { AviSpec s; s.streams = 3; return s; }()},
        {"DV type-1 stream", [] { AviSpec s; s.videoType = "iavs"; return s; }()},
        {"text stream", [] { AviSpec s; s.videoType = "txts"; return s; }()},
    };
    for (const Case &c : cases) {
        OpenAvi avi(avi_file(c.spec));
        EXPECT_EQ(avi.header(), -1) << c.name;
        // A refused header must leave no streams behind, or a caller could go on with a half-read
        // file.
        EXPECT_EQ(avi.context.streamCount, 0) << c.name;
    }
    // The movi list would start at byte 332. Cutting at 200 ends the file inside the video
    // stream's strf, whose data begins at 176, so the reader runs out of input in the middle of
    // the headers.
    OpenAvi no_movi(avi_file(AviSpec{}).substr(0, 200));
    EXPECT_EQ(no_movi.header(), -1) << "no movi list";
}

TEST(AviDemuxer, FrameRateFallbacksAndTagMapping)
{
    // Scale over rate is the length of a frame in seconds. A scale of 0 falls back to the header's
    // period in microseconds, 40000/1000000, and without a period the result is 1/25; both are 40
    // ms.
    struct Case {
        const char *name;
        uint32_t period, scale, rate;
        int wantScale, wantRate;
    } rates[] = {
        {"scale 0 with a period of 40000", 40000, 0, 25, 40000, 1000000},
        {"rate 0 without a period", 0, 1, 0, 1, 25},
        {"as stored", 0, 1001, 30000, 1001, 30000},
    };
    for (const auto &c : rates) {
        AviSpec s;
        s.period = c.period;
        s.videoScale = c.scale;
        s.videoRate = c.rate;
        OpenAvi avi(avi_file(s));
        ASSERT_EQ(avi.header(), 0) << c.name;
        EXPECT_EQ(avi.context.streams[0]->scale, c.wantScale) << c.name;
        EXPECT_EQ(avi.context.streams[0]->rate, c.wantRate) << c.name;
    }
    // Lowercase xvid and h264 are recognised as well, and a tag that isn't in the table gives 0
    // instead of an error.
    struct {
        const char *tag;
        int codec;
    } video[] = {{"xvid", 13}, {"h264", 33}, {"DIV4", 17}, {"MJPG", 10}, {"abcd", 0}};
    for (const auto &v : video) {
        uint32_t tag;
        // Copies the four letters in file order into the integer, the form in which a tag read
        // from the file reaches the mapping.
        std::memcpy(&tag, v.tag, 4);
        EXPECT_EQ(avi_video_codec(tag), v.codec) << v.tag;
    }
    // For format tag 1 the bit depth picks the codec: 8 bits give 54 and 16 bits give 49. The tag
    // alone isn't enough.
    EXPECT_EQ(avi_audio_codec(1, 8), 54);
    EXPECT_EQ(avi_audio_codec(1, 16), 49);
    EXPECT_EQ(avi_audio_codec(7, 8), 55);
    EXPECT_EQ(avi_audio_codec(0x99, 16), 0);

    // Sends the 8-bit case through a whole header too, to show that the depth from strf reaches
    // the mapping.
    AviSpec s;
    s.audioBits = 8;
    OpenAvi avi(avi_file(s));
    ASSERT_EQ(avi.header(), 0);
    EXPECT_EQ(avi.context.streams[0]->codec->codecId, 33);
    EXPECT_EQ(avi.context.streams[0]->width, 640);
    EXPECT_EQ(avi.context.streams[1]->codec->type, 1);
    EXPECT_EQ(avi.context.streams[1]->codec->codecId, 54);
}

TEST(AviDemuxer, PacketsPadsTimesAndChunksThatDoNotFit)
{
    AviSpec s;
    // An odd length, so the chunk in the file is followed by a pad byte.
    std::string audio(161, 'a');
    s.movi = chunk("00dc", "frame0") + chunk("01wb", audio) + chunk("ix00", "index") + "xx" + chunk("00dc", "frame1") +
             chunk("00dc", std::string(2000, 'L')) + chunk("00dc", "frame3") +
             "00dc" + le32(5000); // reaches past the movi list: not a chunk
    OpenAvi avi(avi_file(s));
    ASSERT_EQ(avi.header(), 0);
    DemuxPacket p;
    ASSERT_EQ(avi.packet(&p), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), 6), "frame0");
    EXPECT_EQ(p.pts, 0);
    EXPECT_EQ(p.flags & kDemuxPacketKey, kDemuxPacketKey);
    ASSERT_EQ(avi.packet(&p), 162) << "odd chunk: the pad byte counts";
    EXPECT_EQ(p.streamIndex, 1);
    EXPECT_EQ(p.data[161], 0);
    ASSERT_EQ(avi.packet(&p), 6) << "index chunk and filler passed over";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), 6), "frame1");
    // Frame times come from the count of video chunks: frame1 is the second, so 1 x 40000. The
    // audio and index chunks in between don't move it.
    EXPECT_EQ(p.pts, 40000);
    ASSERT_EQ(avi.packet(&p), 6) << "a chunk larger than the buffer is skipped";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), 6), "frame3");
    // The skipped 2000-byte chunk used up 80000. Leaving it out of the count would shift later
    // pictures 40 ms early against the sound.
    EXPECT_EQ(p.pts, 120000) << "the skipped frame still counts";
    // The last head claims 5000 bytes that the list doesn't have, so the demuxer reports the end
    // rather than a cut packet.
    EXPECT_EQ(avi.packet(&p), -1);
}

TEST(AviDemuxer, ThirdPacketOfA25FpsStreamHasPts80000AndAudioWithoutBlockAlignHasNone)
{
    AviSpec s;
    s.streams = 1;
    s.movi = chunk("00dc", "a") + chunk("00dc", "b") + chunk("00dc", "c");
    OpenAvi avi(avi_file(s));
    ASSERT_EQ(avi.header(), 0);
    DemuxPacket p;
    avi.packet(&p);
    avi.packet(&p);
    // The chunk holds one letter, and the pad byte makes it 2. Two frames came before it, so its
    // time is 2 x 40000.
    ASSERT_EQ(avi.packet(&p), 2);
    EXPECT_EQ(p.pts, 80000);
}

// Rows sit on both sides of the limits: 8192 wide passes as H.264 and 8193 fails, while XVID fails
// at 8192 because 13 bits end at 8191. The negative period is paired with a scale of 0, since the
// period counts only as a fallback.
TEST(AviDemuxer, StreamsWhosePictureOrTimingNoCodecHasAreRefused)
{
    struct Case {
        const char *name;
        AviSpec spec;
        int header;
    } cases[] = {
        {"1920x1080 at 30000/1001", [] { AviSpec s; s.width = 1920; s.height = 1080; s.videoScale = 1001; s.videoRate = 30000; return s; }(), 0},
        {"the largest H.264 picture", [] { AviSpec s; s.width = 8192; s.height = 4320; return s; }(), 0},
        {"100000x100000", [] { AviSpec s; s.width = 100000; s.height = 100000; return s; }(), -1},
        {"H.264 wider than any level", [] { AviSpec s; s.width = 8193; return s; }(), -1},
        {"MPEG-4 wider than its 13 bits", [] { AviSpec s; s.fourcc = "XVID"; s.width = 8192; return s; }(), -1},
        {"negative height", [] { AviSpec s; s.height = static_cast<uint32_t>(-480); return s; }(), -1},
        {"a frame every 68 years", [] { AviSpec s; s.videoScale = 0x7fffffff; s.videoRate = 1; return s; }(), -1},
        {"two billion frames a second", [] { AviSpec s; s.videoScale = 1; s.videoRate = 0x7fffffff; return s; }(), -1},
        {"negative frame period", [] { AviSpec s; s.videoScale = 0; s.period = 0x80000000u; return s; }(), -1},
        {"audio scale 0x7fffffff", [] { AviSpec s; s.audioScale = 0x7fffffff; return s; }(), -1},
        {"audio of 2^31 blocks a second", [] { AviSpec s; s.audioRate = 0x7fffffff; return s; }(), -1},
        {"audio without a scale has no times", [] { AviSpec s; s.audioScale = 0; return s; }(), 0},
    };
    for (const Case &c : cases) {
        OpenAvi avi(avi_file(c.spec));
        EXPECT_EQ(avi.header(), c.header) << c.name;
    }
}

TEST(AviDemuxer, TimesLateInALongStreamAreExact)
{
    AviSpec s;
    s.videoScale = 1000000;
    s.videoRate = 25000000; // 25 fps in large units
    s.movi = chunk("00dc", "v") + chunk("01wb", "aa");
    OpenAvi avi(avi_file(s));
    ASSERT_EQ(avi.header(), 0);
    // The counters are set after the header because the streams exist only from then on.
    // Multiplying 10^12 frames by the scale and by a million gives 10^24, far past 64 bits, so the
    // time has to be worked out without that full product.
    avi.context.streams[0]->avi->counter = 1000000000000LL; // a trillion frames in
    // The audio counter counts bytes: 10^15 bytes at 16000 a second are 6.25 x 10^10 seconds, or
    // 62500000000000000 microseconds.
    avi.context.streams[1]->avi->counter = 1000000000000000LL; // a petabyte of 16 kB/s audio in
    DemuxPacket p;
    ASSERT_GT(avi.packet(&p), 0);
    EXPECT_EQ(p.pts, 40000000000000000LL);
    ASSERT_GT(avi.packet(&p), 0);
    EXPECT_EQ(p.pts, 62500000000000000LL);
}

TEST(AviDemuxer, AScanLimitEndsAReadInFillerWithoutLosingTheChunkAfterIt)
{
    AviSpec s;
    s.streams = 1;
    // Filler of every length around the limit, so that a chunk head straddles it.
    for (int filler = 0; filler < 40; ++filler) {
        s.movi = std::string(static_cast<std::size_t>(filler), 'f') + chunk("00dc", "abc");
        OpenAvi avi(avi_file(s));
        ASSERT_EQ(avi.header(), 0);
        // Lowers the limit so that a few bytes of filler reach it. With 9 to 15 bytes of filler
        // the 8-byte chunk head lies across byte 16.
        avi.avi.scanLimit = 16;
        DemuxPacket p;
        int result = kDemuxAgain, reads = 0;
        // The bound of 100 makes a demuxer that stops moving forward fail the test instead of
        // hanging it.
        while (result == kDemuxAgain && ++reads < 100)
            result = avi.packet(&p);
        ASSERT_EQ(result, 4) << filler << " bytes of filler";
        EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data), 3), "abc") << filler << " bytes of filler";
        EXPECT_EQ(avi.packet(&p), -1);
    }
}

TEST(AviSource, ConfigurationTextAndParameterSets)
{
    char text[80];
    // The result is the text length without the terminator: 30 configuration bytes as two hex
    // digits each. A null buffer gives 0.
    EXPECT_EQ(Mpeg4_Config_Text(text, 640, 480, 25), 60);
    EXPECT_STREQ(text, "000001b001000001b58913000001000000012000c48d8800cd14043c1463");
    EXPECT_EQ(Mpeg4_Config_Text(nullptr, 640, 480, 25), 0);

    AviParameterSets sets{};
    const auto *data = reinterpret_cast<const uint8_t *>(kH264Frame.data());
    ASSERT_EQ(Avi_Get_Sps(&sets, data, static_cast<int>(kH264Frame.size())), 0);
    ASSERT_EQ(Avi_Get_Pps(&sets, data, static_cast<int>(kH264Frame.size())), 0);
    // The stored set starts at its NAL header byte, without the start code, and ends where the
    // next start code begins.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sets.sps), sets.spsLength), std::string("\x67\x42\xc0\x1e\xab\xcd"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sets.pps), sets.ppsLength), std::string("\x68\xce\x3c\x80"))
        << "the PPS ends at the SEI's three-byte start code";
    std::string slice_only("\0\0\0\1\x65\x88", 6);
    EXPECT_EQ(Avi_Get_Sps(&sets, reinterpret_cast<const uint8_t *>(slice_only.data()), 6), -1);
}

TEST(Mp4Source, AvcConfigurationRecord)
{
    std::string sps("\x67\x64\x00\x1f\xac", 5), pps("\x68\xee\x3c\xb0", 4);
    // The record holds a two-byte length before each set, high byte first. The braces matter:
    // std::string{0, n} is two bytes, whereas round brackets would mean n repeated zero times. The
    // low bits of 0xff, 3, mean NAL lengths of 3 + 1 = 4 bytes.
    std::string avcc = std::string("\x01\x64\x00\x1f\xff\xe1", 6) + le16(0).substr(0, 0) +
                       std::string{0, static_cast<char>(sps.size())} + sps + std::string("\x01", 1) +
                       std::string{0, static_cast<char>(pps.size())} + pps;
    Mp4ParameterSets sets{};
    ASSERT_EQ(mp4_parse_avcc(reinterpret_cast<const uint8_t *>(avcc.data()), static_cast<int>(avcc.size()), &sets), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sets.sps), sets.spsLength), sps);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sets.pps), sets.ppsLength), pps);
    EXPECT_EQ(sets.nalLengthSize, 4);
    // The whole record has 20 bytes. The SPS ends at byte 13, so a cut at 12 leaves it one byte
    // short, and dropping the last byte does the same to the PPS.
    struct {
        const char *name;
        std::string data;
    } bad[] = {
        {"too short", avcc.substr(0, 10)},
        {"version 0", std::string("\x00", 1) + avcc.substr(1)},
        {"SPS past the end", avcc.substr(0, 12)},
        {"PPS past the end", avcc.substr(0, avcc.size() - 1)},
    };
    for (const auto &b : bad)
        EXPECT_EQ(mp4_parse_avcc(reinterpret_cast<const uint8_t *>(b.data.data()), static_cast<int>(b.data.size()),
                                 &sets),
                  -1)
            << b.name;

    std::string packet = le32(0).substr(0, 0) + std::string("\0\0\0\2\x65\x88\0\0\0\1\x41", 11);
    uint8_t out[32];
    // The lengths 2 and 1 are replaced by start codes that are also four bytes long, so the output
    // is as long as the input: 4 + 2 + 4 + 1 = 11.
    ASSERT_EQ(mp4_length_to_start_codes(out, sizeof out, reinterpret_cast<const uint8_t *>(packet.data()), 11, 4), 11);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 11), std::string("\0\0\0\1\x65\x88\0\0\0\1\x41", 11));
    // The prefix claims 9 bytes where 2 are left; the conversion has to fail instead of reading
    // past the packet.
    std::string overrun("\0\0\0\x09\x65\x88", 6);
    EXPECT_EQ(mp4_length_to_start_codes(out, sizeof out, reinterpret_cast<const uint8_t *>(overrun.data()), 6, 4), -1);
    EXPECT_EQ(mp4_length_to_start_codes(out, 8, reinterpret_cast<const uint8_t *>(packet.data()), 11, 4), -1)
        << "output too small";
}

TEST(Mp4Source, FastAndSlowPlaySteps)
{
    // Scale 2 with a GOP of 30: the key frame and the next 14 frames of every group.
    int taken = 0;
    for (int since = 1; since < 30; ++since)
        taken += mp4_fast_play_takes(since, 30, 2.0f);
    EXPECT_EQ(taken, 14);
    EXPECT_FALSE(mp4_fast_play_takes(1, 0, 2.0f)) << "unmeasured GOP: key frames only";
    EXPECT_EQ(mp4_reference_step(40000, 1.0f), 40000);
    EXPECT_EQ(mp4_reference_step(40000, 0.5f), 80000);
    // The stretch is rounded to whole frame steps: 1 / 0.3 is about 3.3, which gives 3 x 40000.
    // Above normal speed the step stays at 40000, since fast play drops frames instead.
    EXPECT_EQ(mp4_reference_step(40000, 0.3f), 120000);
    EXPECT_EQ(mp4_reference_step(40000, 4.0f), 40000);
}

class PlaybackRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The sources take paths such as /mnt/rec/a.mp4 and look them up below this root, so it
        // has to be set before a source opens a file.
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        mkdir((root_.path() + "/mnt").c_str(), 0755);
        mkdir((root_.path() + "/mnt/rec").c_str(), 0755);
    }
    void TearDown() override { unsetenv("CAMERA_ROOT"); }
    // Gives the real location of a path under the root. Tests use it to create files and hand the
    // short form to the sources.
    std::string at(const std::string &rel) const { return root_.path() + rel; }
    // Makes a recording with ffmpeg under the root; false when ffmpeg failed.
    bool record(const std::string &rel, const std::vector<std::string> &codec, const char *audio = "sine=f=1000:r=8000")
    {
        // Two generated inputs, a 320x240 picture at 25 fps and a tone, cut to 4 seconds: the
        // later counts of 100 frames come from here. The codec options follow the inputs and the
        // output path has to be last.
        std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i " +
                          std::string(audio) + " -t 4";
        for (const auto &c : codec)
            cmd += " " + c;
        cmd += " " + at(rel);
        return std::system(cmd.c_str()) == 0;
    }
    TempDir root_;
};

TEST_F(PlaybackRoot, PathsOutsideTheRecordingsOrNotRegularFilesAreRefused)
{
    write_file(at("/mnt/rec/a.mp4"), "x");
    write_file(at("/etc/secret.mp4"), "x");
    // The link's name lies among the recordings but its target doesn't, so a check of the text
    // alone would let it through. The link made next stays inside and has to be allowed.
    symlink(at("/etc/secret.mp4").c_str(), at("/mnt/rec/out.mp4").c_str());
    symlink(at("/mnt/rec/a.mp4").c_str(), at("/mnt/rec/in.mp4").c_str());
    mkdir(at("/mnt/rec/dir.mp4").c_str(), 0755);
    struct {
        const char *path;
        bool allowed;
    } cases[] = {
        {"/mnt/rec/a.mp4", true},
        {"/mnt/rec/in.mp4", true},
        {"/mnt/rec/../../etc/secret.mp4", false},
        {"/mnt/rec/out.mp4", false},
        {"/etc/secret.mp4", false},
        {"/mnt/rec/dir.mp4", false},
        {"/mnt/rec/missing.mp4", false},
        {"/mnt", false},
        {"mnt/rec/a.mp4", false},
    };
    char resolved[PATH_MAX];
    for (const auto &c : cases)
        EXPECT_EQ(playback_resolve_path(c.path, resolved, sizeof resolved) == 0, c.allowed) << c.path;
}

TEST_F(PlaybackRoot, AviSourceDescribesAndDeliversEveryChunkWithItsCodecAndTime)
{
    // Without B-frames the stored order is also the display order, so the stamps rise from chunk
    // to chunk.
    ASSERT_TRUE(record("/mnt/rec/a.avi", {"-c:v", "libx264", "-g", "25", "-bf", "0", "-c:a", "pcm_s16le"}));
    AviSourcePrivate priv{};
    ASSERT_EQ(Source_Avi_Open(&priv, "/mnt/rec/a.avi"), 0);
    StreamProfile profile{};
    // Setup has to overwrite this value, which shows that a profile can be reused for another
    // file.
    profile.audio.codecId = 99; // left from an earlier file
    ASSERT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), 0);
    EXPECT_EQ(profile.video.codecId, 33);
    EXPECT_EQ(profile.video.fps, 25);
    EXPECT_EQ(profile.video.width, 320);
    EXPECT_EQ(profile.video.sps[0], 0x67);
    EXPECT_EQ(profile.video.pps[0], 0x68);
    EXPECT_EQ(profile.audio.codecId, 49);
    std::vector<uint8_t> buffer(kPlaybackFrameMax);
    int video = 0, audio = 0;
    StreamTimestamp first{}, last{};
    // A negative result is the end, 0 means nothing was delivered by this call, and a positive one
    // is the chunk's size, with the codec telling video from audio.
    for (;;) {
        int codec = 0;
        StreamTimestamp stamp{};
        int n = Source_Avi_Read(&priv, &codec, buffer.data(), static_cast<int>(buffer.size()), &stamp);
        if (n < 0)
            break;
        if (n == 0)
            continue;
        if (codec == 33) {
            if (video == 0) {
                first = stamp;
                // Byte 4 is the first after a four-byte start code. Setup has already looked for
                // the parameter sets, so this also shows that it doesn't use up the first chunk.
                EXPECT_EQ(buffer[4], 0x67) << "the first video chunk, with its parameter sets";
            }
            last = stamp;
            ++video;
        } else {
            EXPECT_EQ(codec, 49);
            ++audio;
        }
    }
    EXPECT_EQ(video, 100);
    EXPECT_GT(audio, 0);
    // The last stamp may have a smaller microsecond part than the first, so both differences are
    // taken in signed 64 bits. For 100 frames there are 99 steps, 3960000 in all.
    int64_t span = (static_cast<int64_t>(last.seconds) - first.seconds) * 1000000 +
                   (static_cast<int64_t>(last.microseconds) - first.microseconds);
    EXPECT_EQ(span, 99 * 40000) << "stamps follow the file's own times";
    Source_Avi_Close(&priv);
}

TEST_F(PlaybackRoot, AviSourceRefusesWhatItCannotPlay)
{
    write_file(at("/mnt/rec/junk.avi"), std::string(5000, 'x'));
    AviSourcePrivate priv{};
    StreamProfile profile{};
    // Opening an empty path succeeds and the refusal comes from Setup, so a caller has to check
    // both results.
    EXPECT_EQ(Source_Avi_Open(&priv, ""), 0);
    EXPECT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), -1) << "empty path";
    Source_Avi_Close(&priv);
    EXPECT_EQ(Source_Avi_Open(&priv, "/mnt/rec/missing.avi"), -1);
    Source_Avi_Close(&priv);
    ASSERT_EQ(Source_Avi_Open(&priv, "/mnt/rec/junk.avi"), 0);
    EXPECT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), -1) << "no AVI header";
    Source_Avi_Close(&priv);
}

// A sparse file: the AVI head and `movi` in a file of 4 GiB whose rest reads as zeros.
void write_sparse_avi(const std::string &path, const std::string &head)
{
    write_file(path, head);
    int fd = open(path.c_str(), O_WRONLY);
    // ASSERT_GE returns from the enclosing function, which must be void for that. It leaves this
    // helper only; the calling test goes on.
    ASSERT_GE(fd, 0);
    // Extending the file adds a hole, so the 4 GiB take almost no disk space. The LL keeps the
    // shift out of 32-bit int, where it would overflow.
    ASSERT_EQ(ftruncate(fd, 4LL << 30), 0);
    close(fd);
}

TEST_F(PlaybackRoot, AviSourceRefusesAnOpenMoviListWithoutChunksAtOnce)
{
    // H264 needs parameter sets from the chunks and MJPG doesn't, yet both are refused when the
    // list holds no chunk.
    for (const char *fourcc : {"H264", "MJPG"}) {
        AviSpec s;
        s.fourcc = fourcc;
        s.openMovi = true;
        write_sparse_avi(at("/mnt/rec/open.avi"), avi_file(s));
        AviSourcePrivate priv{};
        ASSERT_EQ(Source_Avi_Open(&priv, "/mnt/rec/open.avi"), 0);
        StreamProfile profile{};
        EXPECT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), -1) << fourcc;
        Source_Avi_Close(&priv);
    }
}

TEST_F(PlaybackRoot, AviReadsComeBackBetweenStretchesOfFiller)
{
    AviSpec s;
    s.openMovi = true;
    s.movi = chunk("00dc", kH264Frame);
    write_sparse_avi(at("/mnt/rec/open.avi"), avi_file(s));
    AviSourcePrivate priv{};
    ASSERT_EQ(Source_Avi_Open(&priv, "/mnt/rec/open.avi"), 0);
    StreamProfile profile{};
    ASSERT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), 0);
    EXPECT_EQ(profile.video.sps[0], 0x67);
    std::vector<uint8_t> buffer(kPlaybackFrameMax);
    int codec = 0;
    StreamTimestamp stamp{};
    // The frame has 32 bytes, an even number, so no pad byte is added to the result.
    EXPECT_EQ(Source_Avi_Read(&priv, &codec, buffer.data(), static_cast<int>(buffer.size()), &stamp),
              static_cast<int>(kH264Frame.size()));
    // Gigabytes of zeros follow: each read passes over a share of them and returns, so that
    // the profile thread can see its client leave.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Source_Avi_Read(&priv, &codec, buffer.data(), static_cast<int>(buffer.size()), &stamp), 0);
    Source_Avi_Close(&priv);
}

TEST_F(PlaybackRoot, AviSourceRefusesAPictureSizeNoCodecHas)
{
    AviSpec s;
    s.width = s.height = 100000;
    s.movi = chunk("00dc", kH264Frame);
    write_file(at("/mnt/rec/big.avi"), avi_file(s));
    AviSourcePrivate priv{};
    ASSERT_EQ(Source_Avi_Open(&priv, "/mnt/rec/big.avi"), 0);
    StreamProfile profile{};
    EXPECT_EQ(Source_Avi_Setup(&priv, nullptr, &profile, 0), -1);
    Source_Avi_Close(&priv);
}

TEST_F(PlaybackRoot, Mp4PositionsAndSpeedsFromOutsideStayWithinTheFile)
{
    ASSERT_TRUE(record("/mnt/rec/a.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "0", "-an"}));
    Mp4SourcePrivate video{};
    StreamProfile profile{};
    ASSERT_EQ(Source_Mp4_Open(&video, "/mnt/rec/a.mp4"), 0);
    ASSERT_EQ(Source_Mp4_Setup(&video, nullptr, &profile, 0), 0);
    // strlen-sized texts go in as a client would send them. The recording lasts 4 seconds, so
    // positions, in milliseconds, must stay between 0 and 4000 even for infinity and NaN.
    for (const char *npt : {"NPT=1e30", "NPT=inf", "NPT=-inf", "NPT=nan", "NPT=1e300", "NPT=3.9"}) {
        Source_Mp4_Command(&video, npt, static_cast<int>(std::strlen(npt)));
        EXPECT_GE(Source_Mp4_Position(&video), 0) << npt;
        EXPECT_LE(Source_Mp4_Position(&video), 4000) << npt;
    }
    // The order of the rows matters. 1e-30 is raised to the minimum; 0 and NaN are then ignored,
    // so the minimum from the row before is still in place when they are checked.
    struct {
        const char *command;
        float scale;
    } scales[] = {{"Scale=1e30", kStreamScaleMax}, {"Scale=inf", kStreamScaleMax}, {"Scale=1e-30", kStreamScaleMin},
                  {"Scale=0", kStreamScaleMin}, {"Scale=nan", kStreamScaleMin}, {"Scale=2", 2.0f}};
    std::vector<uint8_t> buffer(kPlaybackFrameMax);
    for (const auto &c : scales) {
        Source_Mp4_Command(&video, "NPT=0", 5);
        Source_Mp4_Command(&video, c.command, static_cast<int>(std::strlen(c.command)));
        EXPECT_FLOAT_EQ(video.scale, c.scale) << c.command << " (a scale that is no positive number is not taken)";
        int codec = 0;
        StreamTimestamp stamp{};
        // Thirty reads go past the first group of 25 frames, so the chosen scale is also used
        // across a key frame.
        for (int i = 0; i < 30; ++i) {
            video.timeReferenceUs = playback_now_us(); // no waiting in this test
            Source_Mp4_Read(&video, &codec, buffer.data(), static_cast<int>(buffer.size()), &stamp);
        }
    }
    // The scale is held at 16. A group of 30 then has room for one frame, the key frame, as 30 /
    // 16 is below 2; a group of 32 has room for two, so the frame after the key is taken.
    EXPECT_FALSE(mp4_fast_play_takes(1, 30, 1e30f));
    EXPECT_TRUE(mp4_fast_play_takes(1, 32, 1e30f)) << "as at scale 16";
    EXPECT_EQ(mp4_reference_step(40000, 1e-30f), 40000 * 16);
    Source_Mp4_Close(&video);
}

TEST_F(PlaybackRoot, Mp4SourceTracksSeeksAndPositions)
{
    ASSERT_TRUE(record("/mnt/rec/a.mp4", {"-c:v", "libx264", "-g", "25", "-bf", "0", "-video_track_timescale", "12800",
                                          "-c:a", "aac", "-ac", "1", "-ar", "8000"}));
    // One source plays one track: the last argument of Setup picks video with 0 and audio with 1.
    // Both open the same file and fill in the same profile.
    Mp4SourcePrivate video{}, audio{};
    StreamProfile profile{};
    ASSERT_EQ(Source_Mp4_Open(&video, "/mnt/rec/a.mp4"), 0);
    ASSERT_EQ(Source_Mp4_Setup(&video, nullptr, &profile, 0), 0);
    EXPECT_EQ(profile.video.fps, 25);
    // At a timescale of 12800 a frame lasts 512 ticks, which is 40000 microseconds.
    EXPECT_EQ(video.interval, 40000u);
    EXPECT_EQ(video.gop, 25);
    EXPECT_NEAR(profile.video.playbackEnd, 4.0, 0.05);
    EXPECT_EQ(profile.video.sps[0] & 0x1f, 7);
    EXPECT_EQ(Source_Mp4_Position(&video), 0) << "the first group stays for a client without Range";
    ASSERT_EQ(Source_Mp4_Open(&audio, "/mnt/rec/a.mp4"), 0);
    ASSERT_EQ(Source_Mp4_Setup(&audio, nullptr, &profile, 1), 0);
    EXPECT_EQ(profile.audio.codecId, 36);
    EXPECT_EQ(profile.audioOn, 1);
    EXPECT_GT(Source_Mp4_Position(&audio), -1) << "the audio holds its first packet from Setup on";
    EXPECT_TRUE(audio.ready);

    Source_Mp4_Command(&video, "NPT=2.000", 9);
    EXPECT_EQ(Source_Mp4_Position(&video), 2000);
    // The command is given just the source, yet the profile changes: the source keeps using the
    // profile it got in Setup, which therefore has to live as long as the source does.
    EXPECT_NEAR(profile.video.playbackStart, 2000000, 1) << "the new position in microseconds";
    Source_Mp4_Command(&video, "NPT=-3", 6);
    EXPECT_EQ(Source_Mp4_Position(&video), 0) << "a negative position seeks to 0";
    Source_Mp4_Command(&audio, "Scale=0.5", 9);
    // Audio is muted when the speed isn't normal, and going back to scale 1 has to lift that
    // again.
    EXPECT_EQ(audio.mute, 1);
    std::vector<uint8_t> buffer(kPlaybackFrameMax);
    int codec = 0;
    StreamTimestamp stamp{};
    EXPECT_EQ(Source_Mp4_ReadFrame(&audio, &codec, buffer.data(), 8191, &stamp, 0, nullptr), 0) << "muted";
    Source_Mp4_Command(&audio, "Scale=1", 7);
    EXPECT_EQ(audio.mute, 0);

    // To the end: every frame once, the first in start-code form, and the end after the last.
    Source_Mp4_Command(&video, "NPT=0", 5);
    int frames = 0, result;
    // Zero means no frame was handed out by this call, so the loop asks again; a negative result
    // ends it.
    while ((result = Source_Mp4_Read(&video, &codec, buffer.data(), static_cast<int>(buffer.size()), &stamp)) >= 0) {
        if (result == 0)
            continue;
        if (frames == 0)
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), 4), std::string("\0\0\0\1", 4));
        ++frames;
        video.timeReferenceUs = playback_now_us(); // no waiting in this test
    }
    EXPECT_EQ(frames, 100);
    Source_Mp4_Close(&video);
    Source_Mp4_Close(&audio);
}

TEST_F(PlaybackRoot, Mp4SourceRefusesOtherFormatsAndFilesWithoutTheTrack)
{
    ASSERT_TRUE(record("/mnt/rec/v.mp4", {"-an", "-c:v", "libx264"}));
    // The name ends in .mp4 but the content is Matroska, so the refusal has to come from the
    // content.
    ASSERT_TRUE(record("/mnt/rec/list.mp4", {"-c:v", "libx264", "-f", "matroska"}));
    Mp4SourcePrivate priv{};
    StreamProfile profile{};
    EXPECT_EQ(Source_Mp4_Open(&priv, "/mnt/rec/list.mp4"), -1) << "a Matroska file is not opened";
    Source_Mp4_Close(&priv);
    priv = Mp4SourcePrivate{};
    ASSERT_EQ(Source_Mp4_Open(&priv, "/mnt/rec/v.mp4"), 0);
    EXPECT_EQ(Source_Mp4_Setup(&priv, nullptr, &profile, 1), -1) << "no audio track";
    int codec = 0;
    StreamTimestamp stamp{};
    uint8_t buffer[64];
    // A read after the failed Setup returns 0, no data, rather than working on a track that was
    // not found.
    EXPECT_EQ(Source_Mp4_ReadFrame(&priv, &codec, buffer, sizeof buffer, &stamp, 0, nullptr), 0);
    Source_Mp4_Close(&priv);
}
