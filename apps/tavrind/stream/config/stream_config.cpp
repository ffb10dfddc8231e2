/*
 * Turns the camera's key/value configuration file into the live StreamInfo that the streaming
 * threads use. stream_config_read and stream_config_reload share one path: read_once parses the
 * file into a private Stage, and commit then copies the Stage into StreamInfo under the locks of
 * each part, so a failed parse changes nothing live. For each profile read_once calls the video,
 * audio and multicast readers, which edit the staged record. Many optional keys keep their current
 * value when missing, because the staged records start as copies of the live ones. Codec lookup
 * and the credential check against the password file are here too.
 */
#include "stream_config.h"

#include "camera_root.h"
#include "stream_config_values.h"
#include "stream_codec.h"
#include "cfg.h"
#include "stream_state.h"
#include "stream_files.h"
#include "camera_log.h"

#include "text_scan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kDefaultProfileCount = 10;
constexpr int kDefaultRtspPort = 554;
// Ten attempts have nine pauses of 100 ms between them, so a read that keeps failing blocks its
// caller for at least 0.9 s.
constexpr int kAttempts = 10;

// Value of the key made from fmt into buf; false when the key is missing or has no value.
bool get_key(cfg_node *root, char *buf, int size, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// When the key is missing, buf is not touched. Callers rely on this by filling buf with a default
// first, such as an empty prefix or "O".
bool get_key(cfg_node *root, char *buf, int size, const char *fmt, ...)
{
    char key[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(key, sizeof key, fmt, args);
    va_end(args);
    cfg_node *node = cfg_find_param_node(root, key);
    return node != nullptr && cfg_get_param_value(node, buf, size) == 0;
}

// The format attribute makes the compiler check the arguments against fmt. It stands on a separate
// declaration because GCC does not accept it after the declarator of a definition.
bool key_exists(cfg_node *root, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True also for a key that has no value, such as a section name, where get_key may return false.
bool key_exists(cfg_node *root, const char *fmt, ...)
{
    char key[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(key, sizeof key, fmt, args);
    va_end(args);
    return cfg_find_param_node(root, key) != nullptr;
}

// A key's full name and its value, kept together so that a refusal can name both.
struct Setting {
    char key[256];
    char value[256];
};

// Reads the key made from fmt; false when it is missing or has no value.
bool read_setting(cfg_node *root, Setting &setting, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool read_setting(cfg_node *root, Setting &setting, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(setting.key, sizeof setting.key, fmt, args);
    va_end(args);
    cfg_node *node = cfg_find_param_node(root, setting.key);
    return node != nullptr && cfg_get_param_value(node, setting.value, sizeof setting.value) == 0;
}

// Logs the refusal of a setting; the read fails with -1.
int refuse(const Setting &setting, const char *why)
{
    stream_config_refuse(setting.key, setting.value, why);
    return -1;
}

// is_off and is_on are not opposites: a word such as "1" is neither. The test chosen at a call
// therefore sets the default: "1" leaves Properties.Audio.Enabled on, since that is tested with
// is_off, but leaves the text overlay off, since that is tested with is_on.
bool is_off(const char *value) { return strcasecmp(value, "off") == 0 || strcasecmp(value, "no") == 0; }
bool is_on(const char *value) { return strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0; }

void copy_text(char *dest, std::size_t size, const char *src) { copy_string_bounded(dest, static_cast<int>(size), src); }

struct CodecName {
    const char *name;
    int32_t id;
};
// Names are matched without regard to case. JPEG and MJPEG share one id. There is no plain "G711"
// entry, so stream_config_xml_audio has to add the mode to that name before it looks it up.
constexpr CodecName kCodecNames[] = {
    {"JPEG", CODEC_ID_JPEG},   {"MJPEG", CODEC_ID_JPEG},         {"MPEG4", CODEC_ID_MPEG4},
    {"H264", CODEC_ID_H264},   {"AAC", CODEC_ID_AAC},            {"PCM", CODEC_ID_PCM_L16},
    {"g.711_u-law", CODEC_ID_G711_ULAW}, {"g.711_a-law", CODEC_ID_G711_ALAW}, {"AMR", CODEC_ID_AMR_NB},
};

// What one read produces; committed into StreamInfo only when the whole read succeeded.
struct Stage {
    // Starts as a copy of the live records, so a setting whose key is missing keeps its current
    // value.
    StreamProfile profiles[kStreamConfiguredProfileMax];
    // True when this read found the profile's section. commit stops serving every profile that is
    // still false here.
    bool present[kStreamConfiguredProfileMax];
    int32_t clientLimit;
    int32_t profileCount;
    // Tells a missing port key, which leaves the server alone, from a configured 0, which asks for
    // the default port.
    bool portRead;
    int32_t port; // as configured; 0 stands for the default port
    int32_t rtpStart, rtpEnd;
    StreamIntakeLimits limits;
    int32_t playbackAuthentication; // the recordings ask for the same login as the live profiles
};

// Serialises configuration reads (start-up, SIGTTOU, a pending reload) with each other.
// A read holds it through its retries; the hot configuration lock is taken only to commit.
std::mutex reload_mutex;

// The configured client limit; a value outside 0..kStreamMaxViewersMax is clamped.
int read_client_limit(cfg_node *root, Stage &stage)
{
    Setting s;
    // A missing key is no error: read_once has already put the current limit in the stage, and it
    // must do so before this call.
    if (!read_setting(root, s, "StreamProfile.MaxViewers"))
        return 0;
    std::optional<int32_t> limit = stream_config_parse_int(s.value);
    if (!limit)
        return refuse(s, "not a number; the configuration is not applied");
    stage.clientLimit = std::clamp(*limit, 0, kStreamMaxViewersMax);
    if (stage.clientLimit != *limit)
        VLOG_RAW(kLogAlways, "stream configuration: %s=%s out of range 0..%d: using %d\n", s.key, s.value,
                 kStreamMaxViewersMax, stage.clientLimit);
    return 0;
}

// A missing key gives 10 profiles, not the current count. The result is then clamped to the size
// of the profile array, since read_once uses it as its loop bound: -3 becomes 0, and commit then
// serves no configured profile.
int read_profile_count(cfg_node *root, Stage &stage)
{
    stage.profileCount = kDefaultProfileCount;
    Setting s;
    if (read_setting(root, s, "StreamProfile.Count")) {
        std::optional<int32_t> count = stream_config_parse_int(s.value);
        if (!count)
            return refuse(s, "not a number; the configuration is not applied");
        stage.profileCount = *count;
    }
    if (stage.profileCount < 0 || stage.profileCount > kStreamConfiguredProfileMax) {
        int clamped = std::clamp(stage.profileCount, 0, kStreamConfiguredProfileMax);
        VLOG_RAW(kLogAlways, "StreamProfile.Count %d out of range, using %d\n", stage.profileCount, clamped);
        stage.profileCount = clamped;
    }
    return 0;
}

// The RTSP port: a value that is no port at all keeps the one in use.
int read_port(cfg_node *root, Stage &stage, int32_t current)
{
    Setting s;
    stage.portRead = read_setting(root, s, "Network.Streaming.RTSP.Port");
    if (!stage.portRead)
        return 0;
    std::optional<int32_t> port = stream_config_parse_int(s.value);
    // 0 passes and is turned into port 554 in commit. A value such as 65536 fails the whole read,
    // so the other settings of the file are not applied either.
    if (!port || *port < 0 || *port > 65535) {
        char why[96];
        std::snprintf(why, sizeof why, "not a port 0..65535; port %d stays in use", current);
        return refuse(s, why);
    }
    stage.port = *port;
    return 0;
}

// One attempt: fills the stage and only reads from info. The stage is preset from the live values
// each time, so nothing from a failed attempt reaches the next one. Every return after cfg_init
// has succeeded must go through cfg_deinit.
int read_once(StreamInfo *info, const char *path, Stage &stage, bool reload)
{
    cfg_node *handle = cfg_init(path);
    if (handle == nullptr) {
        VLOG_RAW(kLogAlways, "cfg_init %s !!\n", path);
        return -1;
    }
    cfg_node *root = cfg_find_param_node(handle, "root");
    if (root == nullptr) {
        VLOG_RAW(kLogAlways, "#Error: unable to find root\n");
        cfg_deinit(handle);
        return -1;
    }
    // An empty, binary or foreign file parses to no stream-profile keys at all: read
    // again, it would put every default back in place of a working configuration.
    if (reload && !key_exists(root, "StreamProfile")) {
        VLOG_RAW(kLogAlways, "stream configuration: %s holds no StreamProfile keys; the configuration is not applied\n",
                 path);
        cfg_deinit(handle);
        return -1;
    }

    {
        // The lock covers only this copy. Profile threads use the records under the same lock, so
        // it must not be held while the file is parsed.
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        std::copy(info->profiles, info->profiles + kStreamConfiguredProfileMax, stage.profiles);
    }
    std::fill(std::begin(stage.present), std::end(stage.present), false);
    stage.clientLimit = info->clientLimit;
    stage.limits = info->limits;

    char value[256];
    if (read_client_limit(root, stage) != 0 || read_profile_count(root, stage) != 0 ||
        read_port(root, stage, info->servers[0].port) != 0) {
        cfg_deinit(handle);
        return -1;
    }
    // Prefixes go between a section name and its index: with prefix "P", profile 0 is
    // "StreamProfile.P0". When the key is missing the prefix stays empty and the section is
    // "StreamProfile.0".
    char access_prefix[4] = "";
    char profile_prefix[4] = "";
    get_key(root, access_prefix, sizeof access_prefix, "Network.Streaming.RTSP.Prifix");
    get_key(root, profile_prefix, sizeof profile_prefix, "StreamProfile.Prifix");
    // atoi returns 0 for text that is not a number, so the test for a positive value makes "abc",
    // "0" and negative numbers keep the limit now in use.
    if (get_key(root, value, sizeof value, "Network.Streaming.RTSP.RequestTimeout") && std::atoi(value) > 0)
        stage.limits.requestDeadlineMs = std::atoi(value);
    if (get_key(root, value, sizeof value, "Network.Streaming.RTSP.IdleTimeout") && std::atoi(value) > 0)
        stage.limits.idleMs = std::atoi(value);
    stage.playbackAuthentication =
        get_key(root, value, sizeof value, "Network.Streaming.Authentication") && is_on(value) ? 1 : 0;
    bool audio_enabled = true;
    if (get_key(root, value, sizeof value, "Properties.Audio.Enabled") && is_off(value))
        audio_enabled = false;
    char image_source_prefix[4] = "O";
    get_key(root, image_source_prefix, sizeof image_source_prefix, "ImageSource.Prifix");

    // Profiles at or above the count are not visited. They keep present false, so lowering the
    // count stops serving them, just as deleting their sections does.
    for (int n = 0; n < stage.profileCount; ++n) {
        if (!key_exists(root, "StreamProfile.%s%d", profile_prefix, n))
            continue;
        StreamProfile &p = stage.profiles[n];
        stage.present[n] = true;
        // These fields are set again on each read because the record began as a copy of the live
        // one. Without this, multicast once switched on would stay on after its key had been
        // removed.
        p.audioOn = 1;
        p.multicast = 0;
        p.acceptStreaming = 1;
        p.checkAuth = stream_config_check_auth;
        if (get_key(root, value, sizeof value, "Network.Streaming.RTSP.%s%d.AccessName", access_prefix, n))
            copy_text(p.accessName, sizeof p.accessName, value);
        p.authentication =
            get_key(root, value, sizeof value, "Network.Streaming.Authentication") && is_on(value) ? 1 : 0;
        // The video settings of a disabled profile are not parsed, so a mistake in them cannot
        // fail the read.
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Enabled", profile_prefix, n) && !is_off(value)) {
            if (stream_config_xml_video(&p, root, profile_prefix, n) != 0) {
                VLOG_RAW(kLogAlways, "stream_config_xml_video fail(%d)\n", n);
                cfg_deinit(handle);
                return -1;
            }
        }
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.AcceptStreaming", profile_prefix, n) &&
            is_off(value)) {
            p.acceptStreaming = 0;
            VLOG_RAW(kLogAlways, "the streaming is off(%d)\n", n);
        }
        // Two neighbouring profiles share one image source here: profiles 0 and 1 use the overlay
        // switch of source 0, profiles 2 and 3 that of source 1.
        p.video.osd = get_key(root, value, sizeof value, "ImageSource.%s%d.Overlay.Text.Enabled",
                              image_source_prefix, n / 2) &&
                              is_on(value)
                          ? 1
                          : 0;
        if (!audio_enabled) {
            // The presence of the AudioOn key, not its value, decides whether the audio settings
            // are parsed. With AudioOn set to "no" they are still read, and an error in them still
            // fails the whole read.
            p.audioOn = 0;
        } else if (key_exists(root, "StreamProfile.%s%d.Appearance.AudioOn", profile_prefix, n)) {
            if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Appearance.AudioOn", profile_prefix, n) &&
                is_off(value))
                p.audioOn = 0;
            if (stream_config_xml_audio(&p, root, profile_prefix, n) != 0) {
                VLOG_RAW(kLogAlways, "stream_config_xml_audio fail(%d)\n", n);
                cfg_deinit(handle);
                return -1;
            }
        }
        if (key_exists(root, "Network.Streaming.Multicast.M%d.Enabled", n)) {
            p.multicast = get_key(root, value, sizeof value, "Network.Streaming.Multicast.M%d.Enabled", n) &&
                                  std::strcmp(value, "yes") == 0
                              ? 1
                              : 0;
            // A missing or malformed group address only switches multicast off for this profile.
            // Unlike a video or audio error, it does not fail the read.
            if (stream_config_multicast(&p, root, n) != 0)
                p.multicast = 0;
        }
    }

    // stream_config_rtp_range writes into a StreamInfo, so it is given a temporary one. Passing
    // info would change the live port range before the read is known to have succeeded.
    StreamInfo range{};
    stream_config_rtp_range(&range, root);
    stage.rtpStart = range.rtpPortStart;
    stage.rtpEnd = range.rtpPortEnd;
    cfg_deinit(handle);
    return 0;
}

// Puts a successful read in place; the caller holds the configuration lock.
void commit(StreamInfo *info, const Stage &stage)
{
    // Locks are taken in the order configuration, profileMutex[n], g_profileRecordMutex; code that
    // needs more than one of them must keep this order or risk a deadlock. They are released
    // between profiles, so a thread that holds only the record lock can see some profiles already
    // new and others still old.
    for (int n = 0; n < kStreamConfiguredProfileMax; ++n) {
        if (!stage.present[n]) {
            // A profile whose section is gone is no longer served: its old record would
            // stay routable under settings (authentication off) that no longer hold.
            std::lock_guard<std::mutex> lock(profileMutex[n]);
            std::lock_guard<std::mutex> record(g_profileRecordMutex);
            // The name is cleared just below, so a slot that stays unconfigured is reported once
            // and not again on each later read.
            if (info->profiles[n].accessName[0] != '\0')
                VLOG_RAW(kLogAlways, "profile %d (%s) has no configuration any more: no longer served\n", n,
                         info->profiles[n].accessName);
            info->profiles[n].accessName[0] = '\0';
            info->profiles[n].acceptStreaming = 0;
            continue;
        }
        std::lock_guard<std::mutex> lock(profileMutex[n]);
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        info->profiles[n] = stage.profiles[n];
    }
    {
        // Profile threads read the count under this lock when they match a request to a
        // profile, as they read the records.
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        info->profiles[kPlaybackProfileIndex].authentication = stage.playbackAuthentication;
        info->profiles[kPlaybackProfileIndex].checkAuth = stream_config_check_auth;
        info->profileCount = stage.profileCount;
        info->profileCount2 = stage.profileCount;
    }
    // The store is atomic so that a thread can load the limit without taking the configuration
    // lock. Relaxed order is enough for one number, but such a reader must not conclude from it
    // that the other settings are in place.
    std::atomic_ref<int32_t>(info->clientLimit).store(stage.clientLimit, std::memory_order_relaxed);
    // A configured port other than the one in use asks for a reopen (0 stands for the
    // default port and is compared as written).
    StreamServer &server = info->servers[0];
    // Without a port key the server is left as it is. With 554 in use, a configured 8554 is stored
    // and reopen is set; this code does not touch the socket itself.
    if (stage.portRead && stage.port != server.port) {
        server.port = stage.port == 0 ? kDefaultRtspPort : stage.port;
        server.reopen = 1;
    }
    info->limits = stage.limits;
    {
        // The three values change together under the port lock, and the next port goes back to the
        // start. Otherwise it could still lie outside the new range.
        std::lock_guard<std::mutex> ports(g_rtpPortMutex);
        info->rtpPortStart = stage.rtpStart;
        info->rtpPortEnd = stage.rtpEnd;
        info->rtpPortNext = stage.rtpStart;
    }
    VLOG_RAW(kLogAlways, "RTP %d-%d\n", stage.rtpStart, stage.rtpEnd);
}

// Reads with retries outside the hot configuration lock and commits under it.
int read_and_commit(StreamInfo *info, const char *path, bool reload)
{
    if (info == nullptr || path == nullptr)
        return -1;
    // Taken before the configuration lock. A caller must not already hold g_streamConfigMutex,
    // because commit needs it and std::mutex cannot be locked twice by the same thread.
    std::lock_guard<std::mutex> serial(reload_mutex);
    auto stage = std::make_unique<Stage>();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            VLOG_RAW(kLogAlways, "stream_config_read fail %s, retry %d!!\n", path, attempt);
            usleep(100 * 1000);
        }
        // A refused value is retried just like a file that cannot be opened, so a lasting mistake
        // in the file uses up all ten attempts and is logged at each one.
        if (read_once(info, path, *stage, reload) != 0)
            continue;
        {
            std::lock_guard<std::mutex> config(g_streamConfigMutex);
            commit(info, *stage);
        }
        // Runs after the configuration lock is released, so saving does not hold up the threads
        // that need it. It works from the private stage, which needs no record lock.
        for (int n = 0; n < stage->profileCount; ++n) {
            if (stage->present[n])
                save_profile_file(n, &stage->profiles[n]);
        }
        return 0;
    }
    VLOG_RAW(kLogAlways, "stream_config_read retry fail %s !!\n", path);
    return -1;
}

} // namespace

