#include "stream_source_avi.h"

#include "stream_demux_avi.h"
#include "stream_config.h"
#include "stream_playback_file.h"

#include "camera_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <strings.h>
#include <unistd.h>

namespace {

// How long one Read waits at most for a packet that is not due yet: the profile thread
// must come back to its clients' requests.
constexpr int64_t kMaxWaitUs = 10000;
// Chunks looked at to find the first video chunk's parameter sets.
constexpr int kParameterSetSearch = 64;
// How far into the movi data the open step looks: for the first chunk's head, and in all
// for the parameter sets. A file without a chunk there is refused.
constexpr int64_t kOpenSearchBytes = 1 << 20;
// Bytes without a chunk one Read passes over before it returns (with nothing), so that
// the profile thread comes back to its clients between stretches of filler.
constexpr int64_t kReadScanLimit = 256 * 1024;
// Packets of streams the description does not carry one Read passes over at most.
constexpr int kPacketsPerRead = 64;

AviSourcePrivate *self(void *priv) { return static_cast<AviSourcePrivate *>(priv); }

int start_code_length(const uint8_t *data, int at, int length)
{
    if (at + 3 <= length && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1)
        return 3;
    if (at + 4 <= length && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 && data[at + 3] == 1)
        return 4;
    return 0;
}

// Copies the first NAL unit of `type` (from its header byte to the next start code).
int find_nal(uint8_t *out, int32_t *out_length, int type, const uint8_t *data, int length)
{
    std::memset(out, 0, 256);
    *out_length = 0;
    for (int at = 0; at < length;) {
        int code = start_code_length(data, at, length);
        if (code == 0) {
            ++at;
            continue;
        }
        int begin = at + code;
        if (begin >= length || (data[begin] & 0x1f) != type) {
            at = begin;
            continue;
        }
        int end = begin;
        while (end < length && start_code_length(data, end, length) == 0)
            ++end;
        if (end - begin > 256) {
            VLOG(kLogAlways, "parameter set of %d bytes is longer than 256: not taken\n", end - begin);
            return -1;
        }
        std::memcpy(out, data + begin, static_cast<std::size_t>(end - begin));
        *out_length = end - begin;
        return 0;
    }
    return -1;
}

void reset_counters(AviSourcePrivate *p)
{
    for (int i = 0; i < p->demux.streamCount; ++i)
        p->demux.streams[i]->avi->counter = 0;
}

void rewind_movi(AviSourcePrivate *p)
{
    abuf_seek(&p->reader, p->moviStart, SEEK_SET);
    reset_counters(p);
}

// Whether a chunk of any stream begins within kOpenSearchBytes of the movi data; the
// reader is back at its start after.
bool first_chunk_found(AviSourcePrivate *p)
{
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[kPlaybackFrameMax]);
    if (data == nullptr)
        return false;
    auto *avi = static_cast<AviContext *>(p->demux.priv);
    avi->scanLimit = kOpenSearchBytes;
    DemuxPacket packet{};
    packet.data = data.get();
    packet.capacity = kPlaybackFrameMax;
    bool found = p->demuxer->read_packet(&p->demux, &packet) >= 0;
    avi->scanLimit = kReadScanLimit;
    rewind_movi(p);
    return found;
}

// The parameter sets of the file's first video chunk, looked for within kOpenSearchBytes
// of the movi data; the reader then goes back to the start of the movi data, so that Read
// delivers every chunk from the first.
void take_parameter_sets(AviSourcePrivate *p, int video_stream, StreamTrack *video)
{
    int64_t width = std::max(video->width, 16), height = std::max(video->height, 16);
    int capacity = static_cast<int>(std::min<int64_t>(width * height + 1, kPlaybackFrameMax));
    auto *data = static_cast<uint8_t *>(std::calloc(1, static_cast<std::size_t>(capacity)));
    if (data == nullptr) {
        std::printf("first_packet.data malloc fail!!\n");
        return;
    }
    DemuxPacket packet{};
    for (int i = 0; i < kParameterSetSearch && abuf_tell(&p->reader) - p->moviStart < kOpenSearchBytes; ++i) {
        packet = DemuxPacket{};
        packet.data = data;
        packet.capacity = capacity;
        if (p->demuxer->read_packet(&p->demux, &packet) < 0)
            break;
        if (packet.streamIndex != video_stream)
            continue;
        AviParameterSets sets{};
        Avi_Get_Sps(&sets, packet.data, packet.size);
        Avi_Get_Pps(&sets, packet.data, packet.size);
        std::memcpy(video->sps, sets.sps, sizeof video->sps);
        video->spsLength = sets.spsLength;
        std::memcpy(video->pps, sets.pps, sizeof video->pps);
        video->ppsLength = sets.ppsLength;
        std::printf("spslen:%d ppslen:%d \n", sets.spsLength, sets.ppsLength);
        break;
    }
    std::free(data);
    rewind_movi(p);
}

