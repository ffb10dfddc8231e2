// The "H264" encoder codec: one H.264 channel of the chip's encoder per encoder profile.
// Init probes the channel once for the SPS and PPS of the codec-configuration reply and
// stops it again; the first Encode starts it for good. When the probe gets no frame, the
// first key frame of the running channel provides them. Frames are whole pictures in the
// H.264 byte stream with four-byte start codes, stamped 0.2 s before the encoder's
// presentation time.
#pragma once

#include "encoder_codec.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern EncoderCodec H264_Codec;

// Largest SPS or PPS the codec-configuration block carries.
inline constexpr std::size_t kParameterSetMax = 97;

// Copies the NAL unit whose header byte is `header` (without its start code) from an
// Annex B frame into `out`. Its length; 0 when there is none; -1 when it is longer than
// `room` (a parameter set that does not fit is not cut short).
int H264_ExtractNal(std::span<const uint8_t> frame, uint8_t header, std::span<uint8_t> out);

// Builds the codec-configuration block (SPS length, SPS, PPS length, PPS; lengths 32-bit
// little-endian) from the first frame of a channel. Its size, or 0 when the frame lacks a
// parameter set or one is longer than kParameterSetMax.
uint32_t H264_BuildConfig(std::span<const uint8_t> frame, std::span<uint8_t, kCodecConfigMax> block);

// Time stamp of an H.264 frame: the presentation time (microseconds) less 0.2 s, so that
// a reader's audio, stamped at capture, is not behind the picture. Never below 0.
void H264_FrameTime(uint64_t pts_us, uint32_t *seconds, uint32_t *microseconds);

// The once-a-minute key frame: with the wall-clock second `now` and the frame just
// fetched (key frame or not, stamped `frame_second`), updates *last_key and tells
// whether an IDR picture is to be requested now.
bool H264_MinuteKeyDue(int64_t now, bool key_frame, uint32_t frame_second, int64_t *last_key);
