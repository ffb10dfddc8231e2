// The video command language: one request text of the video command socket asks for a
// stream, changes image, stream or on-screen-text settings, queries the configuration or
// drives the electronic PTZ. Tags are read in a fixed order; the first occurrence of a
// name counts and unknown names are ignored.
#include "videocomm.h"

#include "video_platform.h"
#include "tag_items.h"
#include "text_scan.h"

#include "video_context.h"
#include "videod_encoder.h"
#include "camera_log.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace {

// Value buffers: numbers 63 characters, codec and quality words 15, the socket name 63,
// texts 127; longer values are cut by the tag reader.
constexpr std::size_t kNumberSize = 64;
// Equals the codec and quality fields of VideoStreamOpt, so a word that fits the buffer fits the
// record.
constexpr std::size_t kWordSize = 16;
// Equals VideoContext::osd_title_text.
constexpr std::size_t kTextSize = 128;


// Returns 0 when the tag is present and -1 when it is absent. An absent tag leaves *out alone,
// which is how a request keeps the stored settings it does not mention. Text that is not a number
// becomes 0.
int read_int(const char *text, const char *name, int32_t *out)
{
    char value[kNumberSize];
    if (get_tag_value(text, name, value, sizeof value) != 0)
        return -1;
    *out = std::atoi(value);
    VLOG_RAW(0, "%s: %d\n", name, *out);
    return 0;
}

// Same contract as read_int: *out changes only when the tag is there.
int read_float(const char *text, const char *name, float *out)
{
    char value[kNumberSize];
    if (get_tag_value(text, name, value, sizeof value) != 0)
        return -1;
    *out = static_cast<float>(std::atof(value));
    VLOG_RAW(0, "%s: %f\n", name, static_cast<double>(*out));
    return 0;
}

// Like read_int, but the value may carry a k or m suffix.
int read_rate(const char *text, const char *name, int32_t *out)
{
    char value[kNumberSize];
    if (get_tag_value(text, name, value, sizeof value) != 0)
        return -1;
    *out = videocomm_parse_rate(value);
    VLOG_RAW(0, "%s: %d\n", name, *out);
    return 0;
}

// "on" and "yes" in any case switch on; every other word, including an empty one, counts as off.
bool is_on(const char *value) { return strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0; }

// Null for an index outside 0..image_count-1, so callers can pass the -1 of a request without a
// valid index straight in. The entry itself may also be null, so the result has to be tested
// either way.
ViewArea *view_area_of(const VideoContext &video, int index)
{
    if (index < 0 || index >= video.image_count || video.view_areas == nullptr)
        return nullptr;
    return video.view_areas[index];
}

// Entries without a view area are skipped.
void end_every_view_area(const VideoContext &video)
{
    for (int i = 0; i < video.image_count; ++i) {
        if (ViewArea *area = view_area_of(video, i))
            Videod_Encoder_End_Profiles(area);
    }
}

// One row ties a tag of the command language to the platform's setting id. The format receives the
// value as text, so it must hold exactly one %s.
struct ImageSetter {
    const char *tag;
    int id;
    const char *log_format;
};

