/*
 * Plays one track of a recording through libavformat, with the next packet to send held in memory.
 * Open opens the container; Setup picks the stream, works out its timing and loads the first
 * packet, and until it succeeds reads and commands do nothing. A read compares the track's
 * reference time with the clock, copies the held packet out, loads its successor and moves the
 * reference on by one interval. Commands change the speed, seek or restart the reference. They
 * work on the same packet and clock as the reads and take no lock here, so calls on one private
 * block must not overlap.
 */
#include "stream_source_mp4.h"

#include "stream_config.h"
#include "stream_playback_file.h"
#include "stream_source_avi.h"

#include "camera_log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

// The containers and protocols a recording may use: nothing that follows references to
// other files (playlists, concatenation) or reaches the network.
constexpr const char *kFormatWhitelist = "mov,mp4,m4a,3gp,3g2,mj2";
constexpr const char *kProtocolWhitelist = "file";
// A packet may leave up to five intervals early; at 40000 us per frame that is a lead of 200 ms.
constexpr int kAheadIntervals = 5;
constexpr useconds_t kAheadSleepUs = 10000;
// Frame rates and intervals a file may claim: what lies outside is taken as the nearest
// bound (a claim of a million frames a second, or of one frame a year, is no timing).
constexpr double kMinFrameRate = 0.01;
constexpr double kMaxFrameRate = 1000;
// Comes to 100 seconds, or 100000000 us, which fits the 32-bit interval.
constexpr double kMaxIntervalUs = 1000000.0 / kMinFrameRate;
// The farthest position a seek goes to in a file of unknown length: a century.
constexpr double kMaxPositionSeconds = 100.0 * 365 * 86400;

Mp4SourcePrivate *self(void *priv) { return static_cast<Mp4SourcePrivate *>(priv); }

bool is_ready(const Mp4SourcePrivate *p) { return p != nullptr && p->demuxer != nullptr && p->ready; }

int codec_of(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_MJPEG: return CODEC_ID_JPEG;
    case AV_CODEC_ID_MPEG4: return CODEC_ID_MPEG4;
    case AV_CODEC_ID_H264: return CODEC_ID_H264;
    case AV_CODEC_ID_PCM_S16LE: return CODEC_ID_PCM_LE;
    case AV_CODEC_ID_PCM_S16BE: return CODEC_ID_PCM_L16;
    case AV_CODEC_ID_PCM_MULAW: return CODEC_ID_G711_ULAW;
    case AV_CODEC_ID_ADPCM_G726: return CODEC_ID_G726;
    case AV_CODEC_ID_AMR_NB: return CODEC_ID_AMR_NB;
    case AV_CODEC_ID_AAC: return CODEC_ID_AAC;
    default:
        VLOG(kLogAlways, "unknown %d\n", static_cast<int>(id));
        return 0;
    }
}

