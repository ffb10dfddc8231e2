/*
 * Parses the headers of an AVI file and then delivers its chunks as timed packets, without using
 * an index. avi_read_header runs first: it creates the streams, fills them from the header chunks
 * and stops just inside the movi list, where avi_read_packet takes over and searches byte by byte
 * for chunk heads. The two share the end offsets in AviContext, and per-stream counters turn the
 * frames or bytes passed so far into time stamps. avi_read_close frees the streams; the private
 * data and the reader stay with the caller.
 */
#include "stream_demux_avi.h"

#include "camera_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first character lands in the low byte, matching what abuf_get_le32 reads from the file:
// "RIFF" becomes 0x46464952. The array size of 5 makes the compiler reject literals that are not
// four characters long.
constexpr uint32_t fourcc(const char (&t)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

// End offset assumed for a movi list whose size field is 0; the scan then runs on until the file
// ends.
constexpr int64_t kOpenMoviEnd = 0x8000000000LL;

struct TagEntry {
    int codec;
    uint32_t tag;
};

// lookup takes the first match and ignores letter case, so "h264" finds the "H264" entry.
constexpr TagEntry kVideoTags[] = {
    {33, fourcc("H264")}, {4, fourcc("H263")},  {20, fourcc("U263")}, {20, fourcc("viv1")}, {21, fourcc("I263")},
    {13, fourcc("XVID")}, {13, fourcc("DIVX")}, {13, fourcc("DX50")}, {13, fourcc("MP4S")}, {13, fourcc("M4S2")},
    {13, 4},              {13, fourcc("DIV1")}, {13, fourcc("BLZ0")}, {13, fourcc("mp4v")}, {13, fourcc("UMP4")},
    {17, fourcc("DIV3")}, {17, fourcc("MP43")}, {17, fourcc("MPG3")}, {17, fourcc("DIV5")}, {17, fourcc("DIV6")},
    {17, fourcc("DIV4")}, {17, fourcc("AP41")}, {17, fourcc("COL1")}, {17, fourcc("COL0")}, {16, fourcc("MP42")},
    {16, fourcc("DIV2")}, {15, fourcc("MPG4")}, {18, fourcc("WMV1")}, {19, fourcc("WMV2")}, {25, fourcc("dvsd")},
    {25, fourcc("dvhd")}, {25, fourcc("dvsl")}, {25, fourcc("dv25")}, {1, fourcc("mpg1")},  {1, fourcc("mpg2")},
    {1, fourcc("PIM1")},  {1, fourcc("VCR2")},  {10, fourcc("MJPG")}, {10, fourcc("LJPG")}, {10, fourcc("JPGL")},
    {31, fourcc("HFYU")}, {32, fourcc("CYUV")}, {14, fourcc("Y422")}, {14, fourcc("I420")}, {34, fourcc("IV31")},
    {34, fourcc("IV32")}, {35, fourcc("VP31")}, {38, fourcc("ASV1")}, {39, fourcc("ASV2")}, {42, fourcc("VCR1")},
    {40, fourcc("FFV1")}, {48, fourcc("Xxan")},
};

constexpr TagEntry kAudioTags[] = {
    {6, 0x0050},       {7, 0x0055},       {9, 0x2000},       {49, 0x0001},      {56, 0x0006},  {55, 0x0007},
    {0x11006, 0x0002}, {0x11001, 0x0011}, {0x11003, 0x0061}, {0x11002, 0x0062}, {27, 0x0160}, {28, 0x0161},
};

constexpr int kXanCodec = 48;
constexpr int kXanAudioCodec = 0x12006;
constexpr int kMpeg4Codec = 13;

// The largest picture side a stream may claim: H.264's largest level (6.2) goes to
// 8192 x 4320; MPEG-4's video object layer holds 13-bit sizes.
constexpr int32_t kMaxPictureSide = 8192;
constexpr int32_t kMaxMpeg4Side = 8191;
// Frame rates (rate / scale) of a video stream that are played: from one frame in 100 s
// to 1000 frames a second.
constexpr double kMinFrameRate = 0.01;
constexpr double kMaxFrameRate = 1000;
// Byte rates (rate x block align / scale) of an audio stream that are played: from a
// slow speech codec to many channels of 32-bit samples at 192 kHz.
constexpr double kMinAudioByteRate = 100;
constexpr double kMaxAudioByteRate = 16 * 1000 * 1000;

// Tags are compared byte by byte with letters upper-cased.
bool same_tag(uint32_t a, uint32_t b)
{
    for (int i = 0; i < 4; ++i) {
        int x = std::toupper(static_cast<int>((a >> (8 * i)) & 0xff));
        int y = std::toupper(static_cast<int>((b >> (8 * i)) & 0xff));
        if (x != y)
            return false;
    }
    return true;
}

// 0 stands for an unknown tag. It does not fail the header: the stream is kept with codec id 0.
template <std::size_t N>
int lookup(const TagEntry (&table)[N], uint32_t tag)
{
    for (const TagEntry &entry : table) {
        if (same_tag(entry.tag, tag))
            return entry.codec;
    }
    return 0;
}

// A chunk may be shorter than the fields already read from it. An "avih" of 20 bytes gives 20 - 28
// = -8, and skipping that would move the reader backwards.
void skip_positive(AbufContext *pb, int64_t count)
{
    if (count > 0)
        abuf_skip(pb, count);
}

// Clears the pointers and the count as well, so avi_read_close after a failed header finds nothing
// left to free.
void free_streams(DemuxContext *context)
{
    for (int i = 0; i < context->streamCount && i < kDemuxMaxStreams; ++i) {
        DemuxStream *stream = context->streams[i];
        if (stream == nullptr)
            continue;
        std::free(stream->avi);
        std::free(stream->codec);
        std::free(stream);
        context->streams[i] = nullptr;
    }
    context->streamCount = 0;
}

int fail_header(DemuxContext *context)
{
    free_streams(context);
    return -1;
}

// Used for the first RIFF head and for those that continue an extended file. The size counts from
// just behind the size field, so the end is taken before the form type is read: size 1000 at the
// start of a file gives riffEnd 1008.
int avi_get_riff(AviContext *avi, AbufContext *pb)
{
    if (abuf_get_le32(pb) != fourcc("RIFF"))
        return -1;
    uint32_t size = abuf_get_le32(pb);
    avi->riffEnd = static_cast<int64_t>(size) + abuf_tell(pb);
    uint32_t form = abuf_get_le32(pb);
    if (form != fourcc("AVI ") && form != fourcc("AVIX"))
        return -1;
    return 0;
}

bool create_streams(DemuxContext *context, uint32_t count)
{
    // The streams array in DemuxContext has room for no more than this.
    if (count > kDemuxMaxStreams)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        auto *stream = static_cast<DemuxStream *>(std::calloc(1, sizeof(DemuxStream)));
        auto *state = static_cast<AviStreamState *>(std::calloc(1, sizeof(AviStreamState)));
        if (stream == nullptr || state == nullptr) {
            std::free(stream);
            std::free(state);
            return false;
        }
        stream->index = stream->id = static_cast<int32_t>(i);
        stream->rate = 25;
        stream->scale = 1;
        stream->avi = state;
        // The count grows with each finished stream, so when a later allocation fails,
        // free_streams still releases the earlier ones.
        context->streams[context->streamCount++] = stream;
    }
    return true;
}

