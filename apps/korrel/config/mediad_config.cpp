/*
 * Reads korrel's settings from two sources: the device configuration file, opened afresh by each
 * function that needs it, and the live parameters behind param_get. The file readers go through
 * ConfigReader and keep nothing between calls, so each result reflects the file at that moment.
 * The device information is the one cached part: it is loaded into g_device and handed out as
 * copies under g_device_lock, with empty strings until the first load. Lines for recorder sessions
 * are parsed here too, on top of the key=value reader and the ring size parser.
 */
#include "mediad_config.h"

#include "korrel_log.h"
#include "message_items.h"
#include "request_limits.h"

#include "camera_root.h"
#include "cfg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

constexpr const char *kDeviceConf = "/etc/device.conf";

// A configuration handle and its root, released on every path.
class ConfigReader {
public:
    ConfigReader()
    {
        std::string path = camera_path(kDeviceConf);
        handle_ = cfg_init(path.c_str());
        if (!handle_) {
            MEDIA_LOG("can not init %s", path.c_str());
            return;
        }
        // root_ stays null both when the file cannot be opened and when it has no root node, so
        // ok() covers the two cases and must be checked before any key is read.
        root_ = cfg_find_param_node(handle_, "root");
    }
    ~ConfigReader()
    {
        if (handle_)
            cfg_deinit(handle_);
    }
    // A copy would make two destructors release the same handle.
    ConfigReader(const ConfigReader &) = delete;
    ConfigReader &operator=(const ConfigReader &) = delete;

    bool ok() const { return root_ != nullptr; }
    // Copies the key's value; false (buffer untouched) when the key is absent.
    bool text(const char *key, char *buf, int size) const
    {
        return cfg_get_param_value(cfg_find_param_node(root_, key), buf, size) == 0;
    }
    // Gives 0 for an absent key and for text without a leading number, so callers cannot tell
    // these from a configured 0.
    int number(const char *key) const
    {
        char value[32] = "";
        return text(key, value, sizeof value) ? std::atoi(value) : 0;
    }

private:
    cfg_node *handle_ = nullptr;
    cfg_node *root_ = nullptr;
};

std::mutex g_device_lock;
DeviceInfo g_device{};

// Taking the array by reference keeps its length, so sizeof is 64 here and not the size of a
// pointer.
void read_live(const char *key, char (&buf)[64])
{
    buf[0] = '\0'; // param_get leaves the buffer alone for a missing key
    param_get(key, buf, sizeof buf);
}

} // namespace

int medium_load(int mid, MediumEntry &e)
{
    if (mid < 0 || mid >= kMediumCount)
        return -1;
    // Clearing first means every optional text that is missing below stays "", which is why those
    // results are ignored.
    e = MediumEntry{};
    ConfigReader config;
    if (!config.ok())
        return -1;
    char key[64];
    // All keys share one buffer: each call overwrites the previous key, as in "Media.M3.Name" and
    // then "Media.M3.Type".
    auto key_of = [&](const char *item) {
        std::snprintf(key, sizeof key, "Media.M%d.%s", mid, item);
        return key;
    };
    if (!config.text(key_of("Name"), e.name, sizeof e.name))
        return -1;
    config.text(key_of("Type"), e.type, sizeof e.type);
    e.storage_id = config.number(key_of("StorageID"));
    e.stream_profile = config.number(key_of("StreamProfile"));
    e.pre_event_time = config.number(key_of("PreEventTime"));
    // key still holds the name built on the line before, so the log line names the right item;
    // keep the two lines together. A configured 400 becomes 300 here, and -5 becomes 0.
    e.pre_event_time = event_seconds_bounded(key, e.pre_event_time, kPreEventMaxSeconds);
    e.post_event_time = config.number(key_of("PostEventTime"));
    e.post_event_time = event_seconds_bounded(key, e.post_event_time, kPostEventMaxSeconds);
    e.max_file_length = config.number(key_of("MaxFileLength"));
    config.text(key_of("FileNameFormat"), e.filename_format, sizeof e.filename_format);
    config.text(key_of("FileFormat"), e.file_format, sizeof e.file_format);
    e.max_sequence = config.number(key_of("MaxSequence"));
    MEDIA_LOG("Mid=%d, name=%s, type=%s, stream_profile=%d, pre_event_time=%d, post_event_time=%d, "
              "max_file_length=%d, filename_format=%s, file_format=%s, max_sequence=%d",
              mid, e.name, e.type, e.stream_profile, e.pre_event_time, e.post_event_time, e.max_file_length,
              e.filename_format, e.file_format, e.max_sequence);
    // Set last, so an entry whose load stopped early keeps loaded at 0 and medium_records turns it
    // down.
    e.loaded = 1;
    return 0;
}

