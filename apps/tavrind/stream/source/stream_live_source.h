// The live stream source "stream": a profile's frames taken from tavrind's own video
// command socket (or the audio daemon's socket) like any local client. The source sends
// the profile's video command, stores the codec reply in the profile's track, starts the
// flow with "START", reads one framed unit (MediaPacketHeader + payload) per call,
// forwards control texts and ends the flow with "QUIT".
#pragma once

#include "media_packet_header.h"
#include "parameter_set_block.h"
#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Private data of one instance; allocated zero-filled by the caller and freed after Close.
struct LiveSourcePrivate {
    int32_t fd;      // the connected Unix stream socket; 0 or less: none
    uint8_t started; // 1 once "START" was sent (the profile thread may send it itself)
    // Frame reading state kept across calls, so that a header that arrives in pieces, a
    // payload to be drained and text between frames never put the reader out of step.
    uint8_t header[kMediaPacketHeaderSize];
    uint32_t headerFill;   // bytes of `header` received so far
    uint32_t drainPayload; // payload bytes of a refused frame still to be discarded
    // The frame whose payload is arriving: its header, and the payload bytes already in the
    // caller's buffer. The caller passes the same buffer until the frame is delivered, so a
    // pause in the middle of a frame costs nothing but the wait.
    MediaPacketHeader pending;
    uint32_t payloadFill;
};

inline constexpr int kLiveCommandMax = 512;
inline constexpr int kCodecReplySize = 256;
// How long the set-up waits for the video side's codec reply. The video side answers only
// once its encoder runs, which on a heavily loaded machine takes many seconds; the bound
// is there for a video side that neither answers nor closes. GStreamer's RTSP source gives
// up on a reply after 20 s (ffmpeg and VLC wait longer): 15 s still lets such a client read
// its 503 instead of timing out on its own.
inline constexpr int kCodecReplyDeadlineMs = 15000;
// The audio daemon's reply. Shorter: its set-up may run inside a profile whose video
// already flows (an audio track turned on again), which must not stall for long, and a
// late answer costs only the audio track.
inline constexpr int kAudioReplyDeadlineMs = 3000;
// Replaces the video bound (tests that need the refusal quickly); 0 or less restores
// kCodecReplyDeadlineMs. The previous bound.
int live_codec_reply_deadline_set(int ms);

extern StreamSource live_stream_source;

// The request text of `track` (0 video, 1 audio) of the profile; characters written
// (no NUL counted), 0 for a null buffer or another track. The buffer holds 512 bytes.
int GetVideoCommand(char *buf, const StreamProfile *profile, int track, int bufIndex);

int Source_Unix_Open(void *priv, const char *path);
int Source_Unix_Setup(void *priv, ClientNode *client, StreamProfile *profile, int track);
// One frame: its payload length, 0 while none is complete (a partly received payload stays
// in `buffer`, which must be the same at the next call), -1 on end of file or an error.
int Source_Unix_Read(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp, int wait,
                     int *key);
int Source_Unix_Fetch(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp);
int Source_Unix_Command(void *priv, const char *text, int length);
void Source_Unix_Close(void *priv);
// The connection's descriptor, or -1.
int Source_Unix_Descriptor(void *priv);

// Sends "START" once per connection (sets `started` whatever the send gives); the send's
// result, or 0 when it was sent before or there is no connection.
int Source_Unix_Start(void *priv);

// The H.264 codec-configuration block of a codec reply: 32-bit little-endian SPS
// length, SPS, 32-bit little-endian PPS length, PPS.
using CodecConfigBlock = ParameterSets; // views of the SPS and PPS in the reply
enum class CodecReplyCheck {
    None,       // exactly "none": the codec has no configuration
    Block,      // a complete block whose lengths fit the bytes received
    Incomplete, // a block whose lengths ask for more bytes than have arrived (yet)
    Invalid,    // lengths of 0 or beyond the reply's room
};
CodecReplyCheck live_codec_reply_check(std::span<const uint8_t> reply, CodecConfigBlock *block);
