// The payloads sent in plain chunks of at most the session's payload, each behind its
// codec's own payload header: AAC (RFC 3640, AAC-hbr), AMR-NB (RFC 4867, octet-aligned),
// L16 (byte-swapped to network order), G.711, G.726 and MPEG-4 video as they come.
#pragma once

#include "stream_types.h"

#include <cstdint>

struct RtpPlan;

// The AU-header section (one 13-bit size) then the AAC frame; AMR: the CMR byte then the
// frame. The payload length, 0 for a chunk of one byte or none.
int aac_payload(uint8_t *out, const uint8_t *chunk, int length);
int amr_payload(uint8_t *out, const uint8_t *chunk, int length);
// Only the payload header of such a chunk of `length` bytes: its length (0 as above).
int aac_au_header(uint8_t *out, int length);
int amr_table_of_contents(uint8_t *out, int length);

// The frame in chunks of at most `limit` payload bytes (its payload header included), the
// marker on the last.
void rtp_chunks_plan(RtpPlan &plan, const StreamTrack *track, const uint8_t *frame, int length, int limit);
