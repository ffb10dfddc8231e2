// The "avi" stream source: plays a stored AVI file through the playback profile. Its
// streams are described in the profile's tracks, and its packets, video and audio
// interleaved as stored, are handed out one per Read when they are due.
#pragma once

#include "stream_demux.h"
#include "stream_types.h"

#include <climits>

struct AviParameterSets {
    int32_t spsLength;
    uint8_t sps[256];
    int32_t ppsLength;
    uint8_t pps[256];
};

struct AviSourcePrivate {
    int32_t fd;
    DemuxContext demux;
    AbufContext reader;
    MediaDemuxer *demuxer;
    int64_t moviStart;        // the first byte of the movi data, where Read begins
    // The packet read and not yet due: its data lives in `held`.
    DemuxPacket packet;
    uint8_t *held;
    int32_t heldCapacity;
    int32_t holding;
    int32_t referenceSet;     // the wall-clock reference is taken at the first Read after a start or resume
    int64_t referenceUs;      // wall-clock time of pts 0
};

extern StreamSource avi_source;

int Source_Avi_Open(void *priv, const char *path);
int Source_Avi_Setup(void *priv, ClientNode *client, StreamProfile *profile, int track);
int Source_Avi_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp);
int Source_Avi_Command(void *priv, const char *text, int length);
void Source_Avi_Close(void *priv);

// The MPEG-4 video object layer configuration text (60 characters), or 0 for a null buffer.
int Mpeg4_Config_Text(char *buffer, int width, int height, int fps);
// The first SPS / PPS NAL unit (from its header byte up to the next start code) of an
// Annex B packet, at most 256 bytes. 0 found, -1 not.
int Avi_Get_Sps(AviParameterSets *record, const uint8_t *data, int length);
int Avi_Get_Pps(AviParameterSets *record, const uint8_t *data, int length);
