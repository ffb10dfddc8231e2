/*
 * Checks numbers and texts against fixed or configured bounds before other code uses them. Event
 * times and the profile count are pulled into range, while an unknown profile or a wrong reply
 * socket is refused with a log line. The profile count is read from the configuration file again
 * on each check, with no state kept here.
 */
#include "request_limits.h"

#include "korrel_log.h"

#include "camera_root.h"
#include "cfg.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

int stream_profile_count()
{
    std::string path = camera_path("/etc/device.conf");
    cfg_node *handle = cfg_init(path.c_str());
    if (!handle)
        return kStreamProfileMax;
    char value[32] = "";
    int count = kStreamProfileMax;
    if (cfg_get_param_value(cfg_find_param_node(cfg_find_param_node(handle, "root"), "StreamProfile.Count"), value,
                            sizeof value) == 0) {
        char *end = nullptr;
        long n = std::strtol(value, &end, 10);
        // Without any digits end stays at value and the default of 10 is kept. "4" gives 4, "12"
        // is clamped to 10, and "-1" to 0, which leaves no profile valid.
        if (end != value)
            count = static_cast<int>(std::clamp<long>(n, 0, kStreamProfileMax));
    }
    cfg_deinit(handle);
    return count;
}

bool stream_profile_known(int profile)
{
    int count = stream_profile_count();
    if (profile >= 0 && profile < count)
        return true;
    MEDIA_LOG("stream profile %d is not one of the camera's (0 to %d), refused", profile, count - 1);
    return false;
}

int event_seconds_bounded(const char *what, int seconds, int max)
{
    if (seconds >= 0 && seconds <= max)
        return seconds;
    int bounded = std::clamp(seconds, 0, max);
    MEDIA_LOG("%s=%d out of range 0~%d, using %d", what, seconds, max, bounded);
    return bounded;
}

bool reply_socket_allowed(const char *socket, const char *expected)
{
    if (socket && std::strcmp(socket, expected) == 0)
        return true;
    MEDIA_LOG("reply socket '%s' refused: requests of this kind are answered on %s only; request ignored",
              socket ? socket : "", expected);
    return false;
}

bool value_carries_head(const char *value)
{
    if (!value)
        return false;
    std::size_t capitals = 0;
    for (const char *c = value; *c; ++c) {
        auto u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7f)
            return true;
        if (*c == ':' && capitals >= 2)
            return true;
        // Counts the current run of capitals and underscores. "ACTION:" reaches the colon with 6
        // and is reported; "A:" has 1 and "12:30" has 0, so both pass.
        capitals = std::isupper(u) || *c == '_' ? capitals + 1 : 0;
    }
    return false;
}