// Accepts a file without a StreamProfile section: no configured profile is then served, and the
// call still returns 0. The reload below refuses such a file.
int stream_config_read(StreamInfo *info, const char *path) { return read_and_commit(info, path, false); }

int stream_config_reload(StreamInfo *info, const char *path) { return read_and_commit(info, path, true); }

// Reads the video settings of profile n. Fields are written as they are parsed, so after a -1 the
// record may be half changed; read_once passes a staged record that is then thrown away. A missing
// codec type or resolution fails the read, while a missing frame rate or bit rate keeps the value
// already in the record.
int stream_config_xml_video(StreamProfile *profile, cfg_node *root, const char *prefix, int n)
{
    StreamTrack &v = profile->video;
    char value[256];
    Setting s;
    v.kind = 0;
    if (read_setting(root, s, "StreamProfile.%s%d.Appearance.Video", prefix, n)) {
        std::optional<int32_t> image = stream_config_parse_int(s.value);
        if (!image || *image < 0)
            return refuse(s, "not an image number; the configuration is not applied");
        Setting count;
        // With Image.Count=2 only images 0 and 1 pass. If the count is missing or not a number,
        // the upper bound is not checked.
        if (read_setting(root, count, "Image.Count")) {
            std::optional<int32_t> images = stream_config_parse_int(count.value);
            if (images && *image >= *images) {
                char why[96];
                std::snprintf(why, sizeof why, "no such image (Image.Count=%d); the configuration is not applied",
                              *images);
                return refuse(s, why);
            }
        }
        v.source = *image;
        char image_prefix[3];
        if (!get_key(root, image_prefix, sizeof image_prefix, "Image.Prifix")) {
            VLOG_RAW(kLogAlways, "Unable to get image prefix\n");
            return -1;
        }
        if (get_key(root, value, sizeof value, "Image.%s%d.Source", image_prefix, *image))
            profile->imageSource = std::atoi(value);
    }
    // Reached with the old source when the Appearance.Video key is missing. The read goes on only
    // if that source is not negative.
    if (v.source < 0)
        return -1;

    char type[64];
    if (!get_key(root, type, sizeof type, "StreamProfile.%s%d.Codec.Type", prefix, n)) {
        VLOG_RAW(kLogAlways, "No Codec defined\n");
        return -1;
    }
    // MJPEG is stored under the name JPEG, but type keeps the spelling of the file because the
    // keys below are built from it: "MJPEG" is looked up as Codec.MJPEG.Resolution.
    copy_text(v.codecName, sizeof v.codecName, strcasecmp(type, "MJPEG") == 0 ? "JPEG" : type);
    stream_config_codec_id(&v.codecId, type);
    if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Video.Profile", prefix, n))
        v.profile = std::atoi(value);

    if (!read_setting(root, s, "StreamProfile.%s%d.Codec.%s.Resolution", prefix, n, type)) {
        VLOG_RAW(kLogAlways, "No Resolution defined\n");
        return -1;
    }
    int width = 0, height = 0;
    // This scan only produces a log message. Whether the size is accepted, and which width and
    // height are stored, is decided by stream_config_parse_resolution below.
    if (std::sscanf(s.value, "%dx%d", &width, &height) != 2)
        VLOG_RAW(kLogAlways, "Error in Parsing Profile(%d) Resolution [%s]\n", n, s.value);
    std::optional<StreamPictureSize> size = stream_config_parse_resolution(s.value);
    if (!size) {
        char why[128];
        std::snprintf(why, sizeof why, "not a picture size the encoder can make (even sizes %dx%d to %dx%d); "
                      "the configuration is not applied", kStreamPictureMin, kStreamPictureMin, kStreamPictureWidthMax,
                      kStreamPictureHeightMax);
        return refuse(s, why);
    }
    v.width = size->width;
    v.height = size->height;
    if (read_setting(root, s, "StreamProfile.%s%d.Codec.%s.FPS", prefix, n, type)) {
        std::optional<int32_t> fps = stream_config_parse_int(s.value);
        if (!fps || *fps < 1) {
            VLOG_RAW(kLogAlways, "Incorrect FPS: %d\n", fps.value_or(0));
            return refuse(s, "not a frame rate of 1 or more; the configuration is not applied");
        }
        // No stream runs faster than the capture: a larger rate would only take the
        // encoder's pixel budget from the other profiles.
        v.fps = std::min(*fps, kStreamCaptureFpsMax);
        if (v.fps != *fps)
            VLOG_RAW(kLogAlways, "stream configuration: %s=%s above the capture rate: using %d\n", s.key, s.value,
                     v.fps);
    }

    if (std::strcmp(type, "H264") == 0) {
        static constexpr struct {
            const char *word;
            int mode;
        } kModes[] = {{"auto", RATE_AUTO}, {"vbr", RATE_VBR}, {"cbr", RATE_CBR}, {"vbrm", RATE_VBRM}};
        // -1 stands for a missing or unknown word and fails the read, so the RATE_ constants in
        // the table must not be negative.
        int mode = -1;
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Codec.%s.RateControl", prefix, n, type)) {
            for (const auto &m : kModes) {
                if (strcasecmp(value, m.word) == 0)
                    mode = m.mode;
            }
        }
        if (mode < 0) {
            VLOG_RAW(kLogAlways, "Quality Mode Parser Error!!\n");
            return -1;
        }
        v.bMode = mode;
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Codec.%s.IFramePeriod", prefix, n, type)) {
            float period = std::strtof(value, nullptr);
            // strtof also accepts "nan" and "inf". NaN is not less than 0, so the sign test alone
            // would let it through. "nan" and "-2" both become 1.0, while "0.5" is kept.
            if (!std::isfinite(period) || period < 0) {
                VLOG_RAW(kLogAlways, "Incorrect IFramePeriod: %f\n", period);
                period = 1.0f;
            }
            v.IFramePeriod = period;
        }
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Codec.%s.MaxQuality", prefix, n, type)) {
            int q = std::atoi(value);
            if (q < 0 || q > 10) {
                VLOG_RAW(kLogAlways, "Incorrect MaxQuality: %d\n", q);
                q = 8;
            }
            v.MaxQuality = q;
        }
        // Must come after MaxQuality, which is its upper bound. With MaxQuality 8, a MinQuality of
        // 9 is replaced by 2; with MaxQuality 2, a MinQuality of 3 is replaced by 1.
        if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Codec.%s.MinQuality", prefix, n, type)) {
            int q = std::atoi(value);
            if (q < 0 || q > 10 || q > v.MaxQuality) {
                VLOG_RAW(kLogAlways, "Incorrect MinQuality: %d\n", q);
                q = v.MaxQuality > 2 ? 2 : v.MaxQuality - 1;
            }
            v.MinQuality = q;
        }
        char why[128];
        std::snprintf(why, sizeof why, "not a bit rate the encoder accepts (%lld to %lld bit/s); "
                      "the configuration is not applied", static_cast<long long>(kStreamVideoBitRateMin),
                      static_cast<long long>(kStreamVideoBitRateMax));
        int32_t *rates[] = {&v.bitrate, &v.MaxBitRate};
        const char *keys[] = {"BitRate", "MaxBitRate"};
        // BitRate and MaxBitRate follow the same rules: a missing key keeps the current rate, and
        // a bad value refuses the whole configuration. The two arrays must stay in the same order.
        for (int k = 0; k < 2; ++k) {
            if (!read_setting(root, s, "StreamProfile.%s%d.Codec.%s.%s", prefix, n, type, keys[k]))
                continue;
            std::optional<int32_t> rate =
                stream_config_parse_bitrate(s.value, kStreamVideoBitRateMin, kStreamVideoBitRateMax);
            if (!rate)
                return refuse(s, why);
            *rates[k] = *rate;
        }
        v.gop = 0;
    }
    if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Codec.%s.Quality", prefix, n, type))
        copy_text(v.quality, sizeof v.quality, value);
    return 0;
}

