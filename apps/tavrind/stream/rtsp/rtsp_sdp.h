// The session description (SDP) of a DESCRIBE reply: one text for the tracks of the
// client's track list, in order, and the RTP payload type of each track.
#pragma once

#include "stream_types.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

inline constexpr int kSdpMaxLength = 1024;
inline constexpr int kFirstDynamicPayloadType = 96;

// What the description is made of; filled from the client and its profile.
struct SdpInput {
    long sessionNumber;   // of the origin line
    in_addr address;      // connection address (0.0.0.0 for unicast)
    bool multicast;
    float playbackStart;  // microseconds; 0 for live
    float playbackEnd;    // seconds; 0 for live
    int trackCount;
    const StreamTrack *tracks[2];
    // The profile's H.264 parameter sets (NAL header byte first).
    const uint8_t *sps;
    int spsLength;
    const uint8_t *pps;
    int ppsLength;
};

// The static RTP payload type of a codec, or -1 (the codec takes a dynamic type).
int rtp_static_payload_type(int codec);

// The description text into out (NUL-terminated): its length, or -1 when a track's codec
// has no description rule or the text does not fit. payload_types[i] receives track i's
// payload type.
int rtsp_sdp_build(const SdpInput &input, char *out, std::size_t size, int payload_types[2]);

// Refreshes a parameter-set cache (the profile's video track) from an H.264 codec-
// configuration reply: 32-bit little-endian SPS length, SPS, 32-bit little-endian PPS
// length, PPS. A reply with an empty set or whose lengths run past its 256 bytes (an
// encoder that had no sets to give yet) empties the cache (false): the description then
// carries no sets and the viewer takes them in band.
bool rtsp_sdp_refresh_parameter_sets(StreamTrack *cache, const char (&reply)[256]);

// The client's description with the given connection address; stores the payload types
// in the client's RTP sessions. Length, or -1.
int Rtsp_Make_Sdp(ClientNode *client, char *out, std::size_t size, in_addr address);
// Chooses the connection address (the profile's multicast group for a multicast client,
// else 0.0.0.0) and builds the description: length, 0 without a server block, or -1.
int Rtsp_Describe_Sdp(ClientNode *client, char *out, std::size_t size);