// Frees an earlier format first, so a repeated "strf" replaces it without a leak.
DemuxCodec *new_codec(DemuxStream *stream, int type, int id)
{
    std::free(stream->codec);
    stream->codec = static_cast<DemuxCodec *>(std::calloc(1, sizeof(DemuxCodec)));
    if (stream->codec != nullptr) {
        stream->codec->type = type;
        stream->codec->codecId = id;
    }
    return stream->codec;
}

// The WAVE format of an audio "strf" chunk of `size` bytes.
void read_wave_format(AbufContext *pb, DemuxStream *stream, uint32_t size)
{
    uint32_t tag = abuf_get_le16(pb);
    stream->channels = static_cast<int32_t>(abuf_get_le16(pb));
    abuf_get_le32(pb); // sample rate
    abuf_get_le32(pb); // byte rate
    stream->blockAlign = static_cast<int32_t>(abuf_get_le16(pb));
    // The fields up to the block align take 14 bytes. A format of just that length has no
    // bits-per-sample field, and 8 is assumed.
    stream->bitsPerSample = size == 14 ? 8 : static_cast<int32_t>(abuf_get_le16(pb));
    // The codec must exist by now, which is why avi_read_header calls new_codec with id 0 before
    // this function.
    if (stream->codec != nullptr)
        stream->codec->codecId = avi_audio_codec(tag, stream->bitsPerSample);
    if (size > 16) {
        int64_t extra = abuf_get_le16(pb);
        // The length of the extra data comes from the file and is held to what the chunk has left.
        // With size 30 and extra 10, the two skips pass 10 and then 2 bytes, 12 in all, which is
        // size - 18.
        extra = std::min<int64_t>(extra, static_cast<int64_t>(size) - 18);
        skip_positive(pb, extra);
        skip_positive(pb, static_cast<int64_t>(size) - 18 - extra);
    }
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Whether a stream's picture size and timing are ones its codec and the playback can
// follow; logs why not.
bool stream_playable(const DemuxStream *stream, int index)
{
    const AviStreamState *state = stream->avi;
    if (stream->codec == nullptr)
        return true; // a stream without a format is never delivered
    if (stream->codec->type == 0) {
        int32_t side = stream->codec->codecId == kMpeg4Codec ? kMaxMpeg4Side : kMaxPictureSide;
        if (stream->width < 0 || stream->height < 0 || stream->width > side || stream->height > side) {
            VLOG(kLogAlways, "avi stream %d: picture %dx%d is not one its codec has: file refused\n", index,
                 stream->width, stream->height);
            return false;
        }
        // A missing scale or rate gives 0, which falls below the minimum and refuses the file.
        // Scale 40000 with rate 1000000 gives 25 frames a second.
        double rate = state->scale > 0 && state->rate > 0 ? static_cast<double>(state->rate) / state->scale : 0;
        if (rate < kMinFrameRate || rate > kMaxFrameRate) {
            VLOG(kLogAlways, "avi stream %d: frame rate %d/%d is not played: file refused\n", index, state->rate,
                 state->scale);
            return false;
        }
        return true;
    }
    // Audio without a scale, rate or block size carries no times (its packets are due at
    // once); with them, its byte rate must be one a codec has.
    if (state->scale <= 0 || state->rate <= 0 || stream->blockAlign <= 0)
        return true;
    // Computed in double because the product of two 32-bit values could overflow. Rate 8000, block
    // align 2 and scale 1 give 16000 bytes a second.
    double byte_rate = static_cast<double>(state->rate) * stream->blockAlign / state->scale;
    if (byte_rate < kMinAudioByteRate || byte_rate > kMaxAudioByteRate) {
        VLOG(kLogAlways, "avi stream %d: audio rate %d x %d / %d is not played: file refused\n", index, state->rate,
             stream->blockAlign, state->scale);
        return false;
    }
    return true;
}

// units x scale x 1000000 / divisor in microseconds, without overflow; kDemuxNoPts when
// the divisor or scale is not positive.
int64_t time_us(int64_t units, int64_t scale, int64_t divisor)
{
    if (scale <= 0 || divisor <= 0)
        return kDemuxNoPts;
    // The product is formed in 128 bits before the division. Frame 3 at scale 1 and rate 25 gives
    // 3 x 1 x 1000000 / 25 = 120000 microseconds. Working from the total count keeps rounding from
    // adding up over packets.
    __int128 us = static_cast<__int128>(units) * scale * 1000000 / divisor;
    return us > INT64_MAX ? INT64_MAX : static_cast<int64_t>(us);
}

// Fills a packet of `size` bytes from the reader. false on a read failure; `skipped` when
// the chunk does not fit the caller's buffer (it is passed over).
bool read_chunk(DemuxContext *context, DemuxPacket *packet, uint32_t size, bool *skipped)
{
    AbufContext *pb = context->pb;
    // Chunks are padded to an even length in the file: a chunk of 7 bytes takes up 8.
    int64_t total = static_cast<int64_t>(size) + (size & 1);
    *skipped = false;
    // The data pointer decides whose buffer is used, not the capacity. For the demuxer to
    // allocate, it must be null on entry.
    if (packet->data != nullptr) {
        // One byte more than the padded chunk is required, the same room the allocation below
        // makes: 9 bytes for a chunk of 7.
        if (total + 1 > packet->capacity) {
            VLOG(kLogAlways, "avi chunk of %u bytes does not fit the %d-byte buffer: skipped\n", size,
                 packet->capacity);
            abuf_skip(pb, total);
            *skipped = true;
            return true;
        }
        // With no release function, demux_packet_release leaves the caller's buffer alone.
        packet->release = nullptr;
    } else {
        packet->data = static_cast<uint8_t *>(std::calloc(1, static_cast<std::size_t>(total) + 1));
        if (packet->data == nullptr) {
            std::printf("kq_avi_read_packet out of memory\n");
            return false;
        }
        // Nulling the pointer lets the same packet be passed in again, and the next read then
        // allocates afresh.
        packet->release = [](DemuxPacket *p) {
            std::free(p->data);
            p->data = nullptr;
        };
    }
    packet->pts = kDemuxNoPts;
    packet->streamIndex = 0;
    packet->flags = 0;
    packet->size = static_cast<int32_t>(size);
    if (abuf_get_buffer(pb, packet->data, static_cast<int>(size)) != static_cast<int>(size)) {
        demux_packet_release(packet);
        return false;
    }
    // The pad byte is taken from the file, but a zero is stored in its place and counted, so an
    // odd chunk of 7 bytes is delivered as 8.
    if (size & 1) {
        abuf_get_byte(pb);
        packet->data[size] = 0;
        packet->size += 1;
    }
    return true;
}

} // namespace

