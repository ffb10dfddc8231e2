// Records of the stream server shared by all its parts: the codec numbering, the protocol
// and source operation tables, the frame a profile thread hands to a protocol, the profile
// thread and the client record. The state block itself (StreamInfo) is in stream/stream.h.
#pragma once

#include "stream/stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>

class SendWorkers;
struct SendWorker;

inline constexpr int kRequestBufferSize = 2048;
inline constexpr int kLocalAddressSize = 1025;

// "Would block": the client's connection cannot take the frame now; the caller skips to
// the next key frame. The one result every sender gives for a full connection.
inline constexpr int kStreamWouldBlock = -11;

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
    // Numbers of an older numbering that frame headers may still carry: counted as video
    // (sent like H.264) and as audio.
    CODEC_ID_LEGACY_VIDEO = 28,
    CODEC_ID_LEGACY_AUDIO = 0x10000,
};

// Rate-control modes by their configuration words.
enum StreamRateMode : int32_t { RATE_VBR = 0, RATE_CBR = 1, RATE_AUTO = 2, RATE_VBRM = 3 };

// How a client's media travel (ClientNode::eConnectionType, eRtspProtocol).
enum RtspConnectionType : int32_t { RTSP_CONNECTION_UNICAST = 0, RTSP_CONNECTION_MULTICAST = 1 };
enum RtspRtpProtocol : int32_t { RTSP_PROTOCOL_RTP_UDP = 0, RTSP_PROTOCOL_RTP_TCP = 1 };

struct StreamTimestamp {
    uint32_t seconds;
    uint32_t microseconds;
};

// One frame a profile thread hands to a client's protocol.
struct StreamFrame {
    const uint8_t *data;
    int32_t length;
    int32_t codec; // MediaCodecId
    int32_t kind;  // 0 video, 1 audio, -1 a codec of neither class
    StreamTimestamp time;
    // Tells the frames a profile thread sends apart (0: none given): what is worked out
    // once for a frame is shared by all its viewers.
    uint64_t serial = 0;
    // The track the frame belongs to as the profile thread read it under the profile's
    // mutex (null: the protocol takes it from the client's profile record).
    const StreamTrack *track = nullptr;
};

// What a profile thread sends by: its record's tracks, copied under the profile's mutex at
// the start of each pass, so that a reload rewriting the record meanwhile cannot race the
// sends, which run without the mutex.
struct ProfileTracks {
    StreamTrack video;
    StreamTrack audio;
    int32_t audioOn;
};

// A stream protocol: what a client speaks. The caller allocates privateSize bytes of
// zeroed private data per client (ClientNode::tdata) and never looks inside them; every
// operation but Parse_Request may be absent.
struct StreamProtocol {
    const char *name;
    int32_t privateSize;
    int (*Init)(StreamInfo *info);
    // Prepares a client's fresh private data; 0 or -1.
    int (*Open_Client)(ClientNode *client);
    // Handles the request text in the client's buffer; 0, or -1 when it was refused.
    int (*Parse_Request)(ClientNode *client);
    // 0 sent (or under way), kStreamWouldBlock skipped, other negative: drop the client.
    int (*Send_Stream)(ClientNode *client, const StreamFrame *frame);
    // 1 alive, 0 timed out.
    int (*Check_Keepalive)(ClientNode *client);
    // Releases what the client holds beyond its record (groups, media sockets) before the
    // record is freed.
    void (*Close_Client)(ClientNode *client);
    // Answers a handed-over connection whose request names no profile.
    void (*Not_Found)(ClientNode *client);
    // A refused request ends the client (it would never be sent anything).
    bool refusalEndsClient;
    // Answers the request in the client's buffer with an error status (a login challenge
    // for 401) before the intake keeps or closes the connection; 0 or negative.
    int (*Refuse)(ClientNode *client, int status);
    StreamProtocol *next;
};

// The play speeds (RTSP Scale) the playback sources follow: fast play sends the key frame
// and gop / scale - 1 frames of each group, slow play stretches each frame by 1 / scale.
// A client's scale beyond them is clamped to them.
inline constexpr float kStreamScaleMin = 1.0f / 16;
inline constexpr float kStreamScaleMax = 16.0f;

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
    // Starts the flow of frames, once, before the first read of a live profile.
    int (*Start)(void *priv);
    // The descriptor that turns readable when a frame may be read (-1: none): the profile
    // thread waits on it, with its clients, outside the profile's mutex.
    int (*Descriptor)(void *priv);
    StreamSource *next;
};

