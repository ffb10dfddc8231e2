// Single JPEG snapshots of a stream, taken through the snapshot JPEG channel of its
// encoder index. Both codecs put these in their Snapshot and SnapshotFree slots. The
// snapshot channel opens at the first snapshot and stays open, not receiving, between
// snapshots; each snapshot starts the receiving, takes one picture and stops it.
#pragma once

#include "encoder_codec.h"

#include <cstdint>

// The snapshot buffer holds at least this much, and grows for a larger picture.
inline constexpr uint32_t kSnapshotBufferSize = 1024 * 1024;

// One JPEG picture at Q-factor `quality` (0 means 50) into context->snapshot. 0 with the
// snapshot size set, or -1 (the previous snapshot size stays).
int venc_Snapshot(EncoderContext *context, int quality);
// Frees the snapshot buffer and closes the snapshot channel. 0, or -1 when closing fails.
int venc_SnapshotFree(EncoderContext *context);

// Stop and Release of both codecs: closes the snapshot channel and buffer, then unbinds
// and stops the video channel. 0, or -1 when the snapshot channel cannot be closed.
int venc_codec_stop(EncoderContext *context, const char *who);
// Release of both codecs: stops as above, then frees the frame buffer and the private
// record. 0, or -1 when the channel did not stop (the record is kept then).
int venc_codec_release(EncoderContext *context, const char *who);