// Returns the index of the first audio input whose name matches exactly, or the count when none
// does. With two inputs an unknown name gives 2, one past the last index, for which the caller
// will normally find no codec type.
int stream_config_audio_source(cfg_node *root, const char *name)
{
    char value[256];
    // No camera has more audio inputs than this: a larger count would only make the search
    // below run for ever.
    constexpr int kAudioSourceMax = 16;
    int count = get_key(root, value, sizeof value, "Audio.Count") ? std::clamp(std::atoi(value), 0, kAudioSourceMax) : 0;
    char prefix[4] = "";
    get_key(root, prefix, sizeof prefix, "Audio.Prifix");
    for (int k = 0; k < count; ++k) {
        if (get_key(root, value, sizeof value, "Audio.%s%d.Name", prefix, k) && std::strcmp(value, name) == 0)
            return k;
    }
    return count;
}

// The codec and bit rate are read from the audio input that the profile names, not from the
// profile, so profiles that share an input get the same audio format.
int stream_config_xml_audio(StreamProfile *profile, cfg_node *root, const char *prefix, int n)
{
    StreamTrack &a = profile->audio;
    char value[256];
    a.kind = 1;
    if (get_key(root, value, sizeof value, "StreamProfile.%s%d.Appearance.Audio", prefix, n))
        a.source = stream_config_audio_source(root, value);
    char audio_prefix[4] = "";
    get_key(root, audio_prefix, sizeof audio_prefix, "Audio.Prifix");
    char type[16];
    if (!get_key(root, type, sizeof type, "Audio.%s%d.Codec.Type", audio_prefix, a.source))
        return -1;
    // Joins codec and mode into a name that the codec table knows: "G711" with mode "ulaw" becomes
    // "g.711_u-law". The buffer of 16 holds these 11 characters and the NUL.
    if (std::strcmp(type, "G711") == 0 &&
        get_key(root, value, sizeof value, "Audio.%s%d.Codec.G711.Mode", audio_prefix, a.source)) {
        if (std::strcmp(value, "ulaw") == 0)
            copy_text(type, sizeof type, "g.711_u-law");
        else if (std::strcmp(value, "alaw") == 0)
            copy_text(type, sizeof type, "g.711_a-law");
    }
    copy_text(a.codecName, sizeof a.codecName, type);
    stream_config_codec_id(&a.codecId, type);
    if (a.codecId == 0) {
        VLOG_RAW(kLogAlways, "Audio Codec ID error !\n");
        return -1;
    }
    // AMR and AAC must have a bit rate, and without one the read fails. For the other codecs the
    // key is not read and a.bitrate keeps its value.
    if (std::strcmp(type, "AMR") == 0 || std::strcmp(type, "AAC") == 0) {
        Setting s;
        if (!read_setting(root, s, "Audio.%s%d.Codec.%s.BitRate", audio_prefix, a.source, type)) {
            VLOG_RAW(kLogAlways, "No Bitrate\n");
            return -1;
        }
        std::optional<int32_t> rate = stream_config_parse_audio_bitrate(s.value);
        if (!rate) {
            char why[128];
            std::snprintf(why, sizeof why, "not an audio bit rate of %lld to %lld kbit/s; the configuration is not applied",
                          static_cast<long long>(kStreamAudioBitRateMin / 1000),
                          static_cast<long long>(kStreamAudioBitRateMax / 1000));
            return refuse(s, why);
        }
        a.bitrate = *rate;
    }
    return 0;
}

