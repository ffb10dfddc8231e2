// The state of tavrind's video side: its command socket and connections, the images
// (view areas) with their stored stream settings, the image sources, the on-screen text
// switches and the platform it runs on. videod_main owns the one instance and hands it
// down; nothing reaches it through a global.
#pragma once

#include <atomic>
#include <cstdint>

struct ViewArea;          // encoder framework: one per configured image
struct VideoStreamOpt;    // command language: stored stream settings of an image
struct ImageSourceConfig; // video configuration: one per image source
struct VideoPlatform;     // the chip platform the video side runs on

inline constexpr int kCommandSlots = 10;
inline constexpr int kDefaultStreamClientLimit = 20;

struct VideoContext {
    int32_t image_source_count;
    int32_t image_count;                // number of view areas
    const char *command_socket_path;    // -s
    const char *audio_socket_path;      // -a, or null
    int32_t listen_fd;                  // the video command socket, -1 when closed
    int32_t client_fds[kCommandSlots];  // command connections, -1 = free slot
    const char *config_path;            // -f, default "/etc/device.conf" under the camera root
    uintptr_t memmgr_handle;
    uintptr_t vencmaster_handle;
    void *videoin_handle;               // filled by VencVideoIn_Initial
    ViewArea **view_areas;              // image_count entries
    VideoStreamOpt *stream_settings;    // image_count entries
    uintptr_t reserved;                 // never set; handed on to the video input and every InitOpt
    std::atomic<int32_t> stop;          // 1 ends the command loop
    std::atomic<int32_t> exit_status;   // the status after that stop (a failing service sets it)
    int32_t osd_enable, osd_logo, osd_date, osd_title;
    char osd_title_text[128];
    int32_t stream_client_limit;
    int32_t capture_width, capture_height;
    int32_t size2_width, size2_height;
    int32_t size3_width, size3_height;
    ImageSourceConfig *image_sources;   // image_source_count entries
    const VideoPlatform *platform;      // set by main before anything else
};
