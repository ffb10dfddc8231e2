// Encoder codecs: the operation table every codec fills in, the codec context that each
// encoder profile embeds, and the registry that finds a codec by name.
#pragma once

#include <cstddef>
#include <cstdint>

struct VideoStreamOpt;
struct VideoPlatform;

inline constexpr uint32_t kCodecIdH264 = 33;
inline constexpr uint32_t kCodecIdJpeg = 10;
inline constexpr std::size_t kCodecConfigMax = 256;

// State of one codec instance. The framework reads and writes the public fields; `priv`
// belongs to the codec. SetOptions receives a whole copy with some fields changed.
struct EncoderContext {
    void *priv;                // the codec's private record; null before Init and after Release
    uint32_t width, height;    // encoded picture size
    int32_t crop_x, crop_y;    // crop-window position (electronic PTZ)
    int32_t jpeg_quality;      // matching key of later requests
    uint32_t dwFrameRate;      // frames per second
    uint32_t dwBitRate;        // bit/s, CBR
    int32_t bMode;             // rate-control mode 0..3
    char qstr[16];             // quality word
    int32_t gop;               // GOP override in frames
    float dwIFramePeriod;      // key-frame period in seconds
    uint32_t dwMaxBitRate;     // bit/s, VBR
    uint32_t dwMinQuality, dwMaxQuality; // 0..10, bMode 3
    // Codec-configuration block sent as a stream's first reply: for H.264 a 32-bit
    // little-endian SPS length, the SPS, a 32-bit PPS length and the PPS. 0 = none.
    uint8_t config[kCodecConfigMax];
    uint32_t config_size;
    uint8_t *frame;            // encoded frame, owned by the codec between GetBuffer and FreeBuffer
    uint32_t frame_size;
    uint8_t *snapshot;         // JPEG picture of Snapshot, owned until SnapshotFree
    uint32_t snapshot_size;
    int32_t snapshot_quality;  // JPEG Q-factor of snapshots, 0 means 50
    uint32_t pts_sec, pts_usec; // time stamp of the current frame
};

// A codec: a name, the id written into frame headers and its operations. A slot may be
// null; callers test it before calling. Every int result is 0 on success.
struct EncoderCodec {
    const char *name;
    uint32_t codec_id;
    int (*Init)(EncoderContext *context, uintptr_t memmgr, const VideoStreamOpt *settings);
    int (*Encode)(EncoderContext *context, void *frame, int force_key_frame);
    // Fetches the next frame into context->frame; *size 0 when none is ready.
    int (*GetBuffer)(EncoderContext *context, uint32_t *size, int *key_frame);
    int (*FreeBuffer)(EncoderContext *context);
    int (*Stop)(EncoderContext *context);
    int (*SetOptions)(EncoderContext *context, const EncoderContext *settings);
    int (*Snapshot)(EncoderContext *context, int quality);
    int (*SnapshotFree)(EncoderContext *context);
    int (*Release)(EncoderContext *context);
    // Descriptor that is readable while an encoded frame waits for GetBuffer, or -1 (the
    // encoder is not running yet). The encoder thread waits on it with no lock held, so
    // that GetBuffer finds its frame at once. A codec without one (null slot) waits
    // inside GetBuffer.
    int (*FrameFd)(const EncoderContext *context);
    EncoderCodec *next; // registry link
};

// Appends a codec to the registry (a codec already registered is left where it is).
void Videod_Encoder_Register_Codec(EncoderCodec *codec);
// Registers the platform's codecs in its order ("H264" then "JPEG" on the product).
int Videod_Encoder_Register_Codecs(const VideoPlatform &platform);
// The first registered codec whose name equals `name` without regard to case, or null.
EncoderCodec *Videod_Encoder_Find_Codec(const char *name);