// In the order in which they are applied; "single" is read after WDRMode.
constexpr ImageSetter kSettersBeforeSingle[] = {
    {"DeNoiseStrength", kImageDeNoiseStrength, "DeNoiseStrength: %s\n"},
    {"Mirror", kImageMirror, "Mirror: %s\n"},
    {"Filp", kImageFlip, "Filp: %s\n"},
    {"Brightness", kImageBrightness, "Brightness: %s\n"},
    {"Hue", kImageHue, "Hue: %s\n"},
    {"Contrast", kImageContrast, "Contrast: %s\n"},
    {"Saturation", kImageSaturation, "Saturation: %s\n"},
    {"Sharpness", kImageSharpness, "Sharpness: %s\n"},
    {"DetectedType", kImageDetectedType, "Detected Type[Power frequency]: %s\n"},
    {"BacklightCompensation", kImageBacklightCompensation, "Backlight Compensation: %s\n"},
    {"EV", kImageEV, "EV: %s\n"},
    {"ImageColor", kImageColor, "ImageColor: %s\n"},
    {"Gain", kImageGain, "Gain: %s\n"},
    {"WhiteBalance", kImageWhiteBalance, "WhiteBalance: %s\n"},
    {"DeNoise", kImageDeNoise, "DeNoise: %s\n"},
    {"DeNoiseMode", kImageDeNoiseMode, "DeNoiseMode: %s\n"},
    {"WDR", kImageWDR, "WDR: %s\n"},
    {"WDRMode", kImageWDRMode, "WDRMode: %s\n"},
};
// A separate table because "single" is read between the two; together they fix the order in which
// the settings reach the platform.
constexpr ImageSetter kSettersAfterSingle[] = {
    {"ShutterSpeedMin", kImageShutterSpeedMin, "Shutter Speed Min: %s\n"},
    {"ShutterSpeedMax", kImageShutterSpeedMax, "Shutter Speed Max: %s\n"},
    {"ISPStatus", kImageISPStatus, "ISP Status: %s\n"},
};

// Does nothing when the tag is absent. The platform gets the value as an integer, so a word
// arrives as 0, and its result does not influence the request.
void apply_setter(const VideoContext &video, const ImageSetter &setter, const char *text, int index)
{
    char value[kNumberSize];
    if (get_tag_value(text, setter.tag, value, sizeof value) != 0)
        return;
    VLOG_RAW(2, setter.log_format, value);
    video.platform->Set_Image_Param(setter.id, index, std::atoi(value));
    if (setter.id == kImageDetectedType) // the capture rate changes: every stream restarts
        end_every_view_area(video);
}

// Sets the target position and size of the view area. Both numbers must be present: "100,50" is
// taken, "100" alone is ignored. The size uses an x as separator, as in "640x360".
void read_offsets(const char *text, ViewArea *area)
{
    char value[kNumberSize];
    int a = 0, b = 0;
    if (get_tag_value(text, "offset_pos", value, sizeof value) == 0 && std::sscanf(value, "%d,%d", &a, &b) == 2) {
        VLOG_RAW(2, "offset_pos: %d,%d\n", a, b);
        if (area != nullptr) {
            // The two values are written under the area's mutex, so another holder of it never
            // sees a new x with an old y.
            std::lock_guard lock(area->mutex);
            area->target_x = a;
            area->target_y = b;
        }
    }
    if (get_tag_value(text, "offset_res", value, sizeof value) == 0 && std::sscanf(value, "%dx%d", &a, &b) == 2) {
        VLOG_RAW(2, "offset_res: %dx%d\n", a, b);
        if (area != nullptr) {
            std::lock_guard lock(area->mutex);
            area->target_width = a;
            area->target_height = b;
        }
    }
}

// Each speed is optional and keeps its value when its tag is absent. They are read before the ePTZ
// tag is acted on, so one request can carry a speed and the movement that uses it.
void read_speeds(const char *text, ViewArea *area)
{
    int32_t value = 0;
    if (read_int(text, "pan_speed", &value) == 0 && area != nullptr)
        area->pan_speed = value;
    if (read_int(text, "tilt_speed", &value) == 0 && area != nullptr)
        area->tilt_speed = value;
    if (read_int(text, "zoom_speed", &value) == 0 && area != nullptr)
        area->zoom_speed = value;
}

// Commands 9 and 14 are queries answered at once, with the crop window and the moving flag. Any
// other number is left in pending_eptz for the view area to pick up, and -1 tells the caller there
// is no reply. Without a view area nothing is done.
int handle_eptz(const VideoContext &video, char *reply, std::size_t reply_size, const char *text, int working)
{
    ViewArea *area = view_area_of(video, working);
    if (area == nullptr)
        return -1;
    char value[kNumberSize] = {};
    get_tag_value(text, "ePTZ", value, sizeof value);
    area->ptz_index = working;
    int command = std::atoi(value);
    int length = -1;
    if (command == 9) {
        // Keeps the four numbers from one and the same crop window while it may be moving.
        std::lock_guard lock(area->mutex);
        length = std::snprintf(reply, reply_size,
                               "<offsetX>%d</offsetX><offsetY>%d</offsetY><offsetW>%d</offsetW><offsetH>%d</offsetH>",
                               area->crop_x, area->crop_y, area->crop_width, area->crop_height);
    } else if (command == 14) {
        length = std::snprintf(reply, reply_size, "%d", area->moving.load());
    } else {
        area->pending_eptz = command;
        return -1;
    }
    // snprintf returns the length the full text would have had, so a value of reply_size or more
    // means the reply was cut. It is then reported as -1 and not sent half.
    return length > 0 && static_cast<std::size_t>(length) < reply_size ? length : -1;
}