// Checks the address before writing anything, so on -1 the profile is unchanged. The group is kept
// in network byte order, as inet_aton delivers it. Missing ports become 0 and a missing TTL
// becomes 16.
int stream_config_multicast(StreamProfile *profile, cfg_node *root, int n)
{
    char value[256];
    in_addr group{};
    if (!get_key(root, value, sizeof value, "Network.Streaming.Multicast.M%d.IPAddress", n) ||
        inet_aton(value, &group) == 0)
        return -1;
    profile->multicastGroup = group.s_addr;
    profile->videoPort = get_key(root, value, sizeof value, "Network.Streaming.Multicast.M%d.Video.RTP", n)
                             ? static_cast<uint16_t>(std::atoi(value))
                             : 0;
    profile->audioPort = get_key(root, value, sizeof value, "Network.Streaming.Multicast.M%d.Audio.RTP", n)
                             ? static_cast<uint16_t>(std::atoi(value))
                             : 0;
    profile->ttl = get_key(root, value, sizeof value, "Network.Streaming.Multicast.M%d.TTL", n)
                       ? static_cast<int16_t>(std::atoi(value))
                       : 16;
    return 0;
}

int stream_config_rtp_range(StreamInfo *info, cfg_node *root)
{
    int start = 6000, end = 8000;
    char value[64];
    if (get_key(root, value, sizeof value, "Network.Streaming.RTSP.StartPort") && std::atoi(value) > 0)
        start = std::atoi(value);
    if (get_key(root, value, sizeof value, "Network.Streaming.RTSP.EndPort") && std::atoi(value) > 0)
        end = std::atoi(value);
    // The swap also covers a file that sets only one end: StartPort 9000 without an EndPort gives
    // 9000 and 8000, which becomes the range 8000 to 9000.
    if (start > end)
        std::swap(start, end);
    info->rtpPortStart = start;
    info->rtpPortEnd = end;
    info->rtpPortNext = start;
    return 0;
}

