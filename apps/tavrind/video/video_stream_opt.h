// The settings record of a stream: stored per image and copied into every request.
#pragma once

#include <cstdint>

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
