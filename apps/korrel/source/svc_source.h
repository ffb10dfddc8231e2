// The records of one "sxc" media source, shared by the files that make it up: the video
// and audio channels (svc_channel), the snapshot connection (svc_snapshot), the profile
// file and its watch (svc_profile_file), and the source's operations (media_source_svc).
#pragma once

#include "media_source.h"
#include "packet_pool.h"

#include "media_packet_header.h"
#include "unique_fd.h"

#include <cstdint>
#include <ctime>
#include <string>

inline constexpr time_t kSvcStallSeconds = 3;

struct SvcSource;

struct SvcChannel {
    SvcSource *owner = nullptr;
    char codec_name[32] = "";
    std::string socket_path;
    uint32_t expected_sequence = 0;
    int kind = 0; // 0 video, 1 audio
    int number = 0;
    UniqueFd fd;
    std::string codec_reply;
    int codec_valid = 0;
    time_t last_data = 0;
    int timeouts = 0;
    int frame_seen = 0;
};

struct SvcSnapshot {
    UniqueFd fd;
    uint8_t header[kMediaPacketHeaderSize];
    std::size_t header_read = 0;
    MediaPacketHeader decoded{};
    uint8_t *buffer = nullptr; // from the source's pool
    uint32_t bytes_read = 0;
    bool complete = false;
    time_t last_attempt = 0;
};

struct SvcSource {
    StreamProfileInfo *profile = nullptr;
    UniqueFd inotify;
    int watch = -1;
    std::string profile_name; // "profile%d", the file name in its folder
    bool file_missing_logged = false;
    SvcChannel channel[2];
    int current = 0; // 0 video, 1 audio, -1 snapshot
    time_t stop_time = 0;
    SvcSnapshot snapshot;
    std::string snapshot_request;
    PacketPool pool; // the payloads of the frames handed out
};

// The seconds of the stall and reconnect rules (the test clock when one is set).
time_t svc_now();
// What runs when the video channel has been silent too long (a reboot unless a test
// replaces it).
void svc_reboot();
