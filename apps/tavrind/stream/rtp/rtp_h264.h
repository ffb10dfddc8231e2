// H.264 over RTP (RFC 6184): each NAL unit of an access unit in a single NAL unit
// packet, or in FU-A fragments when it is larger than the payload limit.
#pragma once

#include "stream_types.h"

#include <cstdint>

struct RtpPlan;

// H.264 payload limits: the IP/UDP budget of one packet, and the smaller one that keeps
// an interleaved packet with its '$' head well inside one TCP segment.
inline constexpr int kH264UdpPayloadLimit = 1436;
inline constexpr int kH264TcpPayloadLimit = 1244;

// Position of the first 00 00 00 01 start code that begins before length - 3, or -1.
int h264_get_nal_start(const uint8_t *data, int length, int type);
// Position of the start code of the frame's first slice NAL (type 1 or 5), skipping SEI,
// SPS and PPS; -1 when there is none or another NAL type comes first.
int skip_non_frame_header(int channel, const uint8_t *frame, int length);

// The packets of the access unit: its NAL units, the marker on the last packet; with
// `skip_parameter_sets`, from the first slice on. Empty when nothing is to be sent.
void rtp_h264_plan(RtpPlan &plan, const uint8_t *frame, int length, int limit, bool skip_parameter_sets);
