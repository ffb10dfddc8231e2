// The "ffmpeg" sink: muxes H.264, MPEG-4 or JPEG video and the profile's audio into MP4,
// 3GP, MOV or AVI files through libavformat.
//
// Video time stamps follow the frames' capture times in the video stream's time base (a
// frame not later than the previous one gets one frame's duration), so they rise
// strictly. Audio packets carry their capture time relative to the file's first video
// frame in 1/8000 s, never before the end of the previous audio packet; audio older than
// the first video frame is dropped.
//
// MP4, MOV and 3GP files are written as fragments, each beginning with a key frame and
// its own index (moof), after a header without samples: the file on disk plays up to
// its last whole fragment at any moment, also when korrel is killed before the trailer.
//
// That header carries the H.264 parameter sets. When the video source's codec reply had
// none (tavrind answers before its encoder's first key frame), the header waits for the
// first key frame and takes them from it; the frames before it are dropped, since nothing
// could decode them.
#include "acodec.h"
#include "korrel_log.h"
#include "media_sink.h"

#include "camera_root.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr int kWriteTries = 4;
constexpr int kAudioRate = 8000;
constexpr int64_t kCommitMinSize = 1024;
constexpr const char *kFragmentFlags = "frag_keyframe+empty_moov+default_base_moof";

using G711Decoder = void (*)(int count, const uint8_t *in, int16_t *out);

struct FfmpegSinkState {
    char path[512];          // the camera path being written
    const AVOutputFormat *format;
    AVFormatContext *context;
    AVStream *audio;
    AVStream *video;
    int fps;
    int64_t video_frames, audio_frames;
    timeval last_video;      // seconds 0 before the first frame
    timeval first_video;
    int64_t next_pts;
    int64_t audio_end;       // end of the last audio packet, 1/8000 s
    G711Decoder g711;
    int audio_codec;
    int remote;
    int write_failed;
    bool header_written;
    int64_t dropped_before_header; // video frames that came before the parameter sets
};

FfmpegSinkState *state_of(SinkHandle *handle) { return static_cast<FfmpegSinkState *>(handle->state); }

AVCodecID video_codec_id(int codec)
{
    switch (codec) {
    case kSourceCodecH264: return AV_CODEC_ID_H264;
    case kSourceCodecMpeg4: return AV_CODEC_ID_MPEG4;
    case kSourceCodecJpeg: return AV_CODEC_ID_MJPEG;
    default: return AV_CODEC_ID_NONE;
    }
}