// `out` must not be `in`: the second assignment reads a byte the first would already have
// overwritten.
int swap16(uint8_t *out, const uint8_t *in, int length)
{
    for (int i = 0; i + 1 < length; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
    return length;
}

AVStream *track_stream(const Mp4SourcePrivate *p) { return p->format->streams[p->streamIndex]; }

// The next packet of the track into `packet`: its size, or -1 at the end of the file.
int read_track_packet(Mp4SourcePrivate *p, AVPacket *packet)
{
    for (;;) {
        int result = av_read_frame(p->format, packet);
        if (result < 0) {
            VLOG(0, "endof playback file, read -1\n");
            return -1;
        }
        if (packet->size <= 0)
            VLOG(0, "read pkt->size=%d\n", packet->size);
        if (packet->stream_index == p->streamIndex && packet->size > 0) {
            VLOG(3, "read packet from track%d stream=%d, size=%d, key=%d, pts=%lld\n", p->trackKind,
                 packet->stream_index, packet->size, packet->flags & AV_PKT_FLAG_KEY,
                 static_cast<long long>(packet->pts));
            return packet->size;
        }
        // Each packet of another stream, or without data, holds a reference from av_read_frame
        // that has to be dropped before the next read. The packet returned above stays referenced,
        // and its release is up to the caller.
        av_packet_unref(packet);
    }
}

int next_packet(Mp4SourcePrivate *p, bool key_only)
{
    for (;;) {
        // Releases the packet held so far, so its payload must have been copied out before this is
        // called.
        av_packet_unref(p->packet);
        int size = read_track_packet(p, p->packet);
        if (size < 0 || !key_only || (p->packet->flags & AV_PKT_FLAG_KEY))
            return size;
    }
}

// Fast play of video works by leaving frames out: key frames pass, and of the frames after each
// one only those mp4_fast_play_takes accepts. Audio, and video at normal or slow speed, passes
// whole.
int next_scaled_packet(Mp4SourcePrivate *p)
{
    for (;;) {
        int size = next_packet(p, false);
        if (size <= 0)
            return -1;
        if (p->trackKind != 0 || p->scale <= 1.0f)
            return size;
        if (p->packet->flags & AV_PKT_FLAG_KEY) {
            // The count restarts at each key frame, so the choice is made anew in every group.
            p->framesSinceKey = 0;
            return size;
        }
        ++p->framesSinceKey;
        if (mp4_fast_play_takes(p->framesSinceKey, p->gop, p->scale))
            return size;
    }
}

int64_t packet_time_us(const Mp4SourcePrivate *p, const AVPacket *packet)
{
    if (packet->pts == AV_NOPTS_VALUE)
        return 0;
    AVStream *stream = track_stream(p);
    int64_t since_start = 0;
    // Both values come from the file, so their difference may overflow. With a time base of
    // 1/90000, pts 93000 and start 3000 give 90000 ticks, or 1000000 us.
    if (__builtin_sub_overflow(packet->pts, stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0,
                               &since_start))
        return 0; // a time stamp no file of ours carries
    return av_rescale_q(since_start, stream->time_base, AVRational{1, 1000000});
}

// An interval in microseconds of at most kMaxIntervalUs; 0 for none (not a positive number).
uint32_t interval_us(double us)
{
    // Written as a negation so that NaN also yields 0; casting NaN to an integer is undefined.
    if (!(us >= 1))
        return 0;
    return static_cast<uint32_t>(std::min(us, kMaxIntervalUs));
}

// Runs once the next packet is loaded, so `continuation` describes the packet to be sent next, not
// the one just delivered. A muted track keeps its reference and its track fields as they are.
void update_after_packet(Mp4SourcePrivate *p)
{
    if (p->mute)
        return;
    p->timeReferenceUs += mp4_reference_step(p->interval, p->scale);
    p->track->continuation = static_cast<int32_t>(p->packet->pts);
    if (p->trackKind == 0)
        p->track->playbackStart = static_cast<float>(packet_time_us(p, p->packet));
}

// Seeks the file on its first stream and loads the track's next key packet. Its size, or
// -1 when the seek failed.
int seek_ms(Mp4SourcePrivate *p, int64_t ms)
{
    av_find_default_stream_index(p->format);
    AVStream *reference = p->format->streams[0];
    // The seek is made on stream 0, so the target is in that stream's ticks, whichever track is
    // played: 2000 ms at 1/90000 becomes 180000.
    int64_t target = av_rescale_q(ms, AVRational{1, 1000}, reference->time_base);
    int64_t end = reference->duration > 0 ? reference->duration : INT64_MAX;
    int status = avformat_seek_file(p->format, 0, 0, target, end, 0);
    if (status < 0)
        return -1;
    // The packet found is due now; the old reference belonged to the position left behind.
    p->timeReferenceUs = playback_now_us();
    if (p->profile != nullptr) {
        p->profile->video.continuation = -1;
        p->profile->audio.continuation = -1;
    }
    // A track that had run out can play again after a seek.
    p->atEnd = 0;
    VLOG(1, "Track%d seek status=%d, npt=%.03f, seekTime=%lld, end Time=%lld\n", p->trackKind, status,
         static_cast<double>(ms) / 1000.0, static_cast<long long>(target), static_cast<long long>(end));
    // Loads a key packet, because a video decoder cannot start on a frame that depends on earlier
    // ones.
    return next_packet(p, true);
}

// Counts packets between two key frames. The seek already consumed the first key packet, so with
// keys at packets 0, 30 and 60 the loop meets them at counts 30 and 60 and returns 30. A file that
// ends before the second of these keeps the previous p->gop. The file position moves, hence the
// second seek.
int measure_gop(Mp4SourcePrivate *p)
{
    if (seek_ms(p, 0) <= 0)
        return p->gop;
    AVPacket *probe = av_packet_alloc();
    if (probe == nullptr)
        return p->gop;
    int count = 0, first_key = -1, gop = p->gop;
    for (;;) {
        if (read_track_packet(p, probe) < 0) {
            VLOG(0, "Error\n");
            break;
        }
        ++count;
        bool key = probe->flags & AV_PKT_FLAG_KEY;
        av_packet_unref(probe);
        if (!key)
            continue;
        if (first_key >= 0) {
            gop = count - first_key;
            VLOG(1, "Gop is %d\n", gop);
            break;
        }
        first_key = count;
    }
    av_packet_free(&probe);
    // Back to the start: a client that sends no Range must get the first group too.
    seek_ms(p, 0);
    return gop;
}

// Frame rate and interval of the video track; from the frame count when the file has one,
// else from the stream's own rate, else 25 frames per second.
void video_timing(Mp4SourcePrivate *p, AVStream *stream, int *fps)
{
    double rate = 0;
    // 300 frames over 12 seconds give 25. A rate from the count makes the paced playback last as
    // long as the file says it does.
    if (stream->nb_frames > 0 && p->duration > 0)
        rate = static_cast<double>(stream->nb_frames) / p->duration;
    else if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
        rate = av_q2d(stream->avg_frame_rate);
    else if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0)
        rate = av_q2d(stream->r_frame_rate);
    if (!(rate > 0))
        rate = 25;
    // Keeps the division below away from zero and the rounded rate within an int.
    rate = std::clamp(rate, kMinFrameRate, kMaxFrameRate);
    *fps = static_cast<int>(std::floor(rate + 0.5));
    // Taken from the unrounded rate, so that pacing does not drift: 29.97 is described as 30
    // frames per second but paced at 33366 us.
    p->interval = interval_us(1000000.0 / rate);
}

