// The "avi" demuxer: RIFF/AVI headers of at most two streams, the codec tags of the
// clips mapped to MediaCodecId, and the stream chunks read front to back as packets.
// There is no index and no seeking by time.
#pragma once

#include "stream_demux.h"

struct AviStreamState {
    int64_t counter; // frames read (video) or bytes read (audio)
    int32_t scale, rate;
};

struct AviContext {
    int64_t riffEnd;
    int64_t moviEnd;
    // Bytes a packet read passes over without finding a chunk before it returns
    // kDemuxAgain (0: no limit), so that a stretch of filler or damage is never scanned
    // in one go.
    int64_t scanLimit;
};

extern MediaDemuxer avi_demuxer;

int avi_read_probe(const uint8_t *data);
// Fails (-1, logged) also for streams whose picture size or timing lies outside what
// their codec and this camera play.
int avi_read_header(DemuxContext *context);
int avi_read_packet(DemuxContext *context, DemuxPacket *packet);
int avi_read_close(DemuxContext *context);
int avi_is_key_frame(int codecId, const DemuxPacket *packet);

// The MediaCodecId of a video FourCC or WAVE format tag; 0 when unknown.
int avi_video_codec(uint32_t fourcc);
int avi_audio_codec(uint32_t tag, int bitsPerSample);