AVCodecID audio_codec_id(int codec)
{
    switch (codec) {
    case 4: return AV_CODEC_ID_AAC;
    case 5: return AV_CODEC_ID_AMR_NB;
    case 6: return AV_CODEC_ID_ADPCM_G726;
    case 7: return AV_CODEC_ID_ADPCM_G722;
    case 9: return AV_CODEC_ID_PCM_S16BE;
    case 10: return AV_CODEC_ID_PCM_U16LE;
    case 11: return AV_CODEC_ID_PCM_U16BE;
    case 12: return AV_CODEC_ID_PCM_S8;
    case 13: return AV_CODEC_ID_PCM_U8;
    case 8:
    case 14:
    case 15: return AV_CODEC_ID_PCM_S16LE;
    default: return AV_CODEC_ID_NONE;
    }
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

const char *container_of(const SinkFileInfo &info)
{
    if (strcasecmp(info.format, "mp4") == 0 && info.profile.audio) {
        switch (info.profile.audio_codec) {
        case kSourceCodecAmr: return "3gp";
        case kSourceCodecPcm:
        case kSourceCodecAlaw:
        case kSourceCodecUlaw: return "mov";
        default: break;
        }
    }
    return info.format;
}

// The QuickTime family (mp4, mov, 3gp) keeps its index in one box written at the end;
// these are written in fragments instead (see the top of the file).
bool writes_fragments(const AVOutputFormat *format)
{
    const AVClass *options = format->priv_class;
    return options && av_opt_find(&options, "movflags", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

// Samples in an audio packet of `bytes` bytes as stored.
int64_t audio_samples(AVCodecID id, int bytes)
{
    switch (id) {
    case AV_CODEC_ID_AAC: return 1024;
    case AV_CODEC_ID_AMR_NB: return 160;
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8: return bytes;
    default: return is_pcm(id) ? bytes / 2 : 160;
    }
}

void free_context(FfmpegSinkState *s)
{
    if (s->context) {
        if (s->context->pb)
            avio_closep(&s->context->pb);
        avformat_free_context(s->context);
    }
    s->context = nullptr;
    s->audio = s->video = nullptr;
}

// Fails an open: nothing of the file is left behind.
int fail_open(FfmpegSinkState *s, const std::string &file)
{
    free_context(s);
    if (!file.empty())
        std::filesystem::remove(file);
    return -1;
}

int add_video_stream(FfmpegSinkState *s, const StreamProfileInfo &profile, AVCodecID codec)
{
    AVStream *st = avformat_new_stream(s->context, nullptr);
    if (!st)
        return -1;
    st->id = 0;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = codec;
    par->bit_rate = profile.bitrate;
    par->width = profile.width;
    par->height = profile.height;
    st->time_base = AVRational{1, s->fps};
    st->avg_frame_rate = AVRational{s->fps, 1};
    if (profile.extradata_len > 0) {
        par->extradata = static_cast<uint8_t *>(av_mallocz(profile.extradata_len + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return -1;
        std::memcpy(par->extradata, profile.extradata, profile.extradata_len);
        par->extradata_size = profile.extradata_len;
        VLOG(kLogAlways, "add video extradata (len=%d)\n", profile.extradata_len);
    }
    s->video = st;
    return 0;
}

int add_audio_stream(FfmpegSinkState *s, AVCodecID codec)
{
    AVStream *st = avformat_new_stream(s->context, nullptr);
    if (!st)
        return -1;
    st->id = 1;
    AVCodecParameters *par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = codec;
    par->format = AV_SAMPLE_FMT_S16;
    par->sample_rate = kAudioRate;
    av_channel_layout_default(&par->ch_layout, 1);
    par->bit_rate = 16000;
    par->frame_size = is_pcm(codec) ? 1 : (codec == AV_CODEC_ID_AMR_NB ? 160 : 1024);
    if (is_pcm(codec)) {
        par->bits_per_coded_sample = av_get_bits_per_sample(codec);
        par->block_align = par->bits_per_coded_sample / 8;
        par->bit_rate = static_cast<int64_t>(kAudioRate) * par->bits_per_coded_sample;
    }
    VLOG(kLogAlways, "audio bit_rate=%d\n", static_cast<int>(par->bit_rate));
    if (codec == AV_CODEC_ID_AAC) {
        par->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            return -1;
        par->extradata[0] = 0x15; // AAC LC, 8000 Hz, mono
        par->extradata[1] = 0x88;
        par->extradata_size = 2;
    }
    st->time_base = AVRational{1, kAudioRate};
    s->audio = st;
    return 0;
}

// The SPS and PPS NAL units of an Annex-B frame, each behind a four-byte start code (the
// form of the profile's extradata); empty unless the frame holds both.
std::vector<uint8_t> parameter_sets_of(const uint8_t *data, std::size_t size)
{
    // Offsets where NAL units begin (after a 00 00 01 start code).
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<uint8_t> sets;
    bool sps = false, pps = false;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        std::size_t begin = starts[n];
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
        while (end > begin && data[end - 1] == 0)
            --end; // the leading zero of a four-byte start code, or trailing zeros
        if (end <= begin)
            continue;
        int type = data[begin] & 0x1F;
        if (type != 7 && type != 8)
            continue;
        (type == 7 ? sps : pps) = true;
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        sets.insert(sets.end(), kStart, kStart + 4);
        sets.insert(sets.end(), data + begin, data + end);
    }
    if (!sps || !pps)
        sets.clear();
    return sets;
}

// Writes one packet, four tries with 5 ms between them; the packet is built anew for each
// try since the muxer takes its contents.
int write_packet(FfmpegSinkState *s, AVStream *st, const uint8_t *data, int size, int64_t pts, int64_t duration,
                 bool key, const char *what)
{
    for (int attempt = 0; attempt < kWriteTries; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            VLOG(kLogAlways, "Write %s frame fail, retry=%d\n", what, attempt);
        }
        AVPacket *pkt = av_packet_alloc();
        if (!pkt || av_new_packet(pkt, size) < 0) {
            av_packet_free(&pkt);
            continue;
        }
        std::memcpy(pkt->data, data, static_cast<std::size_t>(size));
        pkt->stream_index = st->index;
        pkt->pts = pkt->dts = pts;
        pkt->duration = duration;
        if (key)
            pkt->flags |= AV_PKT_FLAG_KEY;
        int r = av_interleaved_write_frame(s->context, pkt);
        av_packet_free(&pkt);
        if (r >= 0 && (!s->context->pb || s->context->pb->error >= 0))
            return 0;
        if (s->context->pb && s->context->pb->error < 0)
            break; // the file cannot take more (a full storage): retrying cannot help
    }
    std::fprintf(stderr, "Error while writing %s frame\n", what);
    s->write_failed = 1;
    return -1;
}

// Writes the file's header (for the MP4 family: the empty index of a fragmented file).
int write_header(SinkHandle *handle, FfmpegSinkState *s)
{
    AVDictionary *muxer_options = nullptr;
    if (writes_fragments(s->format))
        av_dict_set(&muxer_options, "movflags", kFragmentFlags, 0);
    int header = avformat_write_header(s->context, &muxer_options);
    av_dict_free(&muxer_options);
    if (header < 0) {
        VLOG(kLogAlways, "can not write the header of %s\n", s->path);
        return -1;
    }
    s->header_written = true;
    // Muxers choose their own time base: one second and one frame in the chosen units.
    AVRational tb = s->video->time_base;
    handle->units_per_second = static_cast<int>(tb.den / (tb.num > 0 ? tb.num : 1));
    handle->units_per_frame = std::max(1, handle->units_per_second / s->fps);
    VLOG(kLogAlways, "successfully, unit per second %d unit per framea %d \n", handle->units_per_second,
         handle->units_per_frame);
    return 0;
}

// The header of a file opened without parameter sets, once a key frame brings them: 0
// when written, 1 when the frame is to be dropped, -1 when the header failed.
int write_header_from(SinkHandle *handle, FfmpegSinkState *s, const uint8_t *data, uint32_t length, int key)
{
    std::vector<uint8_t> sets = key ? parameter_sets_of(data, length) : std::vector<uint8_t>{};
    if (sets.empty()) {
        ++s->dropped_before_header;
        return 1;
    }
    AVCodecParameters *par = s->video->codecpar;
    par->extradata = static_cast<uint8_t *>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        return -1;
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = static_cast<int>(sets.size());
    VLOG(kLogAlways, "video extradata from the first key frame (len=%d), %lld frames before it dropped\n",
         par->extradata_size, static_cast<long long>(s->dropped_before_header));
    return write_header(handle, s);
}

int ffmpeg_init(SinkHandle *handle, const StreamProfileInfo *, long)
{
    if (handle->state) {
        VLOG(kLogAlways, "Hnadle %s already init\n", handle->ops->name);
        return -1;
    }
    handle->state = new FfmpegSinkState{};
    return 0;
}

int ffmpeg_open(SinkHandle *handle, SinkFileInfo *info)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s)
        return -1;
    s->remote = 0;
    s->video_frames = s->audio_frames = 0;
    s->last_video = s->first_video = timeval{};
    s->next_pts = 0;
    s->audio_end = 0;
    s->write_failed = 0;
    s->header_written = false;
    s->dropped_before_header = 0;
    s->g711 = nullptr;
    VLOG(3, "%s\n", info->path);
    const char *target = info->path;
    if (std::strstr(info->path, "://")) {
        VLOG(3, "%s is remote type\n", info->path);
        s->remote = 1;
        target = info->temp_path;
    }
    std::string file = s->remote ? std::string(target) : camera_path(target);
    const char *container = container_of(*info);
    s->format = av_guess_format(container, file.c_str(), "");
    AVCodecID video = video_codec_id(info->profile.video_codec);
    if (!s->format) {
        VLOG(kLogAlways, "can not open %s, format=%s errno:%s(%d)\n", target, container, std::strerror(errno), errno);
        return -1;
    }
    if (video == AV_CODEC_ID_NONE)
        return -1;
    s->context = avformat_alloc_context();
    if (!s->context)
        return -1;
    s->context->oformat = s->format;
    s->fps = info->profile.fps > 0 ? info->profile.fps : 25;
    AVCodecID audio = AV_CODEC_ID_NONE;
    if (info->profile.audio) {
        audio = audio_codec_id(info->profile.audio_codec);
        if (audio == AV_CODEC_ID_NONE)
            VLOG(kLogAlways, "ERROR!! audio codec=%d unsupport now\n", info->profile.audio_codec);
        if (info->profile.audio_codec == kSourceCodecAlaw)
            s->g711 = g711_alaw_decode;
        if (info->profile.audio_codec == kSourceCodecUlaw)
            s->g711 = g711_ulaw_decode;
    }
    s->audio_codec = info->profile.audio_codec;
    if (add_video_stream(s, info->profile, video) != 0 ||
        (audio != AV_CODEC_ID_NONE && add_audio_stream(s, audio) != 0)) {
        std::fprintf(stderr, "Could not alloc stream\n");
        return fail_open(s, {});
    }
    if (!(s->format->flags & AVFMT_NOFILE)) {
        AVDictionary *options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        int r = avio_open2(&s->context->pb, file.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
        av_dict_free(&options);
        if (r < 0) {
            std::fprintf(stderr, "Could not open '%s'\n", target);
            return fail_open(s, {});
        }
        if (!s->remote)
            media_sink_note_file(handle, file);
    }
    std::snprintf(s->path, sizeof s->path, "%s", file.c_str());
    if (video == AV_CODEC_ID_H264 && info->profile.extradata_len <= 0) {
        VLOG(kLogAlways, "no parameter sets yet: the header of %s waits for the first key frame\n", target);
        return 0;
    }
    if (write_header(handle, s) != 0)
        return fail_open(s, s->remote ? std::string() : file);
    return 0;
}

int ffmpeg_write_video(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t, const timeval *time, int key)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s || !s->context)
        return -1;
    if (!s->header_written) {
        int header = write_header_from(handle, s, data, length, key);
        if (header > 0)
            return 0;
        if (header < 0) {
            s->write_failed = 1;
            return -1;
        }
    }
    int64_t pts = 0;
    if (s->last_video.tv_sec == 0) {
        s->first_video = *time;
    } else {
        double seconds = static_cast<double>(time->tv_sec - s->last_video.tv_sec) +
                         static_cast<double>(time->tv_usec - s->last_video.tv_usec) / 1000000.0;
        auto delta = static_cast<int64_t>(handle->units_per_second * seconds);
        if (delta < 1) {
            VLOG(kLogAlways, "Time rollback\n");
            delta = handle->units_per_frame;
        }
        pts = s->next_pts + delta;
    }
    s->last_video = *time;
    s->next_pts = pts;
    if (write_packet(s, s->video, data, static_cast<int>(length), pts, handle->units_per_frame, key != 0, "video") != 0)
        return -1;
    ++s->video_frames;
    if (s->context->pb)
        avio_flush(s->context->pb);
    return s->context->pb && s->context->pb->error < 0 ? -1 : 0;
}