int avi_video_codec(uint32_t tag) { return lookup(kVideoTags, tag); }

int avi_audio_codec(uint32_t tag, int bitsPerSample)
{
    int codec = lookup(kAudioTags, tag);
    // Tag 0x0001 has an id of its own for 8-bit samples: 54 instead of 49. The 14-byte formats in
    // read_wave_format end up here too, through their assumed 8 bits.
    if (codec == 49 && bitsPerSample == 8)
        codec = 54;
    return codec;
}

// Accepts any data without looking at it; the RIFF check happens in avi_read_header. Demuxer_Probe
// therefore never gets to a demuxer registered behind this one.
int avi_read_probe(const uint8_t *) { return 1; }

// Needs zeroed private data and a reader at the start of the RIFF head. Returns 0 with the reader
// just behind the "movi" type, or -1 with the streams freed, also when the file ends before a movi
// list.
int avi_read_header(DemuxContext *context)
{
    auto *avi = static_cast<AviContext *>(context->priv);
    AbufContext *pb = context->pb;
    if (avi == nullptr || pb == nullptr || avi_get_riff(avi, pb) < 0)
        return fail_header(context);
    int stream_index = -1;
    int format_type = -1; // the kind of the next "strf"
    int headers = 0;
    uint32_t frame_period = 0;
    bool xan_video = false;
    while (!abuf_eof(pb)) {
        uint32_t tag = abuf_get_le32(pb);
        uint32_t size = abuf_get_le32(pb);
        // Reads past the end yield zeros, so the tag and size can be trusted to come from the file
        // only after this check.
        if (abuf_eof(pb))
            break;
        if (tag == fourcc("LIST")) {
            uint32_t type = abuf_get_le32(pb);
            if (type != fourcc("movi"))
                continue; // the list's chunks are read like top-level ones
            // A list's size includes its type tag, hence the step back of 4. A reader at 2052 with
            // size 10000 gives start 2048 and moviEnd 12048.
            int64_t start = abuf_tell(pb) - 4;
            avi->moviEnd = size != 0 ? start + size : kOpenMoviEnd;
            // Each stream announced by "avih" needs its own "strh"; otherwise some would still
            // hold their defaults.
            if (headers != context->streamCount)
                return fail_header(context);
            // Checked here because the picture size or block align comes from "strf" and the
            // timing from "strh", and both have been read by now.
            for (int i = 0; i < context->streamCount; ++i) {
                if (!stream_playable(context->streams[i], i))
                    return fail_header(context);
            }
            return 0;
        }
        if (tag == fourcc("avih")) {
            frame_period = abuf_get_le32(pb);
            abuf_get_le32(pb);
            abuf_skip(pb, 16);
            uint32_t count = abuf_get_le32(pb);
            // A second "avih" is refused, as it would add streams behind those already created.
            if (context->streamCount != 0 || !create_streams(context, count))
                return fail_header(context);
            skip_positive(pb, static_cast<int64_t>(size) - 28);
            continue;
        }
        if (tag == fourcc("strh")) {
            // Counted before anything else, so that a following "strf" is matched to this header,
            // including one beyond the announced count, whose format is then skipped.
            ++stream_index;
            uint32_t type = abuf_get_le32(pb);
            abuf_get_le32(pb); // handler
            if (type != fourcc("vids") && type != fourcc("auds"))
                return fail_header(context); // also the type-1 DV streams "iavs" and "ivas"
            if (stream_index >= context->streamCount) {
                skip_positive(pb, static_cast<int64_t>(size) - 8);
                continue;
            }
            DemuxStream *stream = context->streams[stream_index];
            abuf_skip(pb, 12);
            int32_t scale = static_cast<int32_t>(abuf_get_le32(pb));
            int32_t rate = static_cast<int32_t>(abuf_get_le32(pb));
            if (type == fourcc("vids")) {
                // Falls back on the frame period of "avih", in microseconds: 40000 gives rate
                // 1000000 over scale 40000, or 25 frames a second. Without a period, 25 over 1 is
                // used.
                if (scale <= 0 || rate <= 0) {
                    scale = frame_period != 0 ? static_cast<int32_t>(frame_period) : 1;
                    rate = frame_period != 0 ? 1000000 : 25;
                }
                stream->scale = scale;
                stream->rate = rate;
                format_type = 0;
            } else {
                format_type = 1;
            }
            // Time stamps are computed from this copy. For audio it is the one place the values
            // go; the stream's own rate and scale keep their defaults.
            stream->avi->scale = scale;
            stream->avi->rate = rate;
            ++headers;
            skip_positive(pb, static_cast<int64_t>(size) - 28);
            continue;
        }
        if (tag == fourcc("strf")) {
            if (stream_index < 0 || stream_index >= context->streamCount) {
                abuf_skip(pb, size);
                continue;
            }
            DemuxStream *stream = context->streams[stream_index];
            if (format_type == 0) {
                // The fixed picture format takes 40 bytes: 4 skipped here, 16 read as fields and
                // 20 skipped after the compression tag.
                abuf_skip(pb, 4);
                stream->width = static_cast<int32_t>(abuf_get_le32(pb));
                stream->height = static_cast<int32_t>(abuf_get_le32(pb));
                abuf_get_le16(pb); // planes
                abuf_get_le16(pb); // bits per pixel
                uint32_t compression = abuf_get_le32(pb);
                abuf_skip(pb, 20);
                int64_t rest = static_cast<int64_t>(size) - 40;
                // 40 is even, so the rest has the parity of the whole chunk: size 43 leaves 3
                // bytes and one pad byte, and 4 are skipped.
                if (rest > 0)
                    abuf_skip(pb, rest + (rest & 1));
                if (new_codec(stream, 0, avi_video_codec(compression)) == nullptr)
                    return fail_header(context);
                xan_video |= stream->codec->codecId == kXanCodec;
            } else {
                if (new_codec(stream, 1, 0) == nullptr)
                    return fail_header(context);
                read_wave_format(pb, stream, size);
                if (size & 1)
                    abuf_skip(pb, 1);
                // Replaces whatever the format tag gave. This depends on the video format coming
                // before the audio format in the file.
                if (xan_video)
                    stream->codec->codecId = kXanAudioCodec;
            }
            continue;
        }
        // Unknown chunks are passed over whole, with their pad byte, so the next head is read at
        // the right place.
        abuf_skip(pb, static_cast<int64_t>(size) + (size & 1));
    }
    return fail_header(context);
}

