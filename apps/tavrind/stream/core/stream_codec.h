// What the stream server knows of each codec of its numbering, in one table (as libavformat
// keeps its RTP payload types and codec descriptors): kind, RTP payload type and clock, how
// the RTP timestamps of its frames advance, its SDP encoding name and its HTTP push type.
// What a codec's packets or description lines look like stays with the packetiser and the
// SDP writer; the facts they use come from here.
#pragma once

#include <cstdint>

struct StreamCodecDescriptor {
    int32_t id;               // MediaCodecId, or a number of an older numbering
    int kind;                 // 0 video, 1 audio, -1 neither (a payload type is all that is known)
    int staticPayloadType;    // RTP payload type of the audio/video profile, -1 for a dynamic one
    uint32_t clockRate;       // RTP clock in Hz; 0: unknown, the frames get no timestamps
    uint32_t samplesPerFrame; // > 0: each frame advances the RTP timestamp by this many samples
                              // instead of by its capture time
    const char *encodingName; // SDP rtpmap name; nullptr: the codec is not described
    int channels;             // written after the rtpmap clock when > 0
    const char *contentType;  // HTTP push Content-Type of a video track, "" when none
};

// The codec's descriptor, or nullptr for a number the server does not know.
const StreamCodecDescriptor *stream_codec_find(int32_t id);
