// What a chip platform provides to the video side: bringing the video input up and down,
// the time-stamp synchronisation of each command-loop pass, the image settings, and the
// encoder codecs it has. The video side calls the platform only through this table; only
// main() names the concrete platform.
#pragma once

#include <atomic>

struct VideoContext;
struct EncoderCodec;

// Ids of the image settings of the command language.
enum VencImageParam {
    kImageMirror = 0,
    kImageFlip = 1,
    kImageDeNoiseStrength = 3,
    kImageBrightness = 4,
    kImageHue = 5,
    kImageContrast = 6,
    kImageSaturation = 7,
    kImageSharpness = 8,
    kImageColor = 9,
    kImageWhiteBalance = 10,
    kImageDetectedType = 11,
    kImageBacklightCompensation = 12,
    kImageEV = 13,
    kImageGain = 14,
    kImageShutterSpeedMin = 15,
    kImageShutterSpeedMax = 16,
    kImageISPStatus = 17,
    kImageDeNoise = 18,
    kImageDeNoiseMode = 19,
    kImageWDR = 20,
    kImageWDRMode = 21,
    kImageParamCount = 22,
};

// 1: sensor, ISP and encoder input run at 30 frames per second; 0: at 25, encoder rates
// capped at 25. Set by the video configuration and the mains-frequency setting, read by
// the platform.
extern std::atomic<int> IspFrameRate30;

struct VideoPlatform {
    const char *name;
    // Brings up the video input: 0 on success, else non-zero (see the platform).
    int (*VideoIn_Initial)(void **handle, VideoContext *config);
    // Takes the video input down; the encoder threads must have ended.
    int (*VideoIn_Release)(void *handle);
    // Called once per pass of the command loop.
    int (*VideoIn_SyncPts)();
    // Applies one image setting (VencImageParam) of an image. 0 or -1.
    int (*Set_Image_Param)(int id, int index, int value);
    // The encoder codecs, registered in this order; the list ends with nullptr.
    EncoderCodec *const *codecs;
    // Takes a reference on the on-screen display for `owner` (may be absent).
    int (*Osd_Acquire)(const void *owner);
};
