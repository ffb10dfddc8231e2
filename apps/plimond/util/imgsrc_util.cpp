/*
 * Chooses the colour-mode parameter text and sends it to the image-source service. A readable word
 * in the mode file overrides the caller's mode, which serves only as the fallback.
 */
#include "imgsrc_util.h"

#include "action_message.h"
#include "camera_root.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {
constexpr const char *kColor = "Update=0,Type=ImageColor,Value=Color";
constexpr const char *kMono = "Update=0,Type=ImageColor,Value=Mono";
} // namespace

const char *imgsrc_color_mode_value(int mode)
{
    const char *fallback = mode == kColorModeNight ? kMono : kColor;
    const std::string path = camera_path("/tmp/imageColorMode");
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return fallback;
    // The width 63 leaves room for the terminator. An empty file yields no word, so the fallback
    // is returned.
    char word[64] = "";
    const int read = std::fscanf(file, "%63s", word);
    std::fclose(file);
    if (read == 1 && std::strcmp(word, "Color") == 0)
        return kColor;
    if (read == 1 && std::strcmp(word, "Mono") == 0)
        return kMono;
    return fallback;
}

int imgsrc_util_update_color_mode(int mode)
{
    action_send_message("/tmp/imgsrc.sck", "IMGSRC: IMGSRC_PARAM ", -1, -1, -1, imgsrc_color_mode_value(mode));
    return 0;
}
