// Image settings: the dispatcher, the remembered values and the setters of the video
// input (mirror, flip, colour space) and the VPSS group (noise-reduction strength). The
// ISP setters live in venc_image_isp.cpp, the exposure preset in venc_exposure_preset.cpp.
#include "venc_image.h"

#include "mpi_vi.h"
#include "mpi_vpss.h"
#include "camera_log.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace {

// The remembered values. One mutex covers them, the preset offset and every
// read-modify-write of the colour-space record, so that the command loop and the
// exposure preset thread cannot lose each other's updates.
struct ImageState {
    std::mutex mutex;
    int brightness_device = 0, brightness_value = 0;
    int contrast_device = 0, contrast_value = 0;
    // Until a setter has run, the values the kit holds are the ones to keep: a preset
    // rewrite with the start values 0 would turn the picture nearly black.
    bool brightness_known = false, contrast_known = false;
    int preset_offset = 0;
    int saturation = 70;
    int colour_mode = 1; // 1 colour, 2 black and white
};

ImageState &image_state()
{
    static ImageState state;
    return state;
}

// One word of the device's colour-space record; `fallback` when it cannot be read.
int kit_csc_word(int device, HI_U32 VI_CSC_ATTR_S::*word, int fallback)
{
    VI_CSC_ATTR_S csc{};
    return HI_MPI_VI_GetCSCAttr(device, &csc) == 0 ? static_cast<int>(csc.*word) : fallback;
}

