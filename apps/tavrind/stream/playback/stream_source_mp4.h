// The "mp4" stream source: plays one track of a stored MP4 (or MOV) file through the
// playback profile, demuxed by libavformat. The profile thread's instance plays the video
// track, the audio service's instance the audio track. Each paces its track against a
// wall-clock reference and takes PLAY's scale, position and resume commands.
#pragma once

#include "stream_demux.h"
#include "stream_types.h"

struct AVFormatContext;
struct AVPacket;

struct Mp4SourcePrivate {
    int32_t ready;
    int32_t streamIndex;
    int32_t trackKind; // 0 video, 1 audio
    float duration;    // seconds
    AVFormatContext *format;
    AVPacket *packet;  // the current packet: the next one to deliver
    const MediaDemuxer *demuxer;
    int32_t codecId;
    StreamTrack *track;
    int (*transform)(uint8_t *out, const uint8_t *in, int length);
    float scale;
    float npt;
    uint32_t interval;       // microseconds per frame
    int64_t timeReferenceUs; // when the current packet is due (playback_now_us clock)
    StreamProfile *profile;
    int32_t mute;
    int32_t gop;
    int32_t framesSinceKey;
    int32_t nalLengthSize; // the avcC length size of an H.264 track; 0 for other codecs
    double timeBase;       // seconds per time-stamp unit of the track's stream
    int32_t atEnd;         // the last packet was delivered: the next read ends the track
};

struct Mp4ParameterSets {
    int32_t spsLength;
    uint8_t sps[256];
    int32_t ppsLength;
    uint8_t pps[256];
    int32_t nalLengthSize;
};

extern StreamSource mp4_source;
extern const MediaDemuxer mp4_demuxer;

int Source_Mp4_Open(void *priv, const char *path);
int Source_Mp4_Setup(void *priv, ClientNode *client, StreamProfile *profile, int track);
int Source_Mp4_ReadFrame(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp, int wait,
                         int *keyFrame);
int Source_Mp4_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp);
int Source_Mp4_Command(void *priv, const char *text, int length);
void Source_Mp4_Close(void *priv);
int Source_Mp4_Position(void *priv);

// The first SPS and PPS of an AVC configuration record. 0, or -1 when it is malformed.
int mp4_parse_avcc(const uint8_t *data, int length, Mp4ParameterSets *sets);
// Length-prefixed NAL units to start-code form; the output length, or -1 when a length
// runs past the packet's end or the output would not fit.
int mp4_length_to_start_codes(uint8_t *out, int capacity, const uint8_t *in, int length, int lengthSize);
// How many frames of the group of pictures fast play sends after a key frame: a key
// frame counts as 0; the frame is taken while the count is below gop / int(scale), the
// scale taken at most as kStreamScaleMax.
bool mp4_fast_play_takes(int framesSinceKey, int gop, float scale);
// The step of the time reference per frame: interval, times int(1 / scale) in slow play,
// the scale taken at least as kStreamScaleMin.
int64_t mp4_reference_step(uint32_t interval, float scale);