// Slides an eight-byte window, a four-character chunk id and a little-endian size, over the movi
// list until it holds a plausible head. Damaged or foreign bytes between chunks are passed over
// this way. Returns -1 when the data ends, when reading the chunk fails, or when no continuing
// RIFF follows.
int avi_read_packet(DemuxContext *context, DemuxPacket *packet)
{
    auto *avi = static_cast<AviContext *>(context->priv);
    AbufContext *pb = context->pb;
    if (avi == nullptr || pb == nullptr || packet == nullptr)
        return -1;
    uint8_t window[8] = {};
    int filled = 0;
    // File offset of the next byte, kept in step with the reader. When the window is full, it is
    // also where the chunk's data begins.
    int64_t scan = abuf_tell(pb);
    int64_t passed = 0; // bytes looked at in this read without finding a chunk
    while (!abuf_eof(pb)) {
        // A full window has already been tested as a head, so only its last seven bytes can begin
        // another. Since up to seven bytes are given back, a limit of 7 or less would make no
        // progress. A limit of 0 means none.
        if (avi->scanLimit > 0 && passed >= avi->scanLimit) {
            // The window's bytes are looked at again by the next read: a chunk head that
            // begins among them is not lost.
            abuf_seek(pb, -std::min(filled, 7), SEEK_CUR);
            return kDemuxAgain;
        }
        if (scan >= avi->moviEnd) {
            // The next RIFF of an extended file must continue the movi list.
            abuf_seek(pb, avi->riffEnd, SEEK_SET);
            // In a file with a single RIFF this read meets the end of the file and fails, which is
            // how its last packet is followed by -1.
            if (avi_get_riff(avi, pb) < 0 || abuf_get_le32(pb) != fourcc("LIST"))
                return -1;
            uint32_t size = abuf_get_le32(pb);
            if (abuf_get_le32(pb) != fourcc("movi"))
                return -1;
            scan = abuf_tell(pb);
            // The size counts from the type tag, 4 bytes before scan: scan 5000 with size 1000
            // ends at 5996.
            avi->moviEnd = scan + size - 4;
            // Bytes from the end of the previous list must not form a head together with those of
            // the new one.
            filled = 0;
        }
        uint8_t byte = static_cast<uint8_t>(abuf_get_byte(pb));
        if (abuf_eof(pb))
            break;
        ++scan;
        ++passed;
        std::memmove(window, window + 1, 7);
        window[7] = byte;
        // The eighth byte since the last reset falls through to the tests; after that, each
        // further byte does.
        if (filled < 8 && ++filled < 8)
            continue;
        uint32_t size = static_cast<uint32_t>(window[4]) | static_cast<uint32_t>(window[5]) << 8 |
                        static_cast<uint32_t>(window[6]) << 16 | static_cast<uint32_t>(window[7]) << 24;
        // A head whose data would run past the list is taken for a chance match, and the search
        // moves on by one byte.
        bool fits = scan + static_cast<int64_t>(size) <= avi->moviEnd;
        // Index chunks inside the list are jumped over whole, so that their contents are not
        // searched for heads.
        if (window[0] == 'i' && window[1] == 'x' && is_digit(window[2]) && is_digit(window[3])) {
            int n = (window[2] - '0') * 10 + (window[3] - '0');
            if (n < context->streamCount && fits) {
                abuf_skip(pb, size);
                scan += size;
                filled = 0;
                passed = 0;
            }
            continue;
        }
        if (!is_digit(window[0]) || !is_digit(window[1]))
            continue;
        bool chunk_kind = (window[2] == 'd' && window[3] == 'c') || (window[2] == 'w' && window[3] == 'b') ||
                          (window[2] == 'd' && window[3] == 'b') || (window[2] == '_' && window[3] == '_');
        // The two digits are the decimal stream number: "01wb" belongs to stream 1.
        int n = (window[0] - '0') * 10 + (window[1] - '0');
        if (!chunk_kind || n >= context->streamCount || !fits)
            continue;
        DemuxStream *stream = context->streams[n];
        AviStreamState *state = stream->avi;
        bool video = stream->codec == nullptr || stream->codec->type == 0;
        bool skipped = false;
        if (!read_chunk(context, packet, size, &skipped))
            return -1;
        scan = abuf_tell(pb);
        filled = 0;
        passed = 0;
        int64_t pts = kDemuxNoPts;
        if (video) {
            // Video time counts chunks. The value before the increment is used, so the first frame
            // is at 0.
            pts = time_us(state->counter, state->scale, state->rate);
            state->counter += 1;
        } else {
            // Audio time counts bytes. With rate 8000, block align 2 and scale 1, a packet that
            // follows 3200 bytes is due at 3200 / 16000 s, or 200000 microseconds.
            int64_t divisor = stream->blockAlign > 0 ? static_cast<int64_t>(state->rate) * stream->blockAlign : 0;
            pts = time_us(state->counter, state->scale, divisor);
            // A skipped chunk leaves packet->size unset, so its padded length is worked out here
            // as read_chunk would have counted it.
            state->counter += skipped ? static_cast<int64_t>(size) + (size & 1) : packet->size;
        }
        if (skipped)
            continue; // counted, so that the later packets keep their times
        packet->streamIndex = n;
        packet->pts = pts;
        packet->flags = kDemuxPacketKey; // no index: every frame counts as a key frame
        // An empty chunk gives 0, which is still a packet and has advanced the video count.
        return packet->size;
    }
    return -1;
}