// Interval of the audio track: its duration over its packet count, else the first
// packet's own duration.
void audio_timing(Mp4SourcePrivate *p, AVStream *stream)
{
    int64_t frames = stream->nb_frames;
    int first_size = p->packet->size;
    // For PCM the frame count is a count of samples, so it is turned into packets at two bytes per
    // sample: 48000 samples in packets of 1920 bytes make 50 packets, and over 6 seconds an
    // interval of 120000 us. Little-endian PCM gets here too, since setup_audio has already
    // renamed it to L16.
    if (p->codecId == CODEC_ID_PCM_L16 && frames > 0) {
        VLOG(1, "Audio track packet size= %d\n", first_size);
        frames = first_size > 0 ? static_cast<int64_t>(static_cast<double>(frames) * 2 / first_size) : 0;
    }
    if (frames > 0 && p->duration > 0)
        p->interval = interval_us(p->duration * 1000000.0 / static_cast<double>(frames));
    else if (p->packet->duration > 0)
        p->interval = interval_us(static_cast<double>(p->packet->duration) * av_q2d(stream->time_base) * 1000000.0);
    // With an interval of zero the reference would never advance and nothing would hold the
    // packets back.
    if (p->interval == 0)
        p->interval = 20000;
    VLOG(0, "Track%d duration=%.6f sec, Play frame interval = %dus, nb_frames=%lld(raw frames=%lld) frequency=%d\n",
         p->streamIndex, p->duration, p->interval, static_cast<long long>(frames),
         static_cast<long long>(stream->nb_frames), stream->codecpar->sample_rate);
}