// The switches belong to the whole video side, not to one image, so no index is needed. Enable is
// read first because the other tags count only while the display is on: Enable=on and Title=yes in
// one request both take effect.
void handle_set_osd(VideoContext &video, const char *text)
{
    char value[kTextSize];
    if (get_tag_value(text, "Enable", value, sizeof value) == 0 && is_on(value))
        video.osd_enable = 1;
    if (video.osd_enable == 1) {
        if (get_tag_value(text, "Logo", value, sizeof value) == 0)
            video.osd_logo = is_on(value);
        if (get_tag_value(text, "Date", value, sizeof value) == 0)
            video.osd_date = is_on(value);
        if (get_tag_value(text, "Title", value, sizeof value) == 0)
            video.osd_title = is_on(value);
        if (get_tag_value(text, "Text", value, sizeof value) == 0) {
            // "none" and "off" are reserved words that empty the title, so neither can be shown as
            // text.
            if (strcasecmp(value, "none") == 0 || strcasecmp(value, "off") == 0)
                video.osd_title_text[0] = '\0';
            else
                copy_string_bounded(video.osd_title_text, sizeof video.osd_title_text, value);
        }
    }
    // Runs even when no tag was accepted, and hands the current text and switches to each view
    // area.
    for (int i = 0; i < video.image_count; ++i) {
        if (ViewArea *area = view_area_of(video, i))
            Videod_Encoder_OSD_Text(area, video.osd_title_text, video.osd_title, video.osd_date);
    }
}

// Sets the view area up again from the stored settings, not from the tags of this request. The
// call blocks the caller for the half second of the wait.
void handle_reload(const VideoContext &video, int working)
{
    ViewArea *area = view_area_of(video, working);
    if (area == nullptr)
        return;
    Videod_Encoder_End_Profiles(area);
    usleep(500 * 1000); // let the profiles end before the view area is set up again
    VideoStreamOpt stored{};
    // Starts zeroed, so the record has defined contents even if the load finds nothing.
    videod_settings_load(video, working, &stored);
    {
        // The captured size is cleared before the crop is set from the settings. The block ends
        // the lock before that call, which gets the area itself.
        std::lock_guard lock(area->mutex);
        area->captured_width = 0;
        area->captured_height = 0;
    }
    Videod_Encoder_Crop_From_Settings(area, stored);
}

// The "command" tag: a reply length, -1, or 0 for a stream request.
int handle_command_word(VideoContext &video, char *reply, std::size_t reply_size, VideoStreamOpt *stream, const char *word,
                        const char *text, int working)
{
    // Videod_Config_Reply reports failure as 0, but to the caller 0 means a stream request, so it
    // is turned into -1.
    if (strcasecmp(word, "config") == 0) {
        int length = Videod_Config_Reply(reply, reply_size, stream);
        return length > 0 ? length : -1;
    }
    if (strcasecmp(word, "set") == 0)
        return -1;
    if (strcasecmp(word, "reload") == 0) {
        handle_reload(video, working);
        return -1;
    }
    // The one command that writes the record back. Other requests change only their own copy, and
    // the stored settings stay as they were. The tags read before this point are already in the
    // record.
    if (strcasecmp(word, "set_stream") == 0) {
        // An index without a view area stores nothing.
        if (ViewArea *area = view_area_of(video, working)) {
            videod_settings_store(video, working, *stream);
            Videod_Encoder_Crop_From_Settings(area, *stream);
        }
        return -1;
    }
    if (strcasecmp(word, "set_osd") == 0) {
        handle_set_osd(video, text);
        return -1;
    }
    // Any other word: the text is a stream request, which needs a view area.
    return working >= 0 ? 0 : -1;
}

} // namespace