int avi_read_close(DemuxContext *context)
{
    free_streams(context);
    return 0;
}

// Judges by the leading bytes of the data and ignores the packet's flags, which avi_read_packet
// sets on each packet. Codecs other than 13 and 33 count as key frames throughout.
int avi_is_key_frame(int codecId, const DemuxPacket *packet)
{
    const uint8_t *d = packet->data;
    if (codecId == 13) {
        if (packet->size < 4 || d[0] != 0 || d[1] != 0 || d[2] != 1)
            return 0;
        // The byte behind the 00 00 01 start code names what follows; these values open a video
        // object, a visual object sequence or a group of pictures.
        return d[3] == 0x00 || d[3] == 0xB0 || d[3] == 0xB3 ? 1 : 0;
    }
    if (codecId == 33) {
        if (packet->size < 6)
            return 0;
        // The positions assume a four-byte start code: 00 00 00 01 67 42 is accepted as a
        // parameter set, while 41 in the fifth place, an ordinary slice, is not.
        return (d[4] == 0x67 && d[5] == 0x42) || (d[4] == 0x65 && d[5] == 0x88) || (d[4] == 0x68 && d[5] == 0xCE)
                   ? 1
                   : 0;
    }
    return 1;
}

// Not const, because Demuxer_Register links the table through its next field.
MediaDemuxer avi_demuxer = {
    .name = "avi",
    .privSize = sizeof(AviContext),
    .read_probe = avi_read_probe,
    .read_header = avi_read_header,
    .read_packet = avi_read_packet,
    .read_close = avi_read_close,
    .is_key_frame = avi_is_key_frame,
    .next = nullptr,
};