int ffmpeg_write_audio(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t, const timeval *time)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s || !s->context)
        return -1;
    if (!s->audio || s->first_video.tv_sec == 0)
        return 0; // no audio stream, or audio before the file's first video frame
    int64_t offset = (static_cast<int64_t>(time->tv_sec) - s->first_video.tv_sec) * kAudioRate +
                     (static_cast<int64_t>(time->tv_usec) - s->first_video.tv_usec) * kAudioRate / 1000000;
    if (offset < 0)
        return 0;
    std::vector<int16_t> pcm;
    const uint8_t *bytes = data;
    int size = static_cast<int>(length);
    if (s->g711) {
        pcm.resize(length);
        s->g711(static_cast<int>(length), data, pcm.data());
        bytes = reinterpret_cast<const uint8_t *>(pcm.data());
        size = static_cast<int>(length * 2);
    }
    int64_t samples = audio_samples(s->audio->codecpar->codec_id, size);
    int64_t start = std::max(offset, s->audio_end);
    s->audio_end = start + samples;
    AVRational rate{1, kAudioRate};
    int64_t pts = av_rescale_q(start, rate, s->audio->time_base);
    int64_t duration = av_rescale_q(samples, rate, s->audio->time_base);
    if (write_packet(s, s->audio, bytes, size, pts, duration, true, "audio") != 0)
        return -1;
    ++s->audio_frames;
    return 0;
}