enum ClientConnectionState : int32_t {
    CLIENT_CONNECTION_UNKNOWN = 0,
    CLIENT_CONNECTION_MESSAGE_READY = 1,
    CLIENT_CONNECTION_STREAM = 2,
    CLIENT_CONNECTION_STREAM_READY = 3,
    CLIENT_CONNECTION_ERROR = 4,
};

// One running stream profile: its thread's sources and clients. Created by the profile
// start, freed by its own thread; the protocols read the sources and the client list.
struct ProfileThread {
    StreamSource *source;
    void *sourceData;
    StreamSource *audioSource;
    void *audioData;
    ClientNode *clients;      // linked through ClientNode::next; the thread's own
    int32_t clientCount;      // of `clients`; the thread's own
    // A client waits for a key frame: ask the source for one (set by the client's sender,
    // which may be a send worker).
    std::atomic<int32_t> iframeWanted;
    int32_t keyFrameSeen;     // a key frame came since the last request (one request per key frame)
    StreamProfile *profile;
    StreamProfile *ptModifiedInfo; // pending changed copy of the profile, or null
    int32_t index;                 // profile index: the slot of g_profileThread
    // A multicast client whose RTP session feeds the group: its removal waits until no
    // multicast client of the profile plays. Cleared whenever that client is removed.
    ClientNode *pendingMulticast;
    int32_t multicastTeardown;
    int32_t audioCodecMismatchLogged; // an audio frame of another codec was reported
    // Written to wake the thread from its wait when a client joins (-1: none).
    int32_t wakeFd = -1;
    // The intake's hand-over queue to the thread; owned by the record, null until the
    // profile starts.
    struct ProfileInbox *inbox = nullptr;
    ProfileTracks tracks{}; // the thread's own copy (Stream_Take_Tracks)
    // Frames not sent to a playing client, summed over its clients (ClientNode::
    // skippedFrames), counted by the clients' senders. The status log reports them every
    // little while.
    std::atomic<uint64_t> skippedFrames = 0;
    uint64_t skippedLogged = 0;
    int64_t skipLogMs = 0;
    // Frames of the live source handed to the clients so far (the number of the last one);
    // written by the profile thread alone.
    std::atomic<uint64_t> frameNumber = 0;
    // The send workers of the profile's fan-out (send_workers.h); owned by the thread,
    // null outside Stream_Process.
    SendWorkers *sendWorkers = nullptr;
};


// Byte-stream state of a connection (stream_client_io.h), owned by its client record.
struct StreamClientIo;
struct StreamClientIoDeleter {
    void operator()(StreamClientIo *io) const;
};
// The tunnel side of a connection (tunnel/stream_tunnel.h), owned by its client record.
// The tunnel folder that makes it gives its own release with it, so that the records (and
// every program that has them) need none of the tunnel's code.
struct StreamTunnel;
struct StreamTunnelDeleter {
    void (*release)(StreamTunnel *tunnel) = nullptr;
    void operator()(StreamTunnel *tunnel) const { release(tunnel); }
};

// One client connection. Made by Stream_Client_New and freed by Stream_Client_Free
// (stream_client.h); from the moment it is attached to a profile thread it belongs to that
// thread. The record owns its descriptors: its destructor closes them (those above 0).
struct ClientNode {
    int32_t serverIndex;
    int32_t state;
    char localAddress[kLocalAddressSize];
    int32_t fd; // -1 once closed; owned by the record
    int32_t requestedProfile;
    int16_t profileIndex;
    int32_t videoUnderWay;
    sockaddr_in peer;
    int32_t sequence;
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
    int32_t viewer;          // 1 + the profile whose viewer place the client holds; 0 none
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
    // The tunnel's cookie, its POST half and the state of its requests: null for a client
    // that is no tunnel half and was given no cookie.
    std::unique_ptr<StreamTunnel, StreamTunnelDeleter> tunnel;
    // When the client joined its profile thread; a client whose protocol is still unknown
    // after the thread's limit is removed alone.
    int64_t joinedMs;
    // Frames of the stream that the client was playing and was not sent (its connection
    // full, its sender behind, or waiting for the next key frame after one was skipped);
    // how many of them the status log has already reported. Written by the client's
    // sender under `mutex`.
    uint64_t skippedFrames;
    uint64_t skippedLogged;
    // The number (ProfileThread::frameNumber) of the last live frame the client's sender
    // looked at, under `mutex`: a gap is frames it missed.
    uint64_t lastFrameNumber;
    // The send worker that sends the client its frames (null: its profile thread); the
    // profile thread's own field.
    SendWorker *sendWorker;
    // A send to the client failed: its profile thread removes it.
    std::atomic<bool> sendFailed;

    ~ClientNode();
};