int setup_video(Mp4SourcePrivate *p, AVStream *stream)
{
    StreamProfile *profile = p->profile;
    // The playback profile describes this file alone: nothing of an earlier file stays.
    profile->video = StreamTrack{};
    // Clears the audio side as well, so the video track has to be set up before the audio track of
    // the same profile; the other order would wipe the audio description.
    profile->audio = StreamTrack{};
    profile->audioOn = 0;
    StreamTrack &video = profile->video;
    int fps = 0;
    video_timing(p, stream, &fps);
    video.fps = fps;
    video.codecId = p->codecId;
    video.kind = 0;
    video.width = stream->codecpar->width;
    video.height = stream->codecpar->height;
    video.playbackEnd = p->duration;
    p->track = &video;
    // Also leaves the first key packet loaded in p->packet, which the return below depends on.
    p->gop = measure_gop(p);
    if (p->codecId == CODEC_ID_MPEG4) {
        Mpeg4_Config_Text(video.codecReply, video.width, video.height, video.fps);
    } else if (p->codecId == CODEC_ID_H264) {
        Mp4ParameterSets sets{};
        if (mp4_parse_avcc(stream->codecpar->extradata, stream->codecpar->extradata_size, &sets) == 0) {
            std::memcpy(video.sps, sets.sps, sizeof video.sps);
            video.spsLength = sets.spsLength;
            std::memcpy(video.pps, sets.pps, sizeof video.pps);
            video.ppsLength = sets.ppsLength;
            // A nonzero size makes copy_payload replace the NAL length fields with start codes;
            // for other codecs it stays 0 and packets are copied as they are.
            p->nalLengthSize = sets.nalLengthSize;
            VLOG(2, "spslen: %d, ppslen: %d\n", sets.spsLength, sets.ppsLength);
        } else {
            VLOG(kLogAlways, "H.264 track without a usable AVC configuration\n");
            return -1;
        }
    }
    VLOG(0, "Track%d duration=%.6f sec, Play frame interval = %dus, nb_frames=%lld, fps=%d\n", p->streamIndex,
         p->duration, p->interval, static_cast<long long>(stream->nb_frames), fps);
    // Without a loaded packet there is nothing for the first read to deliver, so the setup fails.
    return p->packet->size > 0 ? 0 : -1;
}

int setup_audio(Mp4SourcePrivate *p, AVStream *stream)
{
    if (Stream_Codec_Type(p->codecId) != 1)
        return -1;
    if (p->codecId == CODEC_ID_PCM_LE) {
        // The clients receive network-order L16.
        p->codecId = CODEC_ID_PCM_L16;
        p->transform = swap16;
    }
    // The track's first packet is loaded now, from the start like the video.
    if (seek_ms(p, 0) <= 0)
        return -1;
    // Must follow the seek: it reads the size and duration of the packet the seek loaded.
    audio_timing(p, stream);
    StreamTrack &audio = p->profile->audio;
    audio.codecId = p->codecId;
    audio.kind = 1;
    audio.playbackEnd = p->duration;
    // Replaces the -1 that the seek above left here.
    audio.continuation = 0;
    p->track = &audio;
    p->profile->audioOn = 1;
    return 0;
}