bool medium_records(const MediumEntry &e)
{
    return e.loaded && (strcasecmp(e.type, "VideoClip") == 0 || strcasecmp(e.type, "SnapShot") == 0);
}

int recording_enable_check()
{
    ConfigReader config;
    if (!config.ok())
        return -1;
    char prefix[128] = "";
    config.text("Recording.Prifix", prefix, sizeof prefix);
    // MaxCnt=4 examines recordings 1, 2 and 3. A missing MaxCnt reads as 0, the loop does not run
    // and the answer is 0.
    int count = config.number("Recording.MaxCnt");
    // Index 0 is not examined: the recordings of this camera are numbered from 1.
    for (int i = 1; i < count; ++i) {
        char key[192];
        char value[8] = "";
        std::snprintf(key, sizeof key, "Recording.%s%d.Enabled", prefix, i);
        if (config.text(key, value, sizeof value) && strcasecmp(value, "yes") == 0)
            return 1;
    }
    return 0;
}

unsigned ring_size_parse(const char *text)
{
    if (!text || !*text)
        return 0;
    unsigned long value = std::strtoul(text, nullptr, 10);
    // strtoul stops at the suffix, so the last character alone picks the factor: "512k" gives
    // 524288 and "2m" gives 2097152. Capital suffixes are not matched; session_line_parse
    // lower-cases its line before coming here.
    char last = text[std::strlen(text) - 1];
    if (last == 'k')
        value *= 1024;
    else if (last == 'm')
        value *= 1024 * 1024;
    return static_cast<unsigned>(value);
}

bool session_line_parse(const char *raw, SessionLine &out)
{
    char line[512];
    // Works on a copy, cut to 511 characters, so the caller's line keeps its case.
    std::snprintf(line, sizeof line, "%s", raw ? raw : "");
    strtolower(line, static_cast<int>(std::strlen(line)));
    char value[64];
    if (req_get_param(line, "streamprofile", value, sizeof value) != 0)
        return false;
    out.stream_profile = std::atoi(value);
    // The result can be ignored because req_get_param empties value when the key is missing: the
    // size then parses as 0 instead of repeating the previous item's.
    req_get_param(line, "vidbuffer", value, sizeof value);
    out.video_size = ring_size_parse(value);
    req_get_param(line, "audbuffer", value, sizeof value);
    out.audio_size = ring_size_parse(value);
    req_get_param(line, "jpgbuffer", value, sizeof value);
    out.jpeg_size = ring_size_parse(value);
    return true;
}

int strtolower(char *text, int length)
{
    if (!text || length < 1)
        return -1;
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (int i = 0; i < length; ++i)
        text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return 0;
}

void media_server_load_device_info()
{
    // The parameters are read into a local first, so the lock is held just for the copy and a
    // reader cannot see a mix of old and new fields.
    DeviceInfo info{};
    read_live("Network.HostName", info.host_name);
    read_live("Network.MACAddress", info.mac_address);
    read_live("Network.IPAddress", info.ip_address);
    read_live("Network.IPv6.IPAddress", info.ipv6_address);
    read_live("Properties.Product.Model", info.model);
    std::lock_guard lock(g_device_lock);
    g_device = info;
}

DeviceInfo media_server_device_info()
{
    std::lock_guard lock(g_device_lock);
    return g_device;
}