int codec_of(const AviSourcePrivate *p, int stream)
{
    if (stream < 0 || stream >= p->demux.streamCount || p->demux.streams[stream]->codec == nullptr)
        return 0;
    return p->demux.streams[stream]->codec->codecId;
}

// Reads the next packet of a described stream into the held buffer: its size, 0 when none
// came within this read's share of the file, -1 at the end.
int load_packet(AviSourcePrivate *p)
{
    for (int i = 0; i < kPacketsPerRead; ++i) {
        p->packet = DemuxPacket{};
        p->packet.data = p->held;
        p->packet.capacity = p->heldCapacity;
        int size = p->demuxer->read_packet(&p->demux, &p->packet);
        if (size == kDemuxAgain)
            return 0;
        if (size < 0)
            return -1;
        int codec = codec_of(p, p->packet.streamIndex);
        if (codec == 0 || Stream_Codec_Type(codec) < 0)
            continue; // a stream the description does not carry
        p->holding = 1;
        return size;
    }
    return 0;
}

} // namespace

int Mpeg4_Config_Text(char *buffer, int width, int height, int fps)
{
    if (buffer == nullptr)
        return 0;
    unsigned rate = (static_cast<unsigned>(fps) & 0x1FFF) << 3 | 5;
    unsigned size = (static_cast<unsigned>(width) & 0x1FFF) << 19 | 1u << 18 |
                    (static_cast<unsigned>(height) & 0x1FFF) << 5 | 0x14;
    return std::sprintf(buffer, "000001b001000001b58913000001000000012000c48d88%04x%08x63", rate, size);
}

int Avi_Get_Sps(AviParameterSets *record, const uint8_t *data, int length)
{
    int result = find_nal(record->sps, &record->spsLength, 7, data, length);
    VLOG(1, "SPS Length: %d\n", record->spsLength);
    return result == 0 && record->spsLength > 0 ? 0 : -1;
}

int Avi_Get_Pps(AviParameterSets *record, const uint8_t *data, int length)
{
    int result = find_nal(record->pps, &record->ppsLength, 8, data, length);
    VLOG(1, "PPS Length: %d\n", record->ppsLength);
    return result == 0 && record->ppsLength > 0 ? 0 : -1;
}

int Source_Avi_Open(void *priv, const char *path)
{
    AviSourcePrivate *p = self(priv);
    if (p == nullptr)
        return 0;
    std::memset(p, 0, sizeof *p);
    p->fd = -1;
    Demuxer_Register_All();
    if (path == nullptr || path[0] == '\0')
        return 0;
    char resolved[PATH_MAX];
    if (playback_resolve_path(path, resolved, sizeof resolved) != 0) {
        std::printf("Open file %s fail\n", path);
        return -1;
    }
    p->fd = open(resolved, O_RDONLY | O_CLOEXEC);
    if (p->fd <= 0) {
        std::printf("Open file %s fail\n", path);
        return -1;
    }
    int result = abuf_fdopen(&p->reader, p->fd, 0);
    if (result != 0) {
        std::printf("abuf_fdopen fail[%d]\n", result);
        return -1;
    }
    p->demux.pb = &p->reader;
    uint8_t probe[1] = {};
    p->demuxer = Demuxer_Probe(probe);
    std::printf("get playback name: %s\n", p->demuxer != nullptr ? p->demuxer->name : "");
    return p->demuxer != nullptr ? 0 : -1;
}