// Ends the file. -1 when it holds no video frame or its trailer or last bytes could not
// be written; the file is then removed (it would not play).
int finish_file(SinkHandle *handle, FfmpegSinkState *s)
{
    int r = 0;
    if (!(s->format->flags & AVFMT_NOFILE) && s->context->pb) {
        // Without a header (no key frame came) there is nothing to end.
        if (!s->header_written || av_write_trailer(s->context) < 0 || s->context->pb->error < 0 ||
            s->write_failed || s->video_frames == 0)
            r = -1;
        if (avio_closep(&s->context->pb) < 0)
            r = -1;
        if (r == 0 && !s->remote && media_sink_sync_file(s->path) != 0)
            r = -1;
        if (r != 0 && !s->remote) {
            std::error_code error;
            std::filesystem::remove(s->path, error);
            MEDIA_LOG("removed %s: %s", s->path,
                      s->video_frames == 0 ? "no frame was written" : "its end could not be written");
        }
    }
    VLOG(kLogAlways, "video total frames=%lld, duration=%lld-%lld\n", static_cast<long long>(s->video_frames), 0LL,
         static_cast<long long>(s->next_pts));
    VLOG(kLogAlways, "audio total frames=%lld, duration=%lld-%lld\n", static_cast<long long>(s->audio_frames), 0LL,
         static_cast<long long>(s->audio_end));
    avformat_free_context(s->context);
    s->context = nullptr;
    s->audio = s->video = nullptr;
    (void)handle;
    return r;
}