// Copies the current packet's payload into the caller's buffer; -1 when it does not fit or
// is malformed (the packet is then dropped).
int copy_payload(Mp4SourcePrivate *p, uint8_t *buffer, int size)
{
    const AVPacket *packet = p->packet;
    if (p->nalLengthSize > 0) {
        int length = mp4_length_to_start_codes(buffer, size, packet->data, packet->size, p->nalLengthSize);
        if (length < 0)
            VLOG(kLogAlways, "H.264 packet of %d bytes with NAL lengths past its end: dropped\n", packet->size);
        return length;
    }
    if (packet->size > size) {
        VLOG(kLogAlways, "packet of %d bytes does not fit %d: dropped\n", packet->size, size);
        return -1;
    }
    // The transform writes as many bytes as it reads, so the size check above covers it.
    if (p->transform != nullptr)
        return p->transform(buffer, packet->data, packet->size);
    std::memcpy(buffer, packet->data, static_cast<std::size_t>(packet->size));
    return packet->size;
}

// The end of the track: the video ends the playback; the audio goes quiet, and the
// playback goes on to the end of its video.
int track_end(Mp4SourcePrivate *p)
{
    if (p->trackKind == 1) {
        p->atEnd = 1;
        return 0;
    }
    return -1;
}

} // namespace

// Decides whether a frame after a key frame is sent in fast play. With a group of 30 at scale 4
// the limit is 30 / 4 = 7, so frames 1 to 6 pass, which with the key frame makes 7 of 30. Frames
// are taken from the front of the group without gaps, so none is sent whose predecessors in the
// group were skipped.
bool mp4_fast_play_takes(int framesSinceKey, int gop, float scale)
{
    // NaN fails this comparison as well and never reaches the cast.
    if (!(scale >= 1.0f))
        return false;
    int whole = static_cast<int>(std::min(scale, kStreamScaleMax));
    return framesSinceKey < gop / whole;
}

// How far the reference moves per packet sent. Slow play stretches the interval by a whole factor:
// 40000 us at scale 0.5 becomes 80000, and 0.3 gives a factor of 3. Fast play keeps the plain
// interval, because its speed comes from the frames left out.
int64_t mp4_reference_step(uint32_t interval, float scale)
{
    if (scale > 0 && scale < 1.0f)
        return static_cast<int64_t>(interval) * static_cast<int64_t>(1.0f / std::max(scale, kStreamScaleMin));
    return interval;
}

// Takes the first SPS and the first PPS of an AVC configuration record. The SPS starts at byte 8;
// after it come a count byte, two length bytes and the PPS, hence the 11 fixed bytes in the
// checks. An SPS of 20 bytes puts the PPS length at bytes 29 and 30 and its data at 31, so a PPS
// of 4 bytes needs a record of at least 35.
int mp4_parse_avcc(const uint8_t *data, int length, Mp4ParameterSets *sets)
{
    *sets = Mp4ParameterSets{};
    if (data == nullptr || length <= 10 || data[0] != 1)
        return -1;
    int sps_length = data[6] << 8 | data[7];
    // Has to come before the PPS length is read, as that length sits behind the SPS.
    if (length < 11 + sps_length || sps_length > static_cast<int>(sizeof sets->sps))
        return -1;
    int pps_length = data[sps_length + 9] << 8 | data[sps_length + 10];
    if (length < 11 + sps_length + pps_length || pps_length > static_cast<int>(sizeof sets->pps))
        return -1;
    std::memcpy(sets->sps, data + 8, static_cast<std::size_t>(sps_length));
    std::memcpy(sets->pps, data + sps_length + 11, static_cast<std::size_t>(pps_length));
    sets->spsLength = sps_length;
    sets->ppsLength = pps_length;
    // The low two bits hold the size minus one: 0xFF gives 4, 0xFD gives 2.
    sets->nalLengthSize = (data[4] & 3) + 1;
    VLOG(1, "SPS Length: %d\n", sps_length);
    VLOG(1, "PPS Length: %d\n", pps_length);
    // An empty set counts as failure, although `sets` has been filled by then.
    return sps_length > 0 && pps_length > 0 ? 0 : -1;
}