// Reads a bit rate with an optional k (1000) or m (1000000) in either case: "512k" gives 512000.
// The number is read as an integer, so "1.5m" gives 1000000. An empty value gives 0.
int32_t videocomm_parse_rate(const char *value)
{
    std::size_t length = std::strlen(value);
    int64_t scale = 1;
    char digits[kNumberSize];
    std::snprintf(digits, sizeof digits, "%s", value);
    if (length > 0) {
        char last = value[length - 1];
        if (last == 'k' || last == 'K')
            scale = 1000;
        else if (last == 'm' || last == 'M')
            scale = 1000000;
        // Removes the suffix from the copy. The length test keeps the write inside the array when
        // the value was longer than the copy.
        if (scale != 1 && length - 1 < sizeof digits)
            digits[length - 1] = '\0';
    }
    // Multiplied in 64 bits and then limited, because "3000m" is 3000000000 and would not fit the
    // 32-bit result; it becomes 2147483647.
    int64_t rate = static_cast<int64_t>(std::atoi(digits)) * scale;
    if (rate > INT32_MAX)
        return INT32_MAX;
    if (rate < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(rate);
}

// Reports the requested size, not the configured one. Returns the length without the NUL, or 0 for
// a null argument or a reply that does not fit.
int Videod_Config_Reply(char *buffer, std::size_t size, const VideoStreamOpt *stream)
{
    if (buffer == nullptr || stream == nullptr)
        return 0;
    int length = std::snprintf(buffer, size, "<Codec>%s</Codec><Resolution>%dx%d</Resolution><FPS>%d</FPS>",
                               stream->codec, stream->req_width, stream->req_height, stream->fps);
    return length > 0 && static_cast<std::size_t>(length) < size ? length : 0;
}

// Returns the length of a reply in `reply`, 0 when `stream` is ready to be served as a stream
// request, or -1 when there is neither. The stored settings of the image are loaded first and each
// tag then overrides its field, so a request only names what differs.
int Videod_Handle_Command(VideoContext &video, char *reply, std::size_t reply_size, VideoStreamOpt *stream, const char *text)
{
    VLOG_RAW(1, "video command is %s\n", text);
    // Stays -1 until the index is valid and its record is loaded; everything below that needs a
    // view area goes by this value.
    int working = -1;
    stream->index = -1;
    char value[kTextSize];

    int32_t index = 0;
    if (read_int(text, "index", &index) == 0 && index >= 0 && index < video.image_count &&
        videod_settings_load(video, index, stream)) {
        // Set after the load, which replaces the whole record and with it the -1 from above.
        // bufIndex is reset for the same reason: a stored one must not pass for one of this
        // request.
        stream->index = index;
        stream->bufIndex = -1;
        working = index;
        VLOG_RAW(2, "Index: %d\n", index);
    }
    ViewArea *area = view_area_of(video, working);

    // Both spellings are stored as "JPEG", but only the literal JPEG also sets the quality to 50.
    // A later squality tag goes to a different field.
    if (get_tag_value(text, "codec", value, kWordSize) == 0) {
        copy_string_bounded(stream->codec, sizeof stream->codec, strcasecmp(value, "MJPEG") == 0 ? "JPEG" : value);
        if (strcasecmp(value, "JPEG") == 0)
            stream->jpeg_quality = 50;
        VLOG_RAW(2, "Codec: %s\n", stream->codec);
    }
    if (read_int(text, "bufIndex", &stream->bufIndex) == 0)
        VLOG_RAW(2, "Buffer Index: %d\n", stream->bufIndex);
    if (read_int(text, "bMode", &stream->bMode) == 0) {
        if (stream->bMode > 3)
            VLOG_RAW(2, "Invalid bMode (%d) !!\n", stream->bMode);
        VLOG_RAW(2, "bMode: %d\n", stream->bMode);
    }
    read_float(text, "IFramePeriod", &stream->IFramePeriod);
    // bMode has to be read before this, since it selects which rate tags count: modes 0 and 3 take
    // quality and MaxBitRate, the others take bitrate. Without a bMode tag the mode already in the
    // record decides, so a bitrate tag sent to an image stored with mode 0 is ignored.
    if (stream->bMode != 0 && stream->bMode != 3) {
        read_rate(text, "bitrate", &stream->bitrate);
    } else {
        if (get_tag_value(text, "quality", value, kWordSize) == 0) {
            copy_string_bounded(stream->quality, sizeof stream->quality, value);
            VLOG_RAW(2, "Quality: %s\n", stream->quality);
        }
        read_int(text, "MinQuality", &stream->MinQuality);
        read_int(text, "MaxQuality", &stream->MaxQuality);
        read_rate(text, "MaxBitRate", &stream->MaxBitRate);
    }
    read_int(text, "profile", &stream->profile);
    read_int(text, "fps", &stream->fps);
    read_int(text, "gop", &stream->gop);
    if (get_tag_value(text, "socket", stream->socket, sizeof stream->socket) == 0)
        VLOG_RAW(2, "Socket: %s\n", stream->socket);
    read_offsets(text, area);
    // Registration needs all three: osd set to 1 in this request, a view area, and the display
    // switched on for the video side.
    if (read_int(text, "osd", &stream->osd) == 0) {
        VLOG_RAW(2, "OSD: %d\n", stream->osd);
        if (stream->osd == 1 && area != nullptr && video.osd_enable == 1)
            Videod_Encoder_OSD_Register(area, video.platform);
    }

    // Image settings are applied without a valid index too, and then go to image 0.
    int setter_index = working >= 0 ? working : 0;
    for (const ImageSetter &setter : kSettersBeforeSingle)
        apply_setter(video, setter, text, setter_index);
    if (read_int(text, "single", &stream->single) == 0)
        VLOG_RAW(2, "Single: %d\n", stream->single);
    for (const ImageSetter &setter : kSettersAfterSingle)
        apply_setter(video, setter, text, setter_index);
    // "DeInterlance" is accepted and has no effect.

    if (read_int(text, "squality", &stream->squality) == 0)
        VLOG_RAW(2, "Snapshot Quality: %d\n", stream->squality);
    if (read_int(text, "snap", &stream->snap) == 0)
        VLOG_RAW(2, "Snapshot: %d\n", stream->snap);
    if (read_int(text, "start", &stream->start) == 0)
        VLOG_RAW(2, "Start: %d\n", stream->start);
    read_speeds(text, area);

    // An ePTZ tag ends the request here, so a command tag beside it is not looked at.
    if (get_tag_value(text, "ePTZ", value, kNumberSize) == 0)
        return handle_eptz(video, reply, reply_size, text, working);
    // Commands come after the tags above because set_stream and config work on the record those
    // tags have filled.
    if (get_tag_value(text, "command", value, kNumberSize) == 0)
        return handle_command_word(video, reply, reply_size, stream, value, text, working);

    // The codec may come from the tag or from the stored settings. Image settings, offsets and
    // speeds have been applied by now, so a request refused here still leaves those changed.
    if (stream->codec[0] == '\0') {
        VLOG_RAW(kLogAlways, "No Codec Defined\n");
        return -1;
    }
    // A stream needs a view area: without a valid index there is none to serve it.
    if (working < 0) {
        VLOG_RAW(kLogAlways, "No valid index for a stream request\n");
        return -1;
    }
    // Without the tag the requested size stays as it was loaded from the stored settings.
    if (get_tag_value(text, "resolution", value, kNumberSize) != 0)
        return 0;
    int width = 0, height = 0;
    // Both numbers must be positive: "640x360" is taken, while "640x0" or "640" refuses the
    // request and leaves the record's size alone.
    if (std::sscanf(value, "%dx%d", &width, &height) == 2 && width > 0 && height > 0) {
        stream->req_width = width;
        stream->req_height = height;
        VLOG_RAW(0, "Resolution: %dx%d\n", width, height);
        return 0;
    }
    return -1;
}
