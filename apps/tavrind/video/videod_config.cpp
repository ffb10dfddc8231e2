// The video configuration reader. Missing keys keep their defaults; only an unreadable
// store or an invalid maximum resolution fails the reading.
#include "videod_config.h"

#include "cfg.h"
#include "text_scan.h"

#include "videocomm.h"
#include "video_context.h"
#include "video_platform.h"
#include "camera_log.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <strings.h>
#include <unistd.h>

// 1 for NTSC or 60Hz, 0 for PAL or 50Hz. It stays as it is when the configuration names none of
// these.
std::atomic<int> IspFrameRate30{1};

namespace {

// Eleven tries have ten sleeps between them, about one second in total with default_sleep.
constexpr int kAttempts = 11;
constexpr int kValueSize = 128;

// Reads a key below `root`; false when absent.
bool read_value(cfg_node *root, const char *key, char (&value)[kValueSize])
{
    // Taking the buffer as an array reference makes the compiler reject one of another size, so
    // kValueSize is the true bound.
    return cfg_get_param_value(cfg_find_param_node(root, key), value, kValueSize) == 0;
}

// An absent key leaves *out alone, so callers put the default there first. A present value goes
// through atoi: "12x" stores 12 and "abc" stores 0.
void read_int(cfg_node *root, const char *key, int32_t *out)
{
    char value[kValueSize];
    if (read_value(root, key, value))
        *out = std::atoi(value);
}

// "yes" -> 1, "no" -> 0, anything else leaves the field.
void read_yes_no(cfg_node *root, const char *key, int32_t *out)
{
    char value[kValueSize];
    if (!read_value(root, key, value))
        return;
    if (strcasecmp(value, "yes") == 0)
        *out = 1;
    else if (strcasecmp(value, "no") == 0)
        *out = 0;
}

// "yes" -> 1, anything else (present) -> 0.
void read_yes(cfg_node *root, const char *key, int32_t *out)
{
    char value[kValueSize];
    if (read_value(root, key, value))
        *out = strcasecmp(value, "yes") == 0;
}

// Unlike read_int, this clears the result first, so an absent key gives an empty string and not
// old contents. `size` must be at least 1.
void read_prefix(cfg_node *root, const char *key, char *out, std::size_t size)
{
    char value[kValueSize];
    out[0] = '\0';
    if (read_value(root, key, value))
        copy_string_bounded(out, static_cast<int>(size), value);
}

// Fills the settings of image i from keys built with the configured prefix: prefix "I" and i = 2
// give "Image.I2.Appearance.Resolution". The record must already hold its defaults, since absent
// size and crop keys leave their fields untouched.
void read_image(VideoStreamOpt *stream, cfg_node *root, int i)
{
    char prefix[kValueSize];
    read_prefix(root, "Image.Prifix", prefix, sizeof prefix);
    VLOG_RAW(kLogAlways, "====== Video - %s%d ======\n", prefix, i);

    char key[256];
    char value[kValueSize];
    std::snprintf(key, sizeof key, "Image.%s%d.Appearance.Resolution", prefix, i);
    int width = 0, height = 0;
    // Both numbers must be read before anything is stored: "1280x720" sets all four fields, while
    // "1280" matches only one number and changes none.
    if (read_value(root, key, value) && std::sscanf(value, "%dx%d", &width, &height) == 2) {
        stream->width = stream->req_width = width;
        stream->height = stream->req_height = height;
    }
    VLOG_RAW(kLogAlways, "Resolution: %dx%d\n", stream->width, stream->height);

    std::snprintf(key, sizeof key, "Image.%s%d.Appearance.CropWindow.XPos", prefix, i);
    read_int(root, key, &stream->crop_x);
    std::snprintf(key, sizeof key, "Image.%s%d.Appearance.CropWindow.YPos", prefix, i);
    read_int(root, key, &stream->crop_y);
    VLOG_RAW(kLogAlways, "Offset: %dx%d\n", stream->crop_x, stream->crop_y);

    stream->osd = 0;
    // Room for three characters and the terminator.
    char source_prefix[4];
    read_prefix(root, "ImageSource.Prifix", source_prefix, sizeof source_prefix);
    // Two neighbouring images share one image source: images 0 and 1 take the overlay switch of
    // source 0, images 2 and 3 that of source 1.
    std::snprintf(key, sizeof key, "ImageSource.%s%d.Overlay.Text.Enabled", source_prefix, i / 2);
    if (read_value(root, key, value) && (strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0))
        stream->osd = 1;
    VLOG_RAW(kLogAlways, "bOSD: %d\n", stream->osd);
}

// Needs source->masks to hold mask_count records already; read_image_source allocates them before
// calling.
void read_masks(ImageSourceConfig *source, cfg_node *root, int j)
{
    char key[256];
    char colour[kValueSize] = "";
    std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.Color", j);
    // The colour is one key for the whole source, so it is read once and copied into each mask
    // record below.
    read_value(root, key, colour);
    for (int k = 0; k < source->mask_count; ++k) {
        MaskWindowConfig &mask = source->masks[k];
        copy_string_bounded(mask.colour, sizeof mask.colour, colour);
        char value[kValueSize];
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Name", j, k);
        if (read_value(root, key, value))
            copy_string_bounded(mask.name, sizeof mask.name, value);
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Enabled", j, k);
        read_yes(root, key, &mask.enabled);
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Xpos", j, k);
        read_int(root, key, &mask.x);
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Ypos", j, k);
        read_int(root, key, &mask.y);
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Width", j, k);
        read_int(root, key, &mask.width);
        std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.M%d.Height", j, k);
        read_int(root, key, &mask.height);
    }
}

// Reads source j and allocates its mask records. They belong to the source record until
// Videod_Config_Free deletes them.
void read_image_source(ImageSourceConfig *source, cfg_node *root, int j)
{
    char key[256];
    std::snprintf(key, sizeof key, "ImageSource.S%d.Video.DeNoise", j);
    read_yes_no(root, key, &source->DeNoise);
    std::snprintf(key, sizeof key, "ImageSource.S%d.Video.DeNoiseStrength", j);
    read_int(root, key, &source->DeNoiseStrength);
    std::snprintf(key, sizeof key, "ImageSource.S%d.Video.Mirror", j);
    read_yes_no(root, key, &source->Mirror);
    std::snprintf(key, sizeof key, "ImageSource.S%d.Video.Flip", j);
    read_yes_no(root, key, &source->Flip);
    std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.MaxCnt", j);
    read_int(root, key, &source->mask_count);
    std::snprintf(key, sizeof key, "ImageSource.S%d.Overlay.MaskWindows.Enabled", j);
    read_yes(root, key, &source->masks_enabled);
    if (source->mask_count > 0) {
        // The trailing parentheses give the records defined starting values, which remain wherever
        // read_masks finds no key.
        source->masks = new (std::nothrow) MaskWindowConfig[source->mask_count]();
        if (source->masks == nullptr)
            source->mask_count = 0; // no records, so no count that promises them
        else
            read_masks(source, root, j);
    } else {
        // A negative count from the store becomes 0 too, so later users can take the count as a
        // loop bound.
        source->mask_count = 0;
    }
    std::snprintf(key, sizeof key, "ImageSource.S%d.Motion.MaxCnt", j);
    read_int(root, key, &source->motion_window_count);
}

// Ignores the attempt number: the pause is 100 ms each time.
void default_sleep(int) { usleep(100 * 1000); }

// Opens the store and finds its root; null handle after all attempts failed.
cfg_node *open_store(const char *path, VideodConfigSleep sleep, cfg_node **root)
{
    // A store that opens but has no root counts as a failed attempt and is closed before the next
    // one. On success the caller owns the handle and has to pass it to cfg_deinit.
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1)
            VLOG_RAW(kLogAlways, "Videod_Config_Parse fail %s, retry %d!!\n", path, attempt - 1);
        cfg_node *handle = cfg_init(path);
        if (handle == nullptr) {
            VLOG_RAW(kLogAlways, "cfg_init %s !!\n", path);
        } else if ((*root = cfg_find_param_node(handle, "root")) == nullptr) {
            VLOG_RAW(kLogAlways, "#Error: unable to find root\n");
            cfg_deinit(handle);
        } else {
            return handle;
        }
        // No pause after the last attempt, as nothing follows it but the failure return.
        if (attempt < kAttempts)
            sleep(attempt);
    }
    return nullptr;
}

} // namespace