// Rewrites each length-prefixed NAL unit with a four-byte start code. With length fields of 4
// bytes the size stays the same; with 2 bytes the output grows by 2 per unit, so it can exceed the
// input. The buffers must not overlap, and on -1 `out` may hold the units written so far.
int mp4_length_to_start_codes(uint8_t *out, int capacity, const uint8_t *in, int length, int lengthSize)
{
    int read = 0, written = 0;
    while (read < length) {
        if (length - read < lengthSize)
            return -1;
        uint32_t nal = 0;
        for (int i = 0; i < lengthSize; ++i)
            nal = nal << 8 | in[read + i];
        read += lengthSize;
        // The length is compared unsigned, so a value above INT_MAX is caught here, and the sum is
        // made in 64 bits so that it cannot wrap before it meets the capacity.
        if (nal > static_cast<uint32_t>(length - read) || written + 4 + static_cast<int64_t>(nal) > capacity)
            return -1;
        static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
        std::memcpy(out + written, kStartCode, 4);
        std::memcpy(out + written + 4, in + read, nal);
        written += 4 + static_cast<int>(nal);
        read += static_cast<int>(nal);
    }
    return written;
}

int Source_Mp4_Open(void *priv, const char *path)
{
    Mp4SourcePrivate *p = self(priv);
    if (p == nullptr || path == nullptr || path[0] == '\0')
        return -1;
    char resolved[PATH_MAX];
    if (playback_resolve_path(path, resolved, sizeof resolved) != 0) {
        VLOG(kLogAlways, "Fail to open input playback file. err code: %d\n", AVERROR(ENOENT));
        return -1;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
    av_dict_set(&options, "protocol_whitelist", kProtocolWhitelist, 0);
    // p->format has to be null on entry: the private block is not cleared here, and libavformat
    // takes a non-null pointer for a context allocated by the caller.
    int result = avformat_open_input(&p->format, resolved, nullptr, &options);
    // Frees the entries libavformat did not consume, on success and failure alike.
    av_dict_free(&options);
    if (result < 0) {
        VLOG(kLogAlways, "Fail to open input playback file. err code: %d\n", result);
        p->format = nullptr;
        return -1;
    }
    VLOG(kLogAlways, "Succeed in opening playback file with %d tracks\n", p->format->nb_streams);
    // Marks the source as opened; Setup and is_ready test this pointer.
    p->demuxer = &mp4_demuxer;
    return 0;
}

int Source_Mp4_Setup(void *priv, ClientNode *client, StreamProfile *profile, int track)
{
    Mp4SourcePrivate *p = self(priv);
    if (p == nullptr || p->demuxer == nullptr || p->format == nullptr || profile == nullptr) {
        VLOG(kLogAlways, "no playback was found\n");
        return -1;
    }
    if (avformat_find_stream_info(p->format, nullptr) < 0) {
        VLOG(kLogAlways, "Couldn't find stream information\n");
        return -1;
    }
    if (client != nullptr)
        client->profile = profile;
    // Until the setup is through, reads return 0 and commands are ignored; each failure below
    // leaves it so.
    p->ready = 0;
    p->mute = 1;
    p->trackKind = track;
    p->profile = profile;
    p->demuxer->read_header(nullptr);
    AVMediaType wanted = track == 0 ? AVMEDIA_TYPE_VIDEO : track == 1 ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_UNKNOWN;
    int index = -1;
    for (unsigned i = 0; i < p->format->nb_streams && index < 0; ++i) {
        if (p->format->streams[i]->codecpar->codec_type == wanted)
            index = static_cast<int>(i);
    }
    if (index < 0) {
        VLOG(kLogAlways, "Unknow track type %d\n", track);
        return -1;
    }
    AVStream *stream = p->format->streams[index];
    VLOG(kLogAlways, "Track-%d id: %d [%s], %d\n", index, stream->codecpar->codec_id,
         avcodec_get_name(stream->codecpar->codec_id), stream->codecpar->codec_type);
    // A repeated setup reuses the packet it already has.
    if (p->packet == nullptr)
        p->packet = av_packet_alloc();
    if (p->packet == nullptr)
        return -1;
    // Set before the track setup runs, because read_track_packet filters on it. Stream, packet,
    // scale and reference exist once per private block, so one block plays one track.
    p->streamIndex = index;
    p->scale = 1.0f;
    p->codecId = codec_of(stream->codecpar->codec_id);
    p->transform = nullptr;
    p->nalLengthSize = 0;
    p->timeBase = av_q2d(stream->time_base);
    // The stream's duration counts in its own ticks, the container's in AV_TIME_BASE units: 900000
    // ticks at 1/90000 are 10 seconds.
    if (stream->duration > 0)
        p->duration = static_cast<float>(stream->duration * p->timeBase);
    else if (p->format->duration > 0)
        p->duration = static_cast<float>(p->format->duration) / AV_TIME_BASE;
    p->ready = 1;
    p->mute = 0;
    int result = track == 0 ? setup_video(p, stream) : setup_audio(p, stream);
    if (result != 0) {
        p->ready = 0;
        return -1;
    }
    VLOG(0, "Initial track %d with index %d success\n", track, index);
    return 0;
}

// Delivers the held packet, then loads the next. 0 means nothing to send this time, -1 the end of
// the playback.
int Source_Mp4_ReadFrame(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp, int, int *)
{
    Mp4SourcePrivate *p = self(priv);
    if (!is_ready(p) || p->mute || buffer == nullptr)
        return 0;
    if (p->atEnd)
        return track_end(p);
    int64_t now = playback_now_us();
    int64_t ahead = p->timeReferenceUs - now;
    if (ahead > static_cast<int64_t>(kAheadIntervals) * p->interval) {
        usleep(kAheadSleepUs);
        return 0;
    }
    // Only logged: a late packet is still sent, and as the reference moves one interval per
    // packet, following ones go out without waiting until the lead is back.
    if (ahead < static_cast<int64_t>(p->interval))
        VLOG(1, "Track%d too late, diff=%lld\n", p->streamIndex, static_cast<long long>(ahead));
    if (p->packet->size <= 0)
        return p->packet->size == 0 ? 0 : -1;
    if (codec != nullptr)
        *codec = p->codecId;
    // Read before the reference is advanced, so the stamp belongs to the packet being delivered.
    if (stamp != nullptr)
        *stamp = playback_stamp(p->timeReferenceUs);
    // Must precede the load below, which releases this payload.
    int length = copy_payload(p, buffer, size);
    if (next_scaled_packet(p) < 0) {
        // The last packet: delivered now, the end reported by the next read.
        p->atEnd = 1;
        return length > 0 ? length : track_end(p);
    }
    update_after_packet(p);
    // A packet that was dropped still used up its interval, so those after it keep their times.
    return length > 0 ? length : 0;
}

int Source_Mp4_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp)
{
    return Source_Mp4_ReadFrame(priv, codec, buffer, size, stamp, 0, nullptr);
}

