// Media sources: where a session task gets the live frames of one stream profile. Each
// type is one operation table; the registry keeps the types by name and callers reach an
// instance's operations through the forwarding functions below. Sources own no thread:
// the request thread's round lets them add descriptors to its poll set and then look at
// what is ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <span>
#include <vector>

// korrel's own codec numbering.
enum SourceCodecId {
    kSourceCodecNone = -1,
    kSourceCodecUnknown = 0,
    kSourceCodecH264 = 1,
    kSourceCodecMpeg4 = 2,
    kSourceCodecJpeg = 3,
    kSourceCodecAac = 4,
    kSourceCodecAmr = 5,
    kSourceCodecPcm = 9,
    kSourceCodecAlaw = 14,
    kSourceCodecUlaw = 15,
};

struct StreamProfileInfo {
    int index;    // stream profile number
    int audio;    // 1: the profile carries audio
    int snapshot; // 1: the session keeps a JPEG ring
    int video_codec;
    int width;
    int height;
    int fps;
    int bitrate;
    char sps_hex[256];
    char pps_hex[256];
    uint8_t sps[128];
    int sps_len;
    uint8_t pps[64];
    int pps_len;
    uint8_t extradata[256]; // Annex-B: start code, SPS, start code, PPS
    int extradata_len;
    char fmtp[256];
    int audio_codec;  // SourceCodecId, -1 none
    int audio_source; // -1 none
};

enum MediaPacketKind { kPacketVideo = 0, kPacketAudio = 1, kPacketJpeg = 2 };

struct MediaPacket {
    int kind;
    long sec;
    long usec;
    int key;
    uint32_t payload_size;
    uint8_t *payload; // owned by the source until free_packet
    uint32_t sequence; // the header's sequence number plus one
};

struct MediaSource;
using PollSet = std::vector<pollfd>;

struct media_source_ops {
    const char *name;
    int (*open)(MediaSource *source);
    void (*start)(MediaSource *source);
    void (*stop)(MediaSource *source);
    int (*get_packet)(MediaSource *source, MediaPacket *packet);
    int (*free_packet)(MediaSource *source, MediaPacket *packet);
    void (*close)(MediaSource *source);
    int (*fill_fdset)(MediaSource *source, PollSet &set);
    int (*process)(MediaSource *source, std::span<const pollfd> ready);
    int (*is_connected)(MediaSource *source);
};

struct MediaSource {
    void *priv;                    // owned by the type
    const media_source_ops *ops;
    StreamProfileInfo *profile;    // the caller's record (the session task's)
};

void media_source_register(const media_source_ops *ops);
const media_source_ops *media_source_find(const char *name);
// Makes an instance of the named type and opens it; nullptr for an unknown name or a
// failed open.
MediaSource *media_source_create(const char *name, StreamProfileInfo *profile);

void media_source_start(MediaSource *source);
void media_source_stop(MediaSource *source);
int media_source_get_packet(MediaSource *source, MediaPacket *packet);
int media_source_free_packet(MediaSource *source, MediaPacket *packet);
// Ends the source and frees the instance.
void media_source_close(MediaSource *source);
int media_source_fill_fdset(MediaSource *source, PollSet &set);
int media_source_process(MediaSource *source, std::span<const pollfd> ready);
int media_source_is_connected(MediaSource *source);

// The codec number of a codec name (any case): 0 and a log line for an unknown name, -1
// for no name.
int media_source_get_codec_id_by_name(const char *name);

// True when `fd` is in the set and poll reported it readable (or closed).
bool media_source_fd_ready(std::span<const pollfd> ready, int fd);

// The "sxc" type: tavrind's video command socket and the audio daemon's socket.
void media_source_svc_register();
