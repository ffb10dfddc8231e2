// Demuxers of stored recordings: one operation table per container format, a registry
// that finds one by probing, and the records a demuxer fills (streams, packets).
#pragma once

#include "stream_abuf.h"

#include <cstdint>

inline constexpr int kDemuxMaxStreams = 2;
inline constexpr int64_t kDemuxNoPts = INT64_MIN;
// What read_packet returns when it passed over its scan limit of bytes without finding a
// packet: nothing yet, the next read goes on from there.
inline constexpr int kDemuxAgain = -2;

struct DemuxCodec {
    int32_t type; // 0 video, 1 audio
    int32_t codecId; // MediaCodecId
};

struct AviStreamState;

struct DemuxStream {
    int32_t index;
    int32_t id;
    DemuxCodec *codec;
    int32_t rate, scale; // frame rate as rate / scale
    int32_t width, height;
    int32_t channels;
    int32_t blockAlign;
    int32_t bitsPerSample;
    AviStreamState *avi;
};

struct DemuxContext {
    void *priv; // the demuxer's private data, allocated zeroed by the caller
    AbufContext *pb;
    int32_t streamCount;
    DemuxStream *streams[kDemuxMaxStreams];
};

struct DemuxPacket {
    int64_t pts; // microseconds; kDemuxNoPts when unknown
    uint8_t *data;
    int32_t size;
    int32_t streamIndex;
    int32_t flags; // bit 0: key frame
    // Room of a caller-supplied data buffer; a chunk that does not fit (with its pad byte)
    // is skipped. 0: the demuxer allocates the data.
    int32_t capacity;
    void (*release)(DemuxPacket *packet);
};

inline constexpr int kDemuxPacketKey = 1;

struct MediaDemuxer {
    const char *name;
    int32_t privSize;
    int (*read_probe)(const uint8_t *data);
    int (*read_header)(DemuxContext *context);
    // The packet's size; -1 at the end of the data or on a failure; kDemuxAgain.
    int (*read_packet)(DemuxContext *context, DemuxPacket *packet);
    int (*read_close)(DemuxContext *context);
    int (*is_key_frame)(int codecId, const DemuxPacket *packet);
    MediaDemuxer *next;
};

void Demuxer_Register(MediaDemuxer *demuxer);
// Registers the "avi" demuxer once, however often it is called.
void Demuxer_Register_All();
// The first registered demuxer whose probe accepts the data, or null.
MediaDemuxer *Demuxer_Probe(const uint8_t *data);
// Frees a packet's data when the demuxer allocated it.
void demux_packet_release(DemuxPacket *packet);