int Source_Mp4_Command(void *priv, const char *text, int)
{
    Mp4SourcePrivate *p = self(priv);
    if (text == nullptr)
        return 0;
    if (!is_ready(p)) {
        VLOG(2, "Track%d not ready ignore command %s\n", p != nullptr ? p->trackKind : -1, text);
        return 0;
    }
    if (strncasecmp(text, "Scale=", 6) == 0) {
        float scale = static_cast<float>(std::atof(text + 6));
        // Text without a number parses as 0 and is refused here, as is NaN.
        if (!(scale > 0)) {
            VLOG(kLogAlways, "Track%d scale %s refused\n", p->trackKind, text + 6);
            return 0;
        }
        scale = std::clamp(scale, kStreamScaleMin, kStreamScaleMax);
        // The lead or lag built up at the old speed is not carried into the new one.
        p->timeReferenceUs = playback_now_us();
        p->scale = scale;
        VLOG(0, "Track%d new scale = %f\n", p->trackKind, scale);
        p->framesSinceKey = 0;
        if (p->trackKind == 1) {
            // Audio plays at exactly normal speed or not at all. While it is muted, the update
            // below changes nothing.
            p->mute = scale != 1.0f;
            VLOG(0, "Change track%d mute status =>%d due to scale changed %f\n", p->trackKind, p->mute, scale);
        }
        update_after_packet(p);
    } else if (strncasecmp(text, "NPT=", 4) == 0) {
        double npt = std::atof(text + 4);
        if (std::isnan(npt)) {
            VLOG(kLogAlways, "Track%d position %s refused\n", p->trackKind, text + 4);
            return 0;
        }
        // Within the file: a position past its end seeks to the end.
        double end = p->duration > 0 ? std::min<double>(p->duration, kMaxPositionSeconds) : kMaxPositionSeconds;
        // A negative position becomes the start.
        p->npt = static_cast<float>(std::clamp(npt, 0.0, end));
        if (seek_ms(p, static_cast<int64_t>(static_cast<double>(p->npt) * 1000.0)) < 1) {
            std::printf("Playback seek failed\n");
            return 0;
        }
        update_after_packet(p);
        VLOG(0, "Track%d new npt = %f\n", p->trackKind, p->npt);
    } else if (strncasecmp(text, "ResumeFromPause", 15) == 0) {
        // The clock ran on during the pause. With the old reference, a pause of 10 seconds would
        // make 10 seconds of packets overdue, and they would leave in one burst.
        p->timeReferenceUs = playback_now_us();
        update_after_packet(p);
    }
    return 0;
}