void set_brightness_locked(ImageState &s, int device, int value)
{
    s.brightness_device = device;
    s.brightness_value = value;
    s.brightness_known = true;
    VI_CSC_ATTR_S csc{};
    HI_S32 result = HI_MPI_VI_GetCSCAttr(device, &csc);
    if (result != 0) {
        VLOG(kLogAlways, "Get Brightness attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    csc.u32LumaVal = static_cast<HI_U32>(image_brightness_word(value, s.preset_offset));
    if ((result = HI_MPI_VI_SetCSCAttr(device, &csc)) != 0)
        VLOG(kLogAlways, "Set Brightness attr fail. %x\n", static_cast<unsigned>(result));
}

void set_contrast_locked(ImageState &s, int device, int value)
{
    s.contrast_device = device;
    s.contrast_value = value;
    s.contrast_known = true;
    VI_CSC_ATTR_S csc{};
    HI_S32 result = HI_MPI_VI_GetCSCAttr(device, &csc);
    if (result != 0) {
        VLOG(kLogAlways, "Get Contrast attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    csc.u32ContrVal = static_cast<HI_U32>(image_contrast_word(value, s.preset_offset));
    if ((result = HI_MPI_VI_SetCSCAttr(device, &csc)) != 0)
        VLOG(kLogAlways, "Set Contrast attr fail. %x\n", static_cast<unsigned>(result));
}

void set_saturation_locked(ImageState &s, int device, int value)
{
    s.saturation = value; // remembered before the read, so black and white keeps it
    VI_CSC_ATTR_S csc{};
    HI_S32 result = HI_MPI_VI_GetCSCAttr(device, &csc);
    if (result != 0) {
        VLOG(kLogAlways, "Get Saturation attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    csc.u32SatuVal = s.colour_mode == 2 ? 0u : static_cast<HI_U32>(value);
    if ((result = HI_MPI_VI_SetCSCAttr(device, &csc)) != 0)
        VLOG(kLogAlways, "Set Saturation attr fail. %x\n", static_cast<unsigned>(result));
}

// Switches the group's noise reduction; writes only when it differs.
void switch_group_nr(int group, bool on)
{
    VPSS_GRP_ATTR_S attr{};
    HI_S32 result = HI_MPI_VPSS_GetGrpAttr(group, &attr);
    if (result != 0) {
        VLOG(kLogAlways, "HI_MPI_VPSS_GetGrpAttr failed with %#x!\n", static_cast<unsigned>(result));
        return;
    }
    const HI_BOOL wanted = on ? HI_TRUE : HI_FALSE;
    if (attr.bNrEn == wanted)
        return;
    attr.bNrEn = wanted;
    if ((result = HI_MPI_VPSS_SetGrpAttr(group, &attr)) != 0)
        VLOG(kLogAlways, "HI_MPI_VPSS_SetGrpAttr failed with %#x!\n", static_cast<unsigned>(result));
}

void set_mirror_or_flip(int channel, int value, bool flip)
{
    VI_CHN_ATTR_S attr{};
    HI_S32 result = HI_MPI_VI_GetChnAttr(channel, &attr);
    if (result != 0) {
        if (flip)
            VLOG(kLogAlways, "Get channel%d attr fail. %x\n", channel, static_cast<unsigned>(result));
        else
            VLOG(kLogAlways, "Get channel%d attr fail. ret=%X\n", channel, static_cast<unsigned>(result));
        return;
    }
    (flip ? attr.bFlip : attr.bMirror) = static_cast<HI_BOOL>(value);
    if ((result = HI_MPI_VI_SetChnAttr(channel, &attr)) != 0)
        VLOG(kLogAlways, "Set channel%d attr fail. %x\n", channel, static_cast<unsigned>(result));
}

// Setter of each id; empty slots (id 2) do nothing.
using Setter = void (*)(int channel, int value);
void set_shutter_min(int channel, int value) { Vencvideoin_Set_Shutter(kImageShutterSpeedMin, channel, value); }
void set_shutter_max(int channel, int value) { Vencvideoin_Set_Shutter(kImageShutterSpeedMax, channel, value); }

// The setters by id (standard C++ has no designated array elements).
constexpr std::array<Setter, kImageParamCount> kSetters = [] {
    std::array<Setter, kImageParamCount> table{};
    table[kImageMirror] = Vencvideoin_Set_Mirror;
    table[kImageFlip] = Vencvideoin_Set_Flip;
    table[kImageDeNoiseStrength] = Vencvideoin_Set_DeNoise_Strength;
    table[kImageBrightness] = Vencvideoin_Set_Brightness;
    table[kImageHue] = Vencvideoin_Set_Hue;
    table[kImageContrast] = Vencvideoin_Set_Contrast;
    table[kImageSaturation] = Vencvideoin_Set_Saturation;
    table[kImageSharpness] = Vencvideoin_Set_Sharpness;
    table[kImageColor] = Vencvideoin_Set_Image_Color;
    table[kImageWhiteBalance] = Vencvideoin_Set_White_Balance;
    table[kImageDetectedType] = Vencvideoin_Set_Detected_Type;
    table[kImageBacklightCompensation] = Vencvideoin_Set_Backlight_Compensation;
    table[kImageEV] = Vencvideoin_Set_EV;
    table[kImageGain] = Vencvideoin_Set_Gain;
    table[kImageShutterSpeedMin] = set_shutter_min;
    table[kImageShutterSpeedMax] = set_shutter_max;
    table[kImageISPStatus] = Vencvideoin_ISP_Status;
    table[kImageDeNoise] = Vencvideoin_Set_DeNoise;
    table[kImageDeNoiseMode] = Vencvideoin_Set_DeNoise_Mode;
    table[kImageWDR] = Vencvideoin_Set_WDR;
    table[kImageWDRMode] = Vencvideoin_Set_WDR_Mode;
    return table;
}();

} // namespace

int Vencvideoin_Set_Image_Param(int id, int index, int value)
{
    if (id >= 0 && id < kImageParamCount && kSetters[id] != nullptr)
        kSetters[id](index, value);
    return 0;
}

// ---- Arithmetic -----------------------------------------------------------------------

int image_denoise_strength(int value) { return std::clamp(value, 0, 10) * 16 / 10; }

int image_brightness_word(int value, int offset) { return std::min(value + offset, 100); }

int image_contrast_word(int value, int offset) { return std::max(value - offset / 2, 25); }

// ---- VI and VPSS setters --------------------------------------------------------------

void Vencvideoin_Set_Mirror(int channel, int value) { set_mirror_or_flip(channel, value, false); }

void Vencvideoin_Set_Flip(int channel, int value) { set_mirror_or_flip(channel, value, true); }

void Vencvideoin_Set_DeNoise_Strength(int channel, int value)
{
    const int strength = image_denoise_strength(value);
    if (strength == 0) {
        switch_group_nr(channel, false);
        VLOG(kLogAlways, "VPSS #%d ChnNr Disabled\n", channel);
        return;
    }
    switch_group_nr(channel, true);
    VPSS_CHN_NR_PARAM_S nr{};
    HI_S32 result = HI_MPI_VPSS_GetChnNrParam(channel, 0, &nr);
    if (result != 0) { // an unread record would write whatever the stack held
        VLOG(kLogAlways, "HI_MPI_VPSS_GetChnNrParam failed with %#x!\n", static_cast<unsigned>(result));
        return;
    }
    nr.u32SfStrength = nr.u32TfStrength = static_cast<HI_U32>(strength);
    VLOG(kLogAlways, "VPSS #%d ChnNrParam: u32SfStrength=%d, u32TfStrength=%d\n", channel, strength, strength);
    if ((result = HI_MPI_VPSS_SetChnNrParam(channel, 0, &nr)) != 0)
        VLOG(kLogAlways, "HI_MPI_VPSS_SetChnNrParam failed with %#x!\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Brightness(int channel, int value)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    set_brightness_locked(s, channel, value);
}

void Vencvideoin_Set_Hue(int channel, int value)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    VI_CSC_ATTR_S csc{};
    HI_S32 result = HI_MPI_VI_GetCSCAttr(channel, &csc);
    if (result != 0) {
        VLOG(kLogAlways, "Get Hue attr fail. %x\n", static_cast<unsigned>(result));
        return;
    }
    csc.u32HueVal = static_cast<HI_U32>(value);
    if ((result = HI_MPI_VI_SetCSCAttr(channel, &csc)) != 0)
        VLOG(kLogAlways, "Set Hue attr fail. %x\n", static_cast<unsigned>(result));
}

void Vencvideoin_Set_Contrast(int channel, int value)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    set_contrast_locked(s, channel, value);
}

void Vencvideoin_Set_Saturation(int channel, int value)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    set_saturation_locked(s, channel, value);
}

void Vencvideoin_Set_Image_Color(int channel, int value)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    s.colour_mode = value != 0 ? 2 : 1;
    set_saturation_locked(s, channel, s.saturation);
}

// ---- The preset offset ----------------------------------------------------------------

// Called by the exposure preset: a changed offset rewrites brightness and contrast with
// the remembered devices and values.
void image_apply_preset_offset(int offset, bool rerun)
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    s.preset_offset = offset;
    if (!rerun)
        return;
    // Before a setter has run no offset is in the kit's words: they are the values.
    if (!s.brightness_known)
        s.brightness_value = kit_csc_word(s.brightness_device, &VI_CSC_ATTR_S::u32LumaVal, s.brightness_value);
    if (!s.contrast_known)
        s.contrast_value = kit_csc_word(s.contrast_device, &VI_CSC_ATTR_S::u32ContrVal, s.contrast_value);
    set_brightness_locked(s, s.brightness_device, s.brightness_value);
    set_contrast_locked(s, s.contrast_device, s.contrast_value);
}

int image_preset_offset()
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    return s.preset_offset;
}

ImageRemembered image_remembered()
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    return {s.brightness_device, s.brightness_value, s.contrast_device, s.contrast_value,
            s.preset_offset,     s.saturation,       s.colour_mode};
}

void image_reset_remembered()
{
    ImageState &s = image_state();
    std::lock_guard lock(s.mutex);
    s.brightness_device = s.brightness_value = s.contrast_device = s.contrast_value = 0;
    s.brightness_known = s.contrast_known = false;
    s.preset_offset = 0;
    s.saturation = 70;
    s.colour_mode = 1;
}