int Source_Avi_Setup(void *priv, ClientNode *client, StreamProfile *profile, int)
{
    AviSourcePrivate *p = self(priv);
    if (p == nullptr || p->demuxer == nullptr || profile == nullptr)
        return -1;
    if (client != nullptr)
        client->profile = profile;
    if (p->demux.priv == nullptr) {
        p->demux.priv = std::calloc(1, static_cast<std::size_t>(p->demuxer->privSize));
        if (p->demux.priv == nullptr)
            return -1;
        // A file without a readable header is refused rather than described without tracks.
        if (p->demuxer->read_header(&p->demux) != 0) {
            VLOG(kLogAlways, "playback file has no readable AVI header\n");
            return -1;
        }
        p->moviStart = abuf_tell(&p->reader);
        // A movi list that holds no chunk near its start (filler, damage, or an open end
        // over data that is no AVI) would be scanned to its end: it is refused at once.
        if (!first_chunk_found(p)) {
            VLOG(kLogAlways, "playback file has no AVI chunk in the first %lld bytes of its movi list: refused\n",
                 static_cast<long long>(kOpenSearchBytes));
            return -1;
        }
    }
    // The playback profile describes this file alone: nothing of an earlier file stays.
    profile->video = StreamTrack{};
    profile->audio = StreamTrack{};
    profile->audioOn = 0;
    int video_stream = -1;
    for (int i = 0; i < p->demux.streamCount; ++i) {
        DemuxStream *stream = p->demux.streams[i];
        if (stream->codec == nullptr)
            continue;
        std::printf("stream-%d id: %d [%s], %d\n", i, stream->codec->codecId, "", stream->codec->type);
        if (stream->codec->type == 0 && video_stream < 0) {
            StreamTrack &video = profile->video;
            video.codecId = stream->codec->codecId;
            video.kind = 0;
            video.width = stream->width;
            video.height = stream->height;
            video.fps = stream->scale > 0 ? stream->rate / stream->scale : 0;
            video.fps -= video.fps % 5;
            video_stream = i;
            if (video.codecId == CODEC_ID_MPEG4)
                Mpeg4_Config_Text(video.codecReply, video.width, video.height, video.fps);
        } else if (stream->codec->type == 1 && Stream_Codec_Type(stream->codec->codecId) == 1) {
            profile->audio.codecId = stream->codec->codecId;
            profile->audio.kind = 1;
            profile->audioOn = 1;
        }
    }
    if (video_stream < 0 || Stream_Codec_Type(profile->video.codecId) != 0) {
        VLOG(kLogAlways, "playback file has no video stream we can send\n");
        return -1;
    }
    if (profile->video.codecId == CODEC_ID_H264)
        take_parameter_sets(p, video_stream, &profile->video);
    return 0;
}

int Source_Avi_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp)
{
    AviSourcePrivate *p = self(priv);
    if (p == nullptr || p->demuxer == nullptr || p->demux.priv == nullptr || buffer == nullptr)
        return 0;
    if (p->held == nullptr || p->heldCapacity != size) {
        std::free(p->held);
        p->held = static_cast<uint8_t *>(std::malloc(static_cast<std::size_t>(size)));
        p->heldCapacity = p->held != nullptr ? size : 0;
        p->holding = 0;
        if (p->held == nullptr)
            return -1;
    }
    if (!p->holding) {
        int loaded = load_packet(p);
        if (loaded < 0)
            return -1;
        if (!p->holding)
            return 0; // nothing found yet: the profile thread serves its clients meanwhile
    }
    int64_t now = playback_now_us();
    int64_t pts = p->packet.pts != kDemuxNoPts ? p->packet.pts : 0;
    if (!p->referenceSet) {
        p->referenceUs = now - pts;
        p->referenceSet = 1;
    }
    int64_t due = 0;
    if (__builtin_add_overflow(p->referenceUs, pts, &due))
        due = INT64_MAX; // never due: the playback ends with its client

    if (due - now > kMaxWaitUs) {
        usleep(static_cast<useconds_t>(kMaxWaitUs));
        return 0;
    }
    if (due > now)
        usleep(static_cast<useconds_t>(due - now));
    std::memcpy(buffer, p->packet.data, static_cast<std::size_t>(p->packet.size));
    if (codec != nullptr)
        *codec = codec_of(p, p->packet.streamIndex);
    if (stamp != nullptr)
        *stamp = playback_stamp(due);
    p->holding = 0;
    return p->packet.size;
}

int Source_Avi_Command(void *priv, const char *text, int)
{
    AviSourcePrivate *p = self(priv);
    if (p == nullptr || text == nullptr)
        return 0;
    // Resuming restarts the pace at the held packet; there is no seeking and no scale.
    if (strncasecmp(text, "ResumeFromPause", 15) == 0)
        p->referenceSet = 0;
    return 0;
}

void Source_Avi_Close(void *priv)
{
    AviSourcePrivate *p = self(priv);
    if (p == nullptr)
        return;
    if (p->demuxer != nullptr && p->demuxer->read_close != nullptr)
        p->demuxer->read_close(&p->demux);
    std::free(p->demux.priv);
    p->demux.priv = nullptr;
    abuf_close(&p->reader);
    if (p->fd > 0)
        close(p->fd);
    p->fd = -1;
    std::free(p->held);
    p->held = nullptr;
    p->holding = 0;
}

StreamSource avi_source = {
    .name = "avi",
    .privateSize = sizeof(AviSourcePrivate),
    .Open = Source_Avi_Open,
    .Read = Source_Avi_Read,
    .ReadFrame = nullptr,
    .Command = Source_Avi_Command,
    .Close = Source_Avi_Close,
    .Setup = Source_Avi_Setup,
    .Position = nullptr,
    .Start = nullptr,
    // Paced by the playback clock: the profile pass waits its due time, not on a descriptor.
    .Descriptor = nullptr,
    .next = nullptr,
};
