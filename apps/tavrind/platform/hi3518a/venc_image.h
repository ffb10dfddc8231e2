// Image settings of the video input: each setting id of the command language maps onto
// the attributes of the video input (VI), the VPSS group or the ISP, read, changed and
// written back. Nothing is saved: a restart forgets every setting.
#pragma once

#include "video_platform.h"

#include <cstdint>

// Applies one image setting of image `index` (the VI device or channel, or the VPSS
// group, for the settings that have one). Ids without a setter do nothing. Always 0: a
// failing kit call is logged and the setter stops.
int Vencvideoin_Set_Image_Param(int id, int index, int value);

// The setters (channel: the VI device or channel, or the VPSS group).
void Vencvideoin_Set_Mirror(int channel, int value);
void Vencvideoin_Set_Flip(int channel, int value);
void Vencvideoin_Set_DeNoise_Strength(int channel, int value);
void Vencvideoin_Set_Brightness(int channel, int value);
void Vencvideoin_Set_Hue(int channel, int value);
void Vencvideoin_Set_Contrast(int channel, int value);
void Vencvideoin_Set_Saturation(int channel, int value);
void Vencvideoin_Set_Image_Color(int channel, int value);
void Vencvideoin_Set_Sharpness(int channel, int value);
void Vencvideoin_Set_White_Balance(int channel, int value);
void Vencvideoin_Set_Manual_White_Balance(int value);
void Vencvideoin_Set_Auto_White_Balance();
void Vencvideoin_Set_Detected_Type(int channel, int value);
void Vencvideoin_Set_Backlight_Compensation(int channel, int value);
void Vencvideoin_Set_EV(int channel, int value);
void Vencvideoin_Set_Gain(int channel, int value);
void Vencvideoin_Set_Shutter(int id, int channel, int value);
void Vencvideoin_ISP_Status(int channel, int value);
void Vencvideoin_Set_DeNoise(int channel, int value);
void Vencvideoin_Set_DeNoise_Mode(int channel, int value);
void Vencvideoin_Set_WDR(int channel, int value);
void Vencvideoin_Set_WDR_Mode(int channel, int value);

// One byte register of the sensor read over "/dev/hi_i2c": 0..255, or -1.
int Vencvideoin_I2c_Read(int reg);
// Integration lines of a shutter speed 1/value s for the sensor in use: 1..65535, or -1
// when the value (or an unrecognised sensor's line time) is not above 0.
int Vencvideoin_Shutter_To_Lines(int value);

// ---- The arithmetic of the setters, pure so that table tests reach it ----------------

// VPSS noise-reduction strength (spatial = temporal) of a de-noise value, clamped to
// 0..10 first; 0 means the group's noise reduction goes off.
int image_denoise_strength(int value);
// Luma word of a brightness value under the preset offset.
int image_brightness_word(int value, int offset);
// Contrast word of a contrast value under the preset offset (never below 25).
int image_contrast_word(int value, int offset);
// The manual white-balance preset of a value (R, G, B gains); false: automatic.
bool image_white_balance_preset(int value, uint16_t gains[3]);
// The automatic-exposure zone weights of backlight table 0..3; false for other values.
bool image_backlight_table(int value, uint8_t weights[15][17]);
// Lines of shutter speed 1/value s: `line_time` (seconds) is used by sensor kind 0 only.
// -1 when value or the line time needed is not above 0; else clamped to 1..65535.
int image_shutter_lines(int sensor, int value, double line_time);
// System-gain word (1024 = 1.0) of a gain value in thousandths; sensor kind 0 takes it
// in its own decibel-like scale. False when the value is not above 0.
bool image_gain_word(int sensor, int value, uint32_t &word);

// ---- Exposure preset (the Sony sensors) ----------------------------------------------

// What one pass of the preset decides from the exposure level (product of the three
// gains, 1.0 = unity).
struct ExposurePresetState {
    double previous_level = 0;
    int last_preset = 0;
};
// Returns the preset offset after the pass (0 or 50; `offset` when unchanged) and sets
// `rerun` when brightness and contrast must be written again under it.
int exposure_preset_step(ExposurePresetState &state, double level, int offset, bool &rerun);

// The thread that applies the preset once a second; started with the video input of a
// Sony sensor, stopped and joined before the video input is released.
int Vencvideoin_Start_Exposure_Thread();
void Vencvideoin_Stop_Exposure_Thread();
// The offset the preset keeps, and setting it (rerun: write brightness and contrast
// again with the remembered devices and values).
int image_preset_offset();
void image_apply_preset_offset(int offset, bool rerun);
// One pass of the thread (tests): reads the exposure level and applies the preset.
void Vencvideoin_Exposure_Pass(ExposurePresetState &state);

// Tests: the remembered values of the setters, and a reset to the start values.
struct ImageRemembered {
    int brightness_device, brightness_value;
    int contrast_device, contrast_value;
    int preset_offset;
    int saturation;
    int colour_mode;
};
ImageRemembered image_remembered();
void image_reset_remembered();
