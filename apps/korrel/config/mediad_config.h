// What korrel reads at start: the medium table (Media.M0 to M9 of "/etc/device.conf"),
// whether any recording is enabled, its own line file of pre-created recorder sessions,
// and the device information that file names use.
#pragma once

#include <array>
#include <cstddef>
#include <string>

inline constexpr int kMediumCount = 10;

// One medium of the group Media; cleared before each load.
struct MediumEntry {
    int loaded;
    char name[64];
    char type[32]; // "VideoClip", "SnapShot", "systemlog", ...
    int storage_id;
    int stream_profile;
    int pre_event_time;
    int post_event_time;
    int max_file_length;
    char filename_format[64];
    char file_format[64];
    int max_sequence;
};

using MediumTable = std::array<MediumEntry, kMediumCount>;

// Loads medium `mid` from "/etc/device.conf" into `entry` (cleared first). 0 loaded;
// -1 for a number outside 0..9 (entry untouched), an unreadable configuration or a medium
// without a name.
int medium_load(int mid, MediumEntry &entry);

// True for a loaded medium that makes files ("VideoClip" or "SnapShot", any case).
bool medium_records(const MediumEntry &entry);

// 1 when a recording of the group Recording (index 1 up to MaxCnt - 1) is enabled, 0 when
// none is, -1 when the configuration cannot be read.
int recording_enable_check();

// One line of the own line file: a recorder session to create at start.
struct SessionLine {
    int stream_profile;
    unsigned video_size; // 0: the session manager's default
    unsigned audio_size;
    unsigned jpeg_size;
};

// Reads one line (lower-cased whole first). False when it names no stream profile.
bool session_line_parse(const char *line, SessionLine &out);

// A ring size: decimal, optionally ending in "k" (x 1,024) or "m" (x 1,048,576); "" is 0.
unsigned ring_size_parse(const char *text);

// Lower-cases `length` bytes of text in place; -1 for a null text or a length below 1.
int strtolower(char *text, int length);

// The device information tokens of file names, read with param_get.
struct DeviceInfo {
    char host_name[64];
    char mac_address[64];
    char ip_address[64];
    char ipv6_address[64];
    char model[64];
};

// Reads the device information from the live configuration.
void media_server_load_device_info();
// A copy of the device information last loaded (safe from any thread).
DeviceInfo media_server_device_info();
