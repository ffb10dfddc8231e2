// The video command language: the settings record of a stream and the interpreter of
// one request text of the video command socket.
#pragma once

#include <cstddef>
#include <cstdint>

struct VideoContext;

// Stream settings of one image: stored per image (configuration, set_stream) and copied
// into every request, where the request's tags change the copy.
struct VideoStreamOpt {
    int32_t index;                  // view area; -1 in a request without a valid index tag
    char codec[16];                 // "H264" or "JPEG" ("MJPEG" is stored as "JPEG")
    int32_t width, height;          // configured size
    int32_t req_width, req_height;  // requested size
    int32_t crop_x, crop_y;         // crop-window position of the view area
    int32_t fps;
    int32_t jpeg_quality;           // 50 when the codec tag says "JPEG"
    int32_t squality;               // quality of single snapshots
    int32_t bMode;                  // rate-control mode 0..3
    char quality[16];               // quality word (bMode 0 and 3)
    int32_t bitrate;                // bit/s (bMode 1 and 2)
    int32_t gop;
    float IFramePeriod;             // seconds
    int32_t MaxBitRate;             // bit/s (bMode 0 and 3)
    int32_t MinQuality, MaxQuality; // 0..10 (bMode 0 and 3)
    int32_t profile;
    int32_t osd;
    int32_t single;                 // one snapshot, then close
    int32_t start;                  // stored; nothing acts on it
    int32_t snap;                   // snapshot client
    int32_t bufIndex;
    char socket[64];                // output socket name
};

// Interprets `request` (NUL-terminated) for the video side `video`. Returns the length of the reply written to
// `reply` (above 0, no NUL counted), 0 for a stream request (`stream` is complete and
// names a valid view area), or -1 (no reply; close the connection).
int Videod_Handle_Command(VideoContext &video, char *reply, std::size_t reply_size, VideoStreamOpt *stream, const char *request);

// "<Codec>%s</Codec><Resolution>%dx%d</Resolution><FPS>%d</FPS>"; 0 for a null argument.
int Videod_Config_Reply(char *buffer, std::size_t size, const VideoStreamOpt *stream);

// The rate rule: a "k"/"K" suffix multiplies by 1000, "m"/"M" by 1000000, otherwise atoi.
// Results beyond the 32-bit range are clamped.
int32_t videocomm_parse_rate(const char *value);

// Stored settings of image `index`, copied whole under one lock so no reader sees a
// record half written. false for an index without a stored record.
bool videod_settings_load(const VideoContext &video, int index, VideoStreamOpt *out);
bool videod_settings_store(VideoContext &video, int index, const VideoStreamOpt &settings);
// Makes the stored settings of `index` follow a crop window (electronic PTZ).
void videod_settings_follow_crop(VideoContext &video, int index, int width, int height, int x, int y);