int ffmpeg_close(SinkHandle *handle)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s || !s->context) {
        VLOG(kLogAlways, "fail to close '%s' handle if didn't open the handle\n", handle->ops->name);
        return -1;
    }
    return finish_file(handle, s);
}

int ffmpeg_cancel(SinkHandle *handle)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s || !s->context) {
        VLOG(kLogAlways, "fail to cancel '%s' handle if didn't open the handle\n", handle->ops->name);
        return -1;
    }
    finish_file(handle, s);
    return 0;
}

void ffmpeg_release(SinkHandle *handle)
{
    FfmpegSinkState *s = state_of(handle);
    if (!s)
        return;
    if (s->context)
        finish_file(handle, s);
    delete s;
    handle->state = nullptr;
}

int ffmpeg_make_folder(SinkHandle *handle, const char *path)
{
    FfmpegSinkState *s = state_of(handle);
    if (s && std::strstr(path, "://"))
        return 0;
    return media_sink_mkdir(handle, path);
}

int ffmpeg_commit(SinkHandle *handle, const char *written, const char *final_path, const char *temp_folder)
{
    FfmpegSinkState *s = state_of(handle);
    if (s && s->remote)
        return 0;
    struct stat st{};
    std::string file = camera_path(written);
    if (stat(file.c_str(), &st) == 0 && st.st_size > kCommitMinSize) {
        VLOG(2, "File(%s,%lld) is bigger than limited size(%d),copy it.\n", written, static_cast<long long>(st.st_size),
             static_cast<int>(kCommitMinSize));
        return media_sink_move(handle, written, final_path, temp_folder);
    }
    VLOG(1, "File(%s,%lld) is smaller than limited size(%d),remove it.\n", written, static_cast<long long>(st.st_size),
         static_cast<int>(kCommitMinSize));
    return handle->ops->remove(handle, written);
}

int ffmpeg_remove(SinkHandle *handle, const char *path)
{
    FfmpegSinkState *s = state_of(handle);
    if (s && s->remote)
        return 0;
    return media_sink_rm(handle, path);
}

const media_sink_ops kFfmpegSink = {
    .name = "ffmpeg",
    .init = ffmpeg_init,
    .open = ffmpeg_open,
    .close = ffmpeg_close,
    .write_video = ffmpeg_write_video,
    .write_audio = ffmpeg_write_audio,
    .release = ffmpeg_release,
    .cancel = ffmpeg_cancel,
    .make_folder = ffmpeg_make_folder,
    .commit = ffmpeg_commit,
    .remove = ffmpeg_remove,
};

} // namespace

void media_sink_ffmpeg_register()
{
    av_log_set_level(AV_LOG_ERROR);
    media_sink_register(&kFfmpegSink);
}
