// Image settings of the video input (sensor, ISP and VI), set by the command language.
#pragma once

// Ids of the image settings.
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

// Applies one image setting of image `index`. 0 or -1.
int Vencvideoin_Set_Image_Param(int id, int index, int value);

// Until the video input applies them, settings are only remembered: the last value and
// the number of calls per id (image settings of the running input read them back).
struct VencImageParamRecord {
    int value;
    int index;
    int calls;
};
VencImageParamRecord Vencvideoin_Get_Image_Param(int id);
void Vencvideoin_Reset_Image_Params();
