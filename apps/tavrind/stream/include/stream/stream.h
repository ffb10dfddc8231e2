// The stream server thread "stream" of tavrind as the video side sees it: the state block
// main fills and hands to the thread, the start-up handshake, and the two entry points the
// main thread calls on a signal. Everything else of the stream server stays behind this.
#pragma once

#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

// Indexes 0..9: configured profiles; 10: the playback profile for stored files.
inline constexpr int kStreamProfileMax = 11;
inline constexpr int kStreamConfiguredProfileMax = 10;
inline constexpr int kPlaybackProfileIndex = 10;

struct StreamTrack {
    int32_t kind; // 0 video, 1 audio
    int32_t codecId;
    char codecName[16];
    char codecReply[256];
    int32_t source; // video: image index; audio: audio source index
    int32_t width, height;
    int32_t fps;
    int32_t gop;
    float IFramePeriod;
    int32_t offsetx, offsety;
    int32_t profile;
    int32_t osd;
    int32_t bMode;
    char quality[16];
    int32_t bitrate;
    int32_t MaxBitRate;
    int32_t MaxQuality, MinQuality;
    // Written by the playback sources and read by the RTSP description; 0 for live profiles.
    uint8_t sps[256];
    int32_t spsLength;
    uint8_t pps[256];
    int32_t ppsLength;
    float playbackEnd;
    float playbackStart;
    int32_t continuation;
};

struct StreamInfo;
using StreamCheckAuth = void (*)(StreamInfo *info, const char *credential, int *found);

struct StreamProfile {
    char accessName[128];
    int32_t authentication;
    StreamCheckAuth checkAuth;
    StreamTrack video;
    StreamTrack audio;
    int32_t audioOn;
    int32_t multicast;
    uint32_t multicastGroup; // network byte order
    int16_t ttl;
    uint16_t videoPort;
    uint16_t audioPort;
    int32_t imageSource;
    int32_t bufIndex;
    int32_t restart;
    int32_t acceptStreaming;
};

struct ClientNode;

struct StreamServer {
    int32_t type;
    int32_t reopen;
    int32_t enabled;
    int32_t listenFd; // -1 when closed
    int32_t slotCount;
    ClientNode **slots;
    int32_t port;
    int32_t transport; // 1: TCP
    int32_t boundPort; // the port the open listening socket is bound to
    int64_t nextReopenMs; // a failed reopen is tried again from this time on
    int64_t acceptPausedUntilMs; // out of descriptors: the listener is not polled until then
};

// The descriptor hand-over socket of the web front end.
struct FdipcServer {
    char path[256];
    int32_t fd; // above 0 when open
};

// Time limits of the connection intake (milliseconds). A first request must be complete
// within the request deadline; a piece that does not follow the previous one within the
// piece gap ends the request with what has arrived; a table client that sends nothing
// for the idle limit is closed, so that silent connections cannot hold every slot.
struct StreamIntakeLimits {
    int32_t pieceGapMs = 500;
    int32_t requestDeadlineMs = 5000;
    int32_t idleMs = 30000;
};

// The stream server's state block. main zero-fills one, sets its three socket paths and
// hands it to Stream_Thread, which copies it into the server's own instance.
struct StreamInfo {
    StreamServer servers[1];
    int32_t stop;
    int32_t profileCount;
    int32_t clientLimit;
    char passwordFile[64];
    const char *update_socket_path; // -u, or null
    const char *video_socket_path;  // -s
    const char *audio_socket_path;  // -a, or null
    StreamProfile profiles[kStreamProfileMax];
    uint16_t multicastCount[kStreamProfileMax];
    int32_t rtpPortStart, rtpPortEnd, rtpPortNext;
    FdipcServer handover;
    int32_t profileCount2;
    StreamIntakeLimits limits;
};

// The viewer limit: a reload rewrites it while the profile threads admit viewers by it.
inline int32_t stream_client_limit(StreamInfo *info)
{
    return std::atomic_ref<int32_t>(info->clientLimit).load(std::memory_order_relaxed);
}

// 1 once the stream thread has read its configuration; the main thread waits for it.
extern std::atomic<int> g_streamInitDone;
// The thread that the stream thread signals with SIGCONT when it is ready.
extern pthread_t g_mainThread;

// Thread body of "stream"; argument: the StreamInfo block filled by main.
void *Stream_Thread(void *info);
// Re-reads the stream configuration from "/etc/device.conf" (main thread on SIGTTOU,
// and the intake when a reload is pending).
void Stream_Reload();
// Sends the stream events again (main thread, on SIGABRT).
void Stream_Resend_Events();