void Source_Mp4_Close(void *priv)
{
    Mp4SourcePrivate *p = self(priv);
    if (p == nullptr)
        return;
    // Accepts null and resets the pointer, as avformat_close_input does, so a second close finds
    // nothing left to free.
    av_packet_free(&p->packet);
    if (p->format != nullptr) {
        if (p->demuxer != nullptr)
            p->demuxer->read_close(nullptr);
        avformat_close_input(&p->format);
        VLOG(0, "Close playback file\n");
    }
    p->ready = 0;
}

int Source_Mp4_Position(void *priv)
{
    Mp4SourcePrivate *p = self(priv);
    if (!is_ready(p) || p->packet == nullptr)
        return 0;
    // Position of the held packet, the next to be sent. A time stamp before the stream's start
    // would be negative and counts as 0.
    int64_t ms = std::clamp<int64_t>(packet_time_us(p, p->packet) / 1000, 0, INT_MAX);
    VLOG(1, "Current pts %lld, relative playing time %u\n", static_cast<long long>(p->packet->pts),
         static_cast<unsigned>(ms));
    return static_cast<int>(ms);
}

// Stubs behind the common demuxer interface: packets are read through libavformat directly, so
// read_packet reports the end at once. Setup and Close pass a null context, which these functions
// must go on ignoring.
const MediaDemuxer mp4_demuxer = {
    .name = "mp4",
    .privSize = 0,
    .read_probe = [](const uint8_t *) { return 1; },
    .read_header = [](DemuxContext *) { return 0; },
    .read_packet = [](DemuxContext *, DemuxPacket *) { return -1; },
    .read_close = [](DemuxContext *) { return 0; },
    .is_key_frame = [](int, const DemuxPacket *) { return 0; },
    .next = nullptr,
};

StreamSource mp4_source = {
    .name = "mp4",
    .privateSize = sizeof(Mp4SourcePrivate),
    .Open = Source_Mp4_Open,
    .Read = Source_Mp4_Read,
    .ReadFrame = Source_Mp4_ReadFrame,
    .Command = Source_Mp4_Command,
    .Close = Source_Mp4_Close,
    .Setup = Source_Mp4_Setup,
    .Position = Source_Mp4_Position,
    .Start = nullptr,
    // Paced by the playback clock: the profile pass waits its due time, not on a descriptor.
    .Descriptor = nullptr,
    .next = nullptr,
};