// An unknown name returns -1 and leaves *id as it was.
int stream_config_codec_id(int32_t *id, const char *name)
{
    if (id == nullptr || name == nullptr)
        return -1;
    for (const auto &c : kCodecNames) {
        if (strcasecmp(c.name, name) == 0) {
            *id = c.id;
            return 0;
        }
    }
    return -1;
}

// Returns the kind from the codec's descriptor, or -1 for an id that has no descriptor.
int Stream_Codec_Type(int32_t codec_id)
{
    const StreamCodecDescriptor *codec = stream_codec_find(codec_id);
    return codec != nullptr ? codec->kind : -1;
}

// Installed as checkAuth in the profiles. It sets *found to 1 on a match and otherwise leaves it
// alone, also when the file cannot be opened, so the caller must set it to 0 first. The file is
// opened on every call, so a changed file counts from the next check.
void stream_config_check_auth(StreamInfo *info, const char *credential, int *found)
{
    if (info == nullptr || credential == nullptr || found == nullptr) {
        VLOG(kLogAlways, "NULL parameters.\n");
        return;
    }
    std::string path = camera_path(info->passwordFile);
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::size_t length = std::strlen(line);
        // fgets keeps the newline; left in place, it would make the comparison below fail for
        // every line that ends with one.
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        const char *blank = std::strchr(line, ' ');
        if (blank == nullptr)
            continue;
        // Everything after the first blank is compared, including later blanks, and case matters.
        // The line "user abc" matches the credential "abc"; the part before the blank is not
        // looked at.
        if (std::strcmp(blank + 1, credential) == 0) {
            *found = 1;
            break;
        }
    }
    std::fclose(file);
}
