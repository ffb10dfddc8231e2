// Records of the stream server: stream profiles and their tracks, the server state block,
// the listening server, the protocol and source operation tables, and the client record.
#pragma once

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>

// Indexes 0..9: configured profiles; 10: the playback profile for stored files.
inline constexpr int kStreamProfileMax = 11;
inline constexpr int kStreamConfiguredProfileMax = 10;
inline constexpr int kPlaybackProfileIndex = 10;
inline constexpr int kRequestBufferSize = 2048;
inline constexpr int kLocalAddressSize = 1025;

// The program's codec numbering, carried in frame headers, tracks, SDP and RTP.
enum MediaCodecId : int32_t {
    CODEC_ID_JPEG = 10,
    CODEC_ID_MPEG4 = 13,
    CODEC_ID_H264 = 33,
    CODEC_ID_AAC = 36,
    CODEC_ID_PCM_LE = 49,
    CODEC_ID_PCM_L16 = 50,
    CODEC_ID_G711_ULAW = 55,
    CODEC_ID_G711_ALAW = 56,
    CODEC_ID_G726 = 0x1100B,
    CODEC_ID_AMR_NB = 0x12000,
};

// Rate-control modes by their configuration words.
enum StreamRateMode : int32_t { RATE_VBR = 0, RATE_CBR = 1, RATE_AUTO = 2, RATE_VBRM = 3 };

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

struct StreamProtocol {
    const char *name;
    int32_t privateSize;
    int (*Init)(StreamInfo *info);
    void (*reserved)();
    int (*Parse_Request)(ClientNode *client);
    int (*Send_Stream)(ClientNode *client, uint8_t *frame);
    int (*Check_Keepalive)(ClientNode *client);
    StreamProtocol *next;
};

struct StreamTimestamp {
    uint32_t seconds;
    uint32_t microseconds;
};

struct StreamSource {
    const char *name;
    int32_t privateSize;
    int (*Open)(void *priv, const char *argument);
    int (*Read)(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp);
    int (*ReadFrame)(void *priv, int *codec, uint8_t *buffer, int size, StreamTimestamp *stamp, int wait,
                     int *keyFrame);
    int (*Command)(void *priv, const char *text, int length);
    void (*Close)(void *priv);
    int (*Setup)(void *priv, ClientNode *client, StreamProfile *profile, int track);
    int (*Position)(void *priv);
    StreamSource *next;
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

enum ClientConnectionState : int32_t {
    CLIENT_CONNECTION_UNKNOWN = 0,
    CLIENT_CONNECTION_MESSAGE_READY = 1,
    CLIENT_CONNECTION_STREAM = 2,
    CLIENT_CONNECTION_STREAM_READY = 3,
    CLIENT_CONNECTION_ERROR = 4,
};

struct ProfileThread;

// Byte-stream state of a connection (stream_client_io.h), owned by its client record.
struct StreamClientIo;
struct StreamClientIoDeleter {
    void operator()(StreamClientIo *io) const;
};

// One client connection. Created zero-filled by the intake; from the moment it is
// attached to a profile thread it belongs to that thread.
struct ClientNode {
    int32_t serverIndex;
    int32_t state;
    char localAddress[kLocalAddressSize];
    int32_t fd; // -1 once closed
    int32_t tunnelPostFd;
    int32_t requestedProfile;
    int16_t profileIndex;
    char sessionCookie[1024];
    int32_t tunnel;
    int32_t requestPending;
    int32_t base64;
    int32_t videoUnderWay;
    sockaddr_in peer;
    int32_t sequence;
    int32_t rateAdjust;
    int64_t lastSenderReport; // milliseconds on the stream clock of the last RTCP sender report
    int32_t lastSend;
    char request[kRequestBufferSize];
    int32_t requestLength;
    int32_t lastRequestTime;
    int32_t start_to_sen;
    int32_t wait_KeyFrame;
    uint8_t dropFlag;
    int32_t multicastFollower;
    int32_t multicastViewer; // this client's PLAY counts in its profile's multicast viewers
    char mediaName[256];
    int32_t audioWanted, videoWanted;
    int32_t trackCount, videoTrackIndex, audioTrackIndex;
    StreamTrack tracks[2];
    int32_t serviceKind;
    int32_t eConnectionType;
    int32_t eRtspProtocol;
    int32_t pendingStatus;
    StreamInfo *tInfo;
    StreamProfile *profile;
    ProfileThread *thread; // the profile thread that owns the client
    int32_t privateSize;
    void *tdata;
    int32_t eRtspState;
    pthread_mutex_t mutex;
    int32_t tunnelGetAnswered;
    float Scale, rangeStart;
    int32_t skipParameterSets;
    StreamProtocol *protocol;
    ClientNode *next;

    // Intake timing (milliseconds on the stream clock): since when the client has been quiet,
    // when the request being collected began and when its last piece arrived (0: none).
    int64_t idleSinceMs;
    int64_t requestStartMs;
    int64_t lastPieceMs;
    int32_t collected; // bytes of the request being collected

    // Request/response byte stream: the unsent tail of a partly written part or reply,
    // an incomplete request kept for the next read, and the bytes of an interleaved frame
    // or request body still to skip. Created on first use; freed with the record, which is
    // therefore created with new and freed with delete.
    std::unique_ptr<StreamClientIo, StreamClientIoDeleter> io;
    // When the client joined its profile thread; a client whose protocol is still unknown
    // after the thread's limit is removed alone.
    int64_t joinedMs;
};