// The returns with -1 all come before the first allocation, so a failed reading leaves no new
// arrays to free. Failed allocations do not fail the reading; they set the matching count to 0.
// The array pointers are overwritten, so call Videod_Config_Free before reading into the same
// context again.
int Videod_Config_Parse(VideoContext *config, const char *path, VideodConfigSleep sleep)
{
    VLOG_RAW(kLogAlways, "Videod_Config_Parse\n");
    if (config == nullptr || path == nullptr)
        return -1;
    cfg_node *root = nullptr;
    cfg_node *handle = open_store(path, sleep ? sleep : default_sleep, &root);
    if (handle == nullptr) {
        VLOG_RAW(kLogAlways, "Videod_Config_Parse retry fail %s !!\n", path);
        return -1;
    }
    // Defaults go in before the lookups, because read_int keeps what is there when the key is
    // absent.
    config->stream_client_limit = kDefaultStreamClientLimit;
    config->image_count = 0;
    read_int(root, "Image.Count", &config->image_count);

    char value[kValueSize];
    if (read_value(root, "Image.I0.Appearance.MaxResolution", value)) {
        // Starting from 0 lets the check below catch text that is only partly read: "1920" gives
        // 1920x0 and fails. An absent key skips the check and leaves the sizes as they were.
        int width = 0, height = 0;
        std::sscanf(value, "%dx%d", &width, &height);
        if (width == 0 || height == 0) {
            VLOG_RAW(kLogAlways, "MaxResolution is invalid [%dx%d]\n", width, height);
            cfg_deinit(handle);
            return -1;
        }
        config->capture_width = config->size2_width = config->size3_width = width;
        config->capture_height = config->size2_height = config->size3_height = height;
    }

    if (config->image_count > 0) {
        config->stream_settings = new (std::nothrow) VideoStreamOpt[config->image_count]();
        if (config->stream_settings == nullptr) {
            // Without stored settings there are no images to serve.
            config->image_count = 0;
        }
        // After a failed allocation the count is 0, so the loop does not touch the null array.
        for (int i = 0; i < config->image_count; ++i) {
            config->stream_settings[i].index = i;
            read_image(&config->stream_settings[i], root, i);
        }
    } else {
        config->image_count = 0;
    }
    config->osd_enable = 1;

    config->image_source_count = 0;
    read_int(root, "ImageSource.Count", &config->image_source_count);
    if (config->image_source_count > 0) {
        config->image_sources = new (std::nothrow) ImageSourceConfig[config->image_source_count]();
        if (config->image_sources == nullptr)
            config->image_source_count = 0;
        for (int j = 0; j < config->image_source_count; ++j)
            read_image_source(&config->image_sources[j], root, j);
    } else {
        config->image_source_count = 0;
    }

    // Source 0 decides the frequency for the whole process; an unknown text changes nothing.
    if (read_value(root, "ImageSource.S0.Video.DetectedType", value)) {
        if (strcasecmp(value, "NTSC") == 0 || strcasecmp(value, "60Hz") == 0)
            IspFrameRate30 = 1;
        else if (strcasecmp(value, "PAL") == 0 || strcasecmp(value, "50Hz") == 0)
            IspFrameRate30 = 0;
    }
    // The handle stays open until here because each lookup above starts from its root node.
    cfg_deinit(handle);
    return 0;
}

// Also resets the counts, so code that needs image_count, such as the view area loop in
// Videod_Release, must run first. A second call finds null pointers and zero counts and frees
// nothing.
void Videod_Config_Free(VideoContext *config)
{
    delete[] config->stream_settings;
    config->stream_settings = nullptr;
    config->image_count = 0;
    // The masks go first, since their pointers are stored in the source array deleted next.
    for (int j = 0; j < config->image_source_count && config->image_sources != nullptr; ++j)
        delete[] config->image_sources[j].masks;
    delete[] config->image_sources;
    config->image_sources = nullptr;
    config->image_source_count = 0;
}
