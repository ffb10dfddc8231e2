// JPEG over RTP (RFC 2435): the scan data of a frame in fragments behind the main
// header, the quantisation tables in band (Q 255) in the first packet.
#pragma once

#include "stream_types.h"

#include <cstdint>

struct RtpPlan;

inline constexpr int kRtpJpegHeaderSize = 8;

// RFC 2435 state of one JPEG frame: the main header, the tables found in the frame and
// where its scan data begins.
struct RtpJpegHeader {
    uint32_t fragmentOffset; // of the next packet's first scan byte
    uint8_t type;            // 0: 4:2:2, 1: 4:2:0
    uint8_t q;               // 255: tables in band
    uint8_t width8, height8; // size / 8
    uint8_t tables[128];     // luminance then chrominance table, zigzag order
    int32_t tableLength;     // 0, 64 or 128
    int32_t scanStart;       // offset of the scan data in the frame; -1 when none
};

// Parses the frame's JFIF headers: tables, chroma type, size (the track's size when the
// frame has no SOF0) and the start of the scan data.
void jpeg_header_init(RtpJpegHeader *header, int width, int height, const uint8_t *frame, int length);
// Main header (and, for offset 0, the quantisation table header and tables); its length.
int jpeg_payload_header(const RtpJpegHeader *header, uint8_t *out);
// The main header then the chunk of scan data; advances the fragment offset. Returns the
// payload length.
int jpeg_payload(RtpJpegHeader *header, uint8_t *out, const uint8_t *chunk, int length);

// The frame's scan data in packets of at most `limit` payload bytes, each behind its
// headers, the marker on the last. Empty for a frame without scan data (it is left out).
void rtp_jpeg_plan(RtpPlan &plan, const StreamTrack *track, const uint8_t *frame, int length, int limit);
